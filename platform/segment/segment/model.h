#pragma once
// Model: the graph of a TensorFlow Lite model file, read from its flatbuffer (schema version 3)
// into plain structures. Only the operators the person-segmentation models use are accepted;
// half-precision constants behind DEQUANTIZE are widened to float once, here, so the graph that
// comes out has float32 tensors and no DEQUANTIZE steps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindlecast_platform::segment {

enum class Padding : std::uint8_t { Same, Valid };
enum class Activation : std::uint8_t { None, Relu, Relu6, HardSwish };

enum class OpKind : std::uint8_t {
  Conv2d,
  DepthwiseConv2d,
  TransposeConvBias,
  Add,
  Mul,
  Relu,
  Relu6,
  HardSwish,
  Logistic,
  Mean,
  AveragePool,
  ResizeBilinear,
};

const char* op_name(OpKind kind) noexcept;

struct Tensor {
  std::vector<int> shape;          // NHWC for activations; OHWI for filters
  std::vector<float> values;       // the constant's values; empty for tensors computed at run time
  std::vector<std::int32_t> ints;  // an int32 constant (axes, sizes)
  bool constant = false;
  std::string name;

  std::int64_t elements() const noexcept;
};

struct Op {
  OpKind kind{};
  std::vector<int> inputs;  // tensor indices; -1 for an omitted optional input
  std::vector<int> outputs;
  Padding padding = Padding::Same;
  int stride_w = 1;
  int stride_h = 1;
  int dilation_w = 1;
  int dilation_h = 1;
  int depth_multiplier = 1;
  int filter_w = 0;  // pooling window
  int filter_h = 0;
  Activation activation = Activation::None;
  bool keep_dims = false;
  bool align_corners = false;
  bool half_pixel_centers = false;
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;  // in execution order
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Reads a model file's bytes. On failure answers nothing and says why in `error`.
std::optional<Model> read_model(std::span<const std::uint8_t> bytes, std::string* error);

}  // namespace brindlecast_platform::segment
