/*
 * Turns the bytes of a TensorFlow Lite file into a Model that owns its data, so the bytes are not
 * needed afterwards. read_model checks the version and the single graph, then reads the tensors,
 * the graph's inputs and outputs, and last the operators in file order. Tensors have to come
 * first: operator indices are checked against their count, and DEQUANTIZE fills a tensor in place
 * rather than becoming an operator. Reader does the work for one tensor or operator and shares the
 * caller's error text; a step that fails writes its reason there and returns false, which
 * read_model turns into an empty result.
 */
#include "segment/model.h"

#include <cmath>
#include <cstring>

#include "segment/flatbuffer.h"

namespace brindlecast_platform::segment {
namespace {

// Field numbers and enumeration values of the TensorFlow Lite model schema.
namespace schema {
// Model
constexpr unsigned kModelVersion = 0, kModelOperatorCodes = 1, kModelSubgraphs = 2,
                   kModelBuffers = 4;
// OperatorCode
constexpr unsigned kCodeDeprecatedBuiltin = 0, kCodeCustom = 1, kCodeBuiltin = 3;
// SubGraph
constexpr unsigned kGraphTensors = 0, kGraphInputs = 1, kGraphOutputs = 2, kGraphOperators = 3;
// Tensor
constexpr unsigned kTensorShape = 0, kTensorType = 1, kTensorBuffer = 2, kTensorName = 3;
// Buffer
constexpr unsigned kBufferData = 0, kBufferOffset = 1, kBufferSize = 2;
// Operator
constexpr unsigned kOpCodeIndex = 0, kOpInputs = 1, kOpOutputs = 2, kOpOptions = 4,
                   kOpCustomOptions = 5;

// Int32 is accepted for constants alone; a tensor without data must be one of the two float types.
constexpr std::int8_t kFloat32 = 0, kFloat16 = 1, kInt32 = 2;

// kDequantize and kCustom are handled in read_model itself; the other codes are the cases of
// Reader::options().
constexpr std::int32_t kAdd = 0, kAveragePool2d = 1, kConv2d = 3, kDepthwiseConv2d = 4,
                       kDequantize = 6, kLogistic = 14, kMul = 18, kRelu = 19, kRelu6 = 21,
                       kResizeBilinear = 23, kCustom = 32, kMean = 40, kHardSwish = 117;
}  // namespace schema

// Widens an IEEE half to a float by rebuilding the bit fields. For 0xC100 the sign is set, the
// exponent is 16 and the mantissa 0x100, so the result is -(1 + 256/1024) * 2^(16-15) = -2.5.
float half_to_float(std::uint16_t h) noexcept {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1f;
  const std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    // Zero or a subnormal: mantissa * 2^-24.
    const float value = std::ldexp(static_cast<float>(mantissa), -24);
    // The sign has to be applied to the value here, because this path returns before any bits are
    // put together; 0x8000 gives -0.0.
    return sign ? -value : value;
  }
  // Infinity (mantissa 0) and NaN keep their kind: the float exponent becomes all ones as well,
  // where the rebias below would make them ordinary large numbers.
  if (exponent == 31) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // 112 is the difference of the exponent biases, 127 - 15. The 10 mantissa bits move to the top
    // of the 23, hence the shift by 13, and no rounding is needed.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Returns false in every case, so a bool method can report and leave in one statement. read_model
// returns an optional instead and writes `return fail(...), invalid();`, where the comma drops the
// false.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Clears `ok` for an unsupported code and never sets it, so one flag can gather the result of
// several checks. HardSwish never comes from here; in a file it arrives as an operator of its own.
Activation activation_of(std::int8_t code, bool* ok) {
  switch (code) {
    case 0:
      return Activation::None;
    case 1:
      return Activation::Relu;
    case 3:
      return Activation::Relu6;
    default:
      *ok = false;
      return Activation::None;
  }
}

// A -1 in the result means different things to the callers: tensor() refuses it as a dimension,
// read_model refuses it as a graph input or output, and an operator's input list may hold it for
// an omitted input.
std::vector<int> ints_of(const fb::Table& t, unsigned field) {
  std::vector<int> out(t.length(field));
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = t.int_at(field, i, -1);
  return out;
}

// Lives only inside read_model: `buf` is a reference to a local there, and `error` is the caller's
// pointer, which may be null.
struct Reader {
  const fb::Buffer& buf;
  fb::Table model;
  std::string* error;

  // The bytes of buffer `index` (empty when it holds none).
  bool buffer_bytes(std::uint32_t index, std::span<const std::uint8_t>* out) {
    *out = {};
    const fb::Table b = model.table_at(schema::kModelBuffers, index);
    if (!b.present()) return fail(error, "tensor buffer " + std::to_string(index) + " missing");
    std::uint32_t n = 0;
    if (auto data = b.scalars<std::uint8_t>(schema::kBufferData, &n)) {
      *out = *data;
      return true;
    }
    // Large models keep their data after the flatbuffer, addressed from the file's start.
    const auto offset = b.scalar<std::uint64_t>(schema::kBufferOffset, 0);
    const auto size = b.scalar<std::uint64_t>(schema::kBufferSize, 0);
    // Offsets 0 and 1 both mean that there is no outside data. The span then stays empty and the
    // call still succeeds, which is how tensor() recognises a value computed at run time.
    if (offset > 1 && size > 0) {
      // The range must be checked before subspan, which has undefined behaviour when the offset or
      // size lies outside the span.
      if (!buf.fits(offset, size)) return fail(error, "tensor buffer outside the file");
      *out = buf.bytes().subspan(offset, size);
    }
    return true;
  }

  // Fills one Tensor. A constant ends up in `values` or, for int32, in `ints`; a tensor without
  // data keeps both empty and `constant` false.
  bool tensor(const fb::Table& t, Tensor* out) {
    out->shape = ints_of(t, schema::kTensorShape);
    out->name = std::string(t.string(schema::kTensorName));
    for (int d : out->shape) {
      if (d < 0) return fail(error, "tensor " + out->name + " has an unknown dimension");
    }
    const auto type = t.scalar<std::int8_t>(schema::kTensorType, schema::kFloat32);
    std::span<const std::uint8_t> data;
    if (!buffer_bytes(t.scalar<std::uint32_t>(schema::kTensorBuffer, 0), &data)) return false;
    const std::int64_t n = out->elements();
    if (data.empty()) {
      if (type != schema::kFloat32 && type != schema::kFloat16) {
        return fail(error, "tensor " + out->name + " has an unsupported type");
      }
      return true;
    }
    out->constant = true;
    const std::size_t width = type == schema::kFloat16 ? 2 : 4;
    if (type != schema::kFloat32 && type != schema::kFloat16 && type != schema::kInt32) {
      return fail(error, "constant " + out->name + " has an unsupported type");
    }
    // Without this test the copies below could read past the buffer or leave part of it out. A
    // shape of [2, 3] in float16 needs 6 * 2 = 12 bytes. When elements() answers -1 for an
    // overflowing shape, the cast makes a number near 2^64 that no buffer matches.
    if (static_cast<std::uint64_t>(n) * width != data.size()) {
      return fail(error, "constant " + out->name + " does not match its shape");
    }
    // `values` stays empty for integers, and the DEQUANTIZE step in read_model relies on that to
    // refuse them.
    if (type == schema::kInt32) {
      out->ints.resize(n);
      std::memcpy(out->ints.data(), data.data(), data.size());
      return true;
    }
    out->values.resize(n);
    if (type == schema::kFloat32) {
      std::memcpy(out->values.data(), data.data(), data.size());
    } else {
      // Halves are widened as soon as they are read, so DEQUANTIZE later has only a copy to make.
      // memcpy is used because the bytes need not be aligned for 16-bit access.
      for (std::int64_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, data.data() + 2 * i, 2);
        out->values[i] = half_to_float(h);
      }
    }
    return true;
  }

  // Reads the options table of a builtin operator. Field numbers belong to each table, so the same
  // option moves: the activation is field 3 for Conv2d, 4 for DepthwiseConv2d and 5 for
  // AveragePool. The second argument of scalar() is the value for a field the file leaves out,
  // which is why dilations pass 1.
  bool options(std::int32_t code, const fb::Table& o, Op* op) {
    bool ok = true;
    // Builtin operators count padding from 0 (0 same, 1 valid), unlike the custom operator in
    // transpose_options, which counts from 1.
    const auto padding = [&](std::int8_t p) {
      if (p != 0 && p != 1) ok = false;
      return p == 1 ? Padding::Valid : Padding::Same;
    };
    switch (code) {
      case schema::kConv2d:
        op->kind = OpKind::Conv2d;
        op->padding = padding(o.scalar<std::int8_t>(0, 0));
        op->stride_w = o.scalar<std::int32_t>(1, 0);
        op->stride_h = o.scalar<std::int32_t>(2, 0);
        op->activation = activation_of(o.scalar<std::int8_t>(3, 0), &ok);
        op->dilation_w = o.scalar<std::int32_t>(4, 1);
        op->dilation_h = o.scalar<std::int32_t>(5, 1);
        break;
      case schema::kDepthwiseConv2d:
        op->kind = OpKind::DepthwiseConv2d;
        op->padding = padding(o.scalar<std::int8_t>(0, 0));
        op->stride_w = o.scalar<std::int32_t>(1, 0);
        op->stride_h = o.scalar<std::int32_t>(2, 0);
        op->depth_multiplier = o.scalar<std::int32_t>(3, 0);
        op->activation = activation_of(o.scalar<std::int8_t>(4, 0), &ok);
        op->dilation_w = o.scalar<std::int32_t>(5, 1);
        op->dilation_h = o.scalar<std::int32_t>(6, 1);
        break;
      case schema::kAveragePool2d:
        op->kind = OpKind::AveragePool;
        op->padding = padding(o.scalar<std::int8_t>(0, 0));
        op->stride_w = o.scalar<std::int32_t>(1, 0);
        op->stride_h = o.scalar<std::int32_t>(2, 0);
        op->filter_w = o.scalar<std::int32_t>(3, 0);
        op->filter_h = o.scalar<std::int32_t>(4, 0);
        op->activation = activation_of(o.scalar<std::int8_t>(5, 0), &ok);
        break;
      case schema::kAdd:
      case schema::kMul:
        op->kind = code == schema::kAdd ? OpKind::Add : OpKind::Mul;
        op->activation = activation_of(o.scalar<std::int8_t>(0, 0), &ok);
        break;
      case schema::kMean:
        op->kind = OpKind::Mean;
        op->keep_dims = o.scalar<std::uint8_t>(0, 0) != 0;
        break;
      case schema::kResizeBilinear:
        op->kind = OpKind::ResizeBilinear;
        // Fields 0 and 1 of this table are not read; the flags start at 2.
        op->align_corners = o.scalar<std::uint8_t>(2, 0) != 0;
        op->half_pixel_centers = o.scalar<std::uint8_t>(3, 0) != 0;
        break;
      // For a standalone activation the kind says everything; op->activation stays None.
      case schema::kRelu:
        op->kind = OpKind::Relu;
        break;
      case schema::kRelu6:
        op->kind = OpKind::Relu6;
        break;
      case schema::kHardSwish:
        op->kind = OpKind::HardSwish;
        break;
      case schema::kLogistic:
        op->kind = OpKind::Logistic;
        break;
      default:
        return fail(error, "unsupported operator " + std::to_string(code));
    }
    // Tested after the switch so that op->kind is set and the message can name the operator.
    if (!ok) return fail(error, std::string("unsupported options of ") + op_name(op->kind));
    return true;
  }

  // The custom transposed convolution with bias keeps its padding and strides as three 32-bit
  // integers: padding (1 same, 2 valid), stride width, stride height.
  bool transpose_options(std::span<const std::uint8_t> raw, Op* op) {
    op->kind = OpKind::TransposeConvBias;
    std::int32_t v[3];
    // Missing options arrive here as an empty span and fail this test. Anything beyond the first
    // 12 bytes is ignored.
    if (raw.size() < sizeof v) return fail(error, "transposed convolution without options");
    std::memcpy(v, raw.data(), sizeof v);
    if (v[0] != 1 && v[0] != 2) return fail(error, "transposed convolution padding unknown");
    op->padding = v[0] == 1 ? Padding::Same : Padding::Valid;
    op->stride_w = v[1];
    op->stride_h = v[2];
    return true;
  }
};

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// OpKind grows.
const char* op_name(OpKind kind) noexcept {
  switch (kind) {
    case OpKind::Conv2d:
      return "CONV_2D";
    case OpKind::DepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case OpKind::TransposeConvBias:
      return "Convolution2DTransposeBias";
    case OpKind::Add:
      return "ADD";
    case OpKind::Mul:
      return "MUL";
    case OpKind::Relu:
      return "RELU";
    case OpKind::Relu6:
      return "RELU6";
    case OpKind::HardSwish:
      return "HARD_SWISH";
    case OpKind::Logistic:
      return "LOGISTIC";
    case OpKind::Mean:
      return "MEAN";
    case OpKind::AveragePool:
      return "AVERAGE_POOL_2D";
    case OpKind::ResizeBilinear:
      return "RESIZE_BILINEAR";
  }
  return "?";
}

// An empty shape is a scalar and gives 1; a dimension of 0 gives 0. The result is -1 for a
// negative dimension or a product beyond 64 bits, and the limit is tested by division before
// multiplying, since signed overflow is undefined. [1, 256, 256, 3] gives 196608.
std::int64_t Tensor::elements() const noexcept {
  std::int64_t n = 1;
  for (int d : shape) {
    if (d < 0 || (d > 0 && n > INT64_MAX / d)) return -1;
    n *= d;
  }
  return n;
}

std::optional<Model> read_model(std::span<const std::uint8_t> bytes, std::string* error) {
  const fb::Buffer buf(bytes);
  Reader r{buf, buf.root(), error};
  // Supplies a general message only when no step has left a more exact one, which is why the text
  // is cleared first: an old message from the caller would otherwise be kept.
  const auto invalid = [&]() -> std::optional<Model> {
    if (error && error->empty()) *error = "not a model file";
    return std::nullopt;
  };
  if (error) error->clear();
  if (!r.model.present() || r.model.scalar<std::uint32_t>(schema::kModelVersion, 0) != 3) {
    fail(error, "not a version 3 model file");
    return invalid();
  }
  if (r.model.length(schema::kModelSubgraphs) != 1) {
    fail(error, "the model must have exactly one graph");
    return invalid();
  }
  const fb::Table graph = r.model.table_at(schema::kModelSubgraphs, 0);

  Model m;
  const std::uint32_t tensor_count = graph.length(schema::kGraphTensors);
  // Sized once and not resized again, so the references the DEQUANTIZE step takes into this vector
  // stay valid.
  m.tensors.resize(tensor_count);
  for (std::uint32_t i = 0; i < tensor_count; ++i) {
    if (!r.tensor(graph.table_at(schema::kGraphTensors, i), &m.tensors[i])) return invalid();
  }
  const auto valid_index = [&](int i) {
    return i >= 0 && static_cast<std::uint32_t>(i) < tensor_count;
  };
  m.inputs = ints_of(graph, schema::kGraphInputs);
  m.outputs = ints_of(graph, schema::kGraphOutputs);
  for (int i : m.inputs) {
    if (!valid_index(i)) return fail(error, "graph input out of range"), invalid();
  }
  for (int i : m.outputs) {
    if (!valid_index(i)) return fail(error, "graph output out of range"), invalid();
  }

  const std::uint32_t op_count = graph.length(schema::kGraphOperators);
  for (std::uint32_t k = 0; k < op_count; ++k) {
    const fb::Table o = graph.table_at(schema::kGraphOperators, k);
    const fb::Table code = r.model.table_at(schema::kModelOperatorCodes,
                                            o.scalar<std::uint32_t>(schema::kOpCodeIndex, 0));
    if (!code.present()) return fail(error, "operator code missing"), invalid();
    // The code is stored twice: an 8-bit field that older files use alone, and a 32-bit one for
    // codes that do not fit. The larger is the real one: 3 and 0 give CONV_2D, as do 3 and 3.
    const std::int32_t builtin =
        std::max<std::int32_t>(code.scalar<std::int8_t>(schema::kCodeDeprecatedBuiltin, 0),
                               code.scalar<std::int32_t>(schema::kCodeBuiltin, 0));
    Op op;
    op.inputs = ints_of(o, schema::kOpInputs);
    op.outputs = ints_of(o, schema::kOpOutputs);
    for (int i : op.inputs) {
      // -1 is allowed here for an omitted optional input, but the test further down still demands
      // a real first input.
      if (i != -1 && !valid_index(i)) return fail(error, "operator input out of range"), invalid();
    }
    for (int i : op.outputs) {
      if (!valid_index(i)) return fail(error, "operator output out of range"), invalid();
    }
    // Guarantees that inputs[0] and outputs[0] exist and are valid indices, which the DEQUANTIZE
    // step below depends on.
    if (op.outputs.size() != 1 || op.inputs.empty() || op.inputs[0] < 0) {
      return fail(error, "operator with unexpected inputs or outputs"), invalid();
    }
    if (builtin == schema::kDequantize) {
      // A constant widened once: the output becomes that constant.
      Tensor& in = m.tensors[op.inputs[0]];
      Tensor& out = m.tensors[op.outputs[0]];
      // Shapes must be equal because only the values are copied; the output keeps its own shape.
      if (!in.constant || in.values.empty() || in.shape != out.shape) {
        return fail(error, "DEQUANTIZE of a value computed at run time"), invalid();
      }
      // Copied, not moved: another operator may read the same input tensor.
      out.values = in.values;
      out.constant = true;
      // No Op is added, so later operators find a ready constant under the output's unchanged
      // index.
      continue;
    }
    if (builtin == schema::kCustom) {
      // Custom operators share one builtin code, so the name decides.
      if (code.string(schema::kCodeCustom) != "Convolution2DTransposeBias") {
        return fail(error,
                    "unsupported custom operator " + std::string(code.string(schema::kCodeCustom))),
               invalid();
      }
      std::uint32_t n = 0;
      const auto raw = o.scalars<std::uint8_t>(schema::kOpCustomOptions, &n);
      if (!r.transpose_options(raw.value_or(std::span<const std::uint8_t>{}), &op))
        return invalid();
    } else if (!r.options(builtin, o.table(schema::kOpOptions), &op)) {
      return invalid();
    }
    m.ops.push_back(std::move(op));
  }
  // Asked after the last read, so damage met anywhere above refuses the model even if the values
  // obtained passed their checks.
  if (!buf.ok()) return fail(error, "the model file is cut short or damaged"), invalid();
  return m;
}

}  // namespace brindlecast_platform::segment
