#pragma once
// Interpreter: runs one Model with one float32 NHWC input and one output, batch 1. Preparation
// checks every operator's shapes against the file, folds an activation into the convolution
// before it, re-lays convolution filters for the kernels and shares buffers between tensors whose
// lifetimes do not overlap. A run allocates nothing. One thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "segment/kernels.h"
#include "segment/model.h"

namespace brindlecast_platform::segment {

class Interpreter {
 public:
  // Prepares `model`; on failure answers null and says why in `error`.
  static std::unique_ptr<Interpreter> create(Model model, std::string* error);

  kernels::Shape input_shape() const noexcept { return input_shape_; }
  kernels::Shape output_shape() const noexcept { return output_shape_; }
  // The input tensor (input_shape().size() floats), written before run().
  float* input() noexcept;
  // The output tensor after run().
  const float* output() const noexcept;
  void run();
  // run() that adds each step's thread CPU time to `step_ns` (one entry per step), for profiles.
  void run_profiled(std::vector<std::uint64_t>& step_ns);
  // What step `i` is: its operator name and output shape.
  std::string describe_step(std::size_t i) const;

  // The number of steps after folding (for tests).
  std::size_t step_count() const noexcept { return steps_.size(); }

 private:
  struct Step {
    Op op;
    std::vector<kernels::Shape> in_shapes;
    kernels::Shape out_shape;
    kernels::ConvGeometry geometry;
    std::vector<float> weights;  // filters re-laid for the kernel
    const float* bias = nullptr;
    int columns = 0;  // transposed convolution: columns of the re-laid filter
  };

  Interpreter() = default;
  bool prepare(std::string* error);
  bool plan_step(Step& s, std::string* error);
  void assign_buffers();
  const float* data(int tensor) const noexcept;
  float* mutable_data(int tensor) noexcept;
  void run_step(const Step& s);

  Model model_;
  std::vector<Step> steps_;
  std::vector<kernels::Shape> shapes_;
  std::vector<int> buffer_of_;  // per tensor: buffer index, -1 for constants
  std::vector<std::vector<float>> buffers_;
  std::vector<float> scratch_;  // gathered input patches of one output row
  std::vector<float> product_;  // a transposed convolution's matrix product
  kernels::Shape input_shape_, output_shape_;
};

}  // namespace brindlecast_platform::segment
