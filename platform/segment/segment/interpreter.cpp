/*
 * Turns a Model into a list of checked steps and runs them with the kernels. create() takes the
 * model over and calls prepare(), which derives shapes, folds activations, lets plan_step() check
 * each operator and lay out its weights, and ends with assign_buffers(). run() then walks the
 * steps in list order, which matters because tensors share buffers once their last reader has run.
 * The input's buffer can be reused as well, so a caller fills input() before every run. Scratch
 * memory is shared by the steps, so runs of one Interpreter must not overlap.
 */
#include "segment/interpreter.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <time.h>

namespace brindlecast_platform::segment {
namespace {

using kernels::Shape;

// A tensor of a batch-1 NHWC graph as (h, w, c): rank 4 [1, h, w, c], rank 2 [1, c] or rank 1.
bool to_shape(const std::vector<int>& dims, Shape* out) {
  // With each dimension at most 2^20, the product of three is at most 2^60 and fits in 64 bits.
  // The total is limited again below, to 2^28 elements.
  constexpr int kMax = 1 << 20;
  for (int d : dims) {
    if (d <= 0 || d > kMax) return false;
  }
  if (dims.size() == 4 && dims[0] == 1) {
    *out = Shape{dims[1], dims[2], dims[3]};
  } else if (dims.size() == 2 && dims[0] == 1) {
    *out = Shape{1, 1, dims[1]};
  } else if (dims.size() == 1) {
    *out = Shape{1, 1, dims[0]};
  } else {
    return false;
  }
  return out->size() <= (std::int64_t{1} << 28);
}

bool same(Shape a, Shape b) { return a.h == b.h && a.w == b.w && a.c == b.c; }

// Output size along one axis. Same padding rounds up: 5 inputs with stride 2 give (5 + 1) / 2 = 3.
// Otherwise the dilated filter must fit inside: 7 inputs, kernel 3, dilation 2 and stride 2 give a
// span of 5 and (7 - 5) / 2 + 1 = 2. A filter wider than the input gives 0, which plan_step()
// refuses.
int conv_out(Padding p, int in, int kernel, int stride, int dilation) {
  if (p == Padding::Same) return (in + stride - 1) / stride;
  const int span = (kernel - 1) * dilation + 1;
  return in < span ? 0 : (in - span) / stride + 1;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool is_activation(OpKind k) {
  return k == OpKind::Relu || k == OpKind::Relu6 || k == OpKind::HardSwish;
}

Activation activation_of(OpKind k) {
  switch (k) {
    case OpKind::Relu:
      return Activation::Relu;
    case OpKind::Relu6:
      return Activation::Relu6;
    case OpKind::HardSwish:
      return Activation::HardSwish;
    default:
      return Activation::None;
  }
}

}  // namespace

std::unique_ptr<Interpreter> Interpreter::create(Model model, std::string* error) {
  std::unique_ptr<Interpreter> it(new Interpreter());
  // Moved in before prepare() runs, because steps keep pointers to bias values inside this model.
  it->model_ = std::move(model);
  if (!it->prepare(error)) return nullptr;
  return it;
}

float* Interpreter::input() noexcept { return mutable_data(model_.inputs[0]); }
const float* Interpreter::output() const noexcept { return data(model_.outputs[0]); }

const float* Interpreter::data(int tensor) const noexcept {
  const int b = buffer_of_[tensor];
  return b < 0 ? model_.tensors[tensor].values.data() : buffers_[b].data();
}

// Has no branch for constants, so it may be called only for the model's input and for step
// outputs, which prepare() makes sure are computed tensors.
float* Interpreter::mutable_data(int tensor) noexcept {
  return buffers_[buffer_of_[tensor]].data();
}

bool Interpreter::prepare(std::string* error) {
  Model& m = model_;
  if (m.inputs.size() != 1 || m.outputs.size() != 1) {
    return fail(error, "the model must have one input and one output");
  }
  const std::size_t n = m.tensors.size();
  shapes_.assign(n, Shape{});
  for (std::size_t i = 0; i < n; ++i) {
    const Tensor& t = m.tensors[i];
    // Constants keep an empty shape here, as filters and axes need no batch-1 layout; plan_step()
    // converts those used as operands.
    if (t.constant) continue;
    if (!to_shape(t.shape, &shapes_[i]))
      return fail(error, "tensor " + t.name + " is not batch-1 NHWC");
  }
  const int in = m.inputs[0], out = m.outputs[0];
  if (m.tensors[in].constant || m.tensors[out].constant || in == out) {
    return fail(error, "the model's input and output must be computed tensors");
  }
  input_shape_ = shapes_[in];
  output_shape_ = shapes_[out];

  // Fold an activation into the convolution or sum that feeds it alone.
  std::vector<int> consumers(n, 0);
  for (const Op& op : m.ops) {
    for (int i : op.inputs) {
      if (i >= 0) consumers[i] += 1;
    }
  }
  std::vector<bool> folded(m.ops.size(), false);
  for (std::size_t k = 0; k < m.ops.size(); ++k) {
    Op& op = m.ops[k];
    // TransposeConvBias is left out because its kernel call in run_step() passes no activation.
    const bool foldable = op.kind == OpKind::Conv2d || op.kind == OpKind::DepthwiseConv2d ||
                          op.kind == OpKind::Add || op.kind == OpKind::Mul;
    if (!foldable || op.activation != Activation::None) continue;
    const int t = op.outputs[0];
    // Folding makes t disappear, so it must have no other reader and must not be the model's
    // output.
    if (consumers[t] != 1 || t == out) continue;
    for (std::size_t j = k + 1; j < m.ops.size(); ++j) {
      const Op& next = m.ops[j];
      if (std::find(next.inputs.begin(), next.inputs.end(), t) == next.inputs.end()) continue;
      if (is_activation(next.kind) && next.inputs.size() == 1 && !folded[j]) {
        // The producer now writes the activation's result itself: Conv2d to t followed by Relu
        // from t to u becomes one Conv2d with Relu that writes u.
        op.activation = activation_of(next.kind);
        op.outputs[0] = next.outputs[0];
        folded[j] = true;
      }
      break;
    }
  }

  std::vector<bool> produced(n, false);
  produced[in] = true;
  for (std::size_t k = 0; k < m.ops.size(); ++k) {
    if (folded[k]) continue;
    Step s;
    s.op = m.ops[k];
    for (int i : s.op.inputs) {
      if (i >= 0 && !m.tensors[i].constant && !produced[i]) {
        return fail(error,
                    std::string(op_name(s.op.kind)) + " reads a tensor before it is computed");
      }
    }
    const int o = s.op.outputs[0];
    // Each tensor is written once, and the model's input counts as written from the start.
    // assign_buffers() needs this to give a tensor one buffer from its producer to its last
    // reader.
    if (m.tensors[o].constant || produced[o]) {
      return fail(error,
                  std::string(op_name(s.op.kind)) + " writes a constant or a computed tensor");
    }
    if (!plan_step(s, error)) return false;
    // Buffers are sized from the file's shapes but the kernels write the planned shape, so a
    // difference could run past the end of a buffer.
    if (!same(s.out_shape, shapes_[o])) {
      return fail(error, std::string(op_name(s.op.kind)) + " output " + m.tensors[o].name +
                             " does not have the shape the file gives");
    }
    produced[o] = true;
    // A moved vector hands over its storage, so a bias that points into the step's own weights
    // stays valid. After a copy it would still point into the source.
    steps_.push_back(std::move(s));
  }
  if (!produced[out]) return fail(error, "nothing computes the model's output");
  assign_buffers();
  return true;
}

bool Interpreter::plan_step(Step& s, std::string* error) {
  const Model& m = model_;
  Op& op = s.op;
  const auto bad = [&](const char* what) {
    return fail(error, std::string(op_name(op.kind)) + ": " + what);
  };
  const auto constant = [&](std::size_t i) -> const Tensor* {
    if (i >= op.inputs.size() || op.inputs[i] < 0) return nullptr;
    const Tensor& t = m.tensors[op.inputs[i]];
    return t.constant ? &t : nullptr;
  };
  // Accepts constants with float values too, so that Add and Mul can take one as their second
  // operand. Their shape is converted here because shapes_ has none for them.
  const auto computed = [&](std::size_t i, Shape* sh) {
    if (i >= op.inputs.size() || op.inputs[i] < 0) return false;
    const Tensor& t = m.tensors[op.inputs[i]];
    if (t.constant) {
      if (t.values.empty() || !to_shape(t.shape, sh)) return false;
      return true;
    }
    *sh = shapes_[op.inputs[i]];
    return true;
  };
  Shape x;
  if (!computed(0, &x) || m.tensors[op.inputs[0]].constant) return bad("first input missing");
  s.in_shapes.push_back(x);
  kernels::ConvGeometry& g = s.geometry;
  g.in = x;

  switch (op.kind) {
    case OpKind::Conv2d:
    case OpKind::DepthwiseConv2d:
    case OpKind::TransposeConvBias: {
      const Tensor* f = constant(1);
      if (!f || f->values.empty() || f->shape.size() != 4) return bad("filter missing");
      // The limits keep the later int arithmetic small: with the filter limit below, a dilated
      // filter spans at most 63 * 64 + 1 = 4033 elements.
      if (op.stride_w < 1 || op.stride_h < 1 || op.dilation_w < 1 || op.dilation_h < 1 ||
          op.stride_w > 64 || op.stride_h > 64 || op.dilation_w > 64 || op.dilation_h > 64) {
        return bad("strides or dilations out of range");
      }
      const int fo = f->shape[0], fh = f->shape[1], fw = f->shape[2], fi = f->shape[3];
      if (fh < 1 || fw < 1 || fh > 64 || fw > 64) return bad("filter size out of range");
      g.kh = fh;
      g.kw = fw;
      g.stride_h = op.stride_h;
      g.stride_w = op.stride_w;
      int out_c = 0;
      if (op.kind == OpKind::Conv2d) {
        if (fi != x.c) return bad("filter depth differs from the input");
        out_c = fo;
        g.dilation_h = op.dilation_h;
        g.dilation_w = op.dilation_w;
        g.out = Shape{conv_out(op.padding, x.h, fh, op.stride_h, op.dilation_h),
                      conv_out(op.padding, x.w, fw, op.stride_w, op.dilation_w), out_c};
      } else if (op.kind == OpKind::DepthwiseConv2d) {
        if (fo != 1 || fi != x.c || (op.depth_multiplier != 1 && op.depth_multiplier != 0)) {
          return bad("only a depth multiplier of 1 is supported");
        }
        out_c = x.c;
        g.dilation_h = op.dilation_h;
        g.dilation_w = op.dilation_w;
        g.out = Shape{conv_out(op.padding, x.h, fh, op.stride_h, op.dilation_h),
                      conv_out(op.padding, x.w, fw, op.stride_w, op.dilation_w), out_c};
      } else {
        if (fi != x.c) return bad("filter depth differs from the input");
        out_c = fo;
        // Four rows with stride 2 and a filter 3 high give 4 * 2 = 8 rows with Same padding and
        // otherwise (4 - 1) * 2 + 3 = 9.
        const int oh =
            op.padding == Padding::Same ? x.h * op.stride_h : (x.h - 1) * op.stride_h + fh;
        const int ow =
            op.padding == Padding::Same ? x.w * op.stride_w : (x.w - 1) * op.stride_w + fw;
        g.out = Shape{oh, ow, out_c};
      }
      if (g.out.h < 1 || g.out.w < 1) return bad("output would be empty");
      if (op.kind == OpKind::TransposeConvBias) {
        // Input and output change places here, since a transposed convolution is padded like the
        // forward one that leads from its output back to its input.
        g.pad_top = kernels::pad_before(op.padding, g.out.h, x.h, fh, op.stride_h, 1);
        g.pad_left = kernels::pad_before(op.padding, g.out.w, x.w, fw, op.stride_w, 1);
      } else {
        g.pad_top = kernels::pad_before(op.padding, x.h, g.out.h, fh, op.stride_h, op.dilation_h);
        g.pad_left = kernels::pad_before(op.padding, x.w, g.out.w, fw, op.stride_w, op.dilation_w);
      }
      const Tensor* b = constant(2);
      if (b) {
        if (b->values.size() != static_cast<std::size_t>(out_c)) return bad("bias size differs");
        s.bias = b->values.data();
      } else if (op.inputs.size() > 2 && op.inputs[2] >= 0) {
        return bad("bias is not a constant");
      }
      if (op.kind == OpKind::Conv2d) {
        // Re-laid as [kh][kw][in c] rows of out_c columns for the matrix kernel.
        const std::int64_t taps = std::int64_t{fh} * fw * fi;
        // The file has all taps of one output channel together; the matrix kernel wants all output
        // channels of one tap together. With 2 taps and 3 outputs, output 1 at tap 0 moves from
        // index 1 * 2 + 0 = 2 to 0 * 3 + 1 = 1.
        s.weights.resize(taps * fo);
        for (int o = 0; o < fo; ++o) {
          for (std::int64_t t = 0; t < taps; ++t) s.weights[t * fo + o] = f->values[o * taps + t];
        }
        const bool direct = fh == 1 && fw == 1 && op.stride_h == 1 && op.stride_w == 1;
        // A 1x1 filter with stride 1 reads the input as it lies and needs no scratch. Otherwise
        // scratch_ holds the taps of one output row and grows to the largest such row of the
        // model.
        if (!direct) scratch_.resize(std::max<std::size_t>(scratch_.size(), taps * g.out.w));
      } else if (op.kind == OpKind::TransposeConvBias) {
        // Re-laid as in-c rows of taps x out-c columns (padded to a multiple of 8) for the
        // matrix kernel.
        const int cols = fh * fw * fo;
        // A 3x3 filter with one output channel has 9 columns and is padded to (9 + 7) / 8 * 8 =
        // 16; the extra weights stay zero.
        s.columns = (cols + 7) / 8 * 8;
        s.weights.assign(std::size_t{static_cast<std::size_t>(fi)} * s.columns, 0.0f);
        for (int o = 0; o < fo; ++o) {
          for (int t = 0; t < fh * fw; ++t) {
            for (int k = 0; k < fi; ++k) {
              s.weights[std::size_t{static_cast<std::size_t>(k)} * s.columns + t * fo + o] =
                  f->values[(std::size_t{static_cast<std::size_t>(o)} * fh * fw + t) * fi + k];
            }
          }
        }
        // One row of padded columns for each input pixel, sized for the largest transposed
        // convolution.
        product_.resize(std::max<std::size_t>(product_.size(),
                                              static_cast<std::size_t>(x.h) * x.w * s.columns));
      } else {
        s.weights = f->values;
      }
      if (!s.bias) {
        // A zero bias kept with the step.
        s.weights.resize(s.weights.size() + out_c, 0.0f);
        // The pointer is taken after resize(), which may move the storage. Nothing may grow these
        // weights afterwards.
        s.bias = s.weights.data() + s.weights.size() - out_c;
      }
      s.out_shape = g.out;
      return true;
    }
    case OpKind::Add:
    case OpKind::Mul: {
      Shape y;
      if (!computed(1, &y)) return bad("second input missing");
      s.in_shapes.push_back(y);
      // Sizes broadcast when they are equal or one of them is 1: 1 and 5 give 5, while 3 and 5 are
      // refused.
      const auto dim = [](int a, int b, int* o) {
        if (a != b && a != 1 && b != 1) return false;
        *o = std::max(a, b);
        return true;
      };
      if (!dim(x.h, y.h, &s.out_shape.h) || !dim(x.w, y.w, &s.out_shape.w) ||
          !dim(x.c, y.c, &s.out_shape.c)) {
        return bad("shapes do not broadcast");
      }
      return true;
    }
    case OpKind::Relu:
    case OpKind::Relu6:
    case OpKind::HardSwish:
    case OpKind::Logistic:
      s.out_shape = x;
      return true;
    case OpKind::Mean: {
      const Tensor* axes = constant(1);
      if (!axes || axes->ints.empty()) return bad("axes missing");
      std::vector<std::int32_t> a = axes->ints;
      std::sort(a.begin(), a.end());
      // Sorting lets the file name the axes in either order. Axes counted from the end as negative
      // numbers are refused.
      if (a != std::vector<std::int32_t>{1, 2})
        return bad("only the mean over height and width is supported");
      s.out_shape = Shape{1, 1, x.c};
      return true;
    }
    case OpKind::AveragePool: {
      if (op.filter_h < 1 || op.filter_w < 1 || op.stride_h < 1 || op.stride_w < 1 ||
          op.filter_h > 4096 || op.filter_w > 4096 || op.stride_h > 4096 || op.stride_w > 4096) {
        return bad("window out of range");
      }
      g.kh = op.filter_h;
      g.kw = op.filter_w;
      g.stride_h = op.stride_h;
      g.stride_w = op.stride_w;
      g.out = Shape{conv_out(op.padding, x.h, g.kh, g.stride_h, 1),
                    conv_out(op.padding, x.w, g.kw, g.stride_w, 1), x.c};
      if (g.out.h < 1 || g.out.w < 1) return bad("output would be empty");
      g.pad_top = kernels::pad_before(op.padding, x.h, g.out.h, g.kh, g.stride_h, 1);
      g.pad_left = kernels::pad_before(op.padding, x.w, g.out.w, g.kw, g.stride_w, 1);
      s.out_shape = g.out;
      return true;
    }
    case OpKind::ResizeBilinear: {
      const Tensor* size = constant(1);
      if (!size || size->ints.size() != 2 || size->ints[0] < 1 || size->ints[1] < 1 ||
          size->ints[0] > (1 << 16) || size->ints[1] > (1 << 16)) {
        return bad("size missing");
      }
      if (op.align_corners && op.half_pixel_centers)
        return bad("align_corners with half_pixel_centers");
      s.out_shape = Shape{size->ints[0], size->ints[1], x.c};
      return true;
    }
  }
  return bad("unknown operator");
}

// Gives every computed tensor a buffer and reuses a buffer once its tensor's last reader is
// planned. Constants keep -1, which data() takes as "read from the model". A step output that
// nothing reads keeps its buffer to the end.
void Interpreter::assign_buffers() {
  const std::size_t n = model_.tensors.size();
  buffer_of_.assign(n, -1);
  std::vector<std::size_t> last_use(n, 0);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    for (int i : steps_[k].op.inputs) {
      if (i >= 0) last_use[i] = k;
    }
  }
  const int in = model_.inputs[0], out = model_.outputs[0];
  // The caller reads the output after the last step, so no step may count as its last use.
  last_use[out] = std::numeric_limits<std::size_t>::max();
  std::vector<std::int64_t> capacity;
  std::vector<bool> busy;
  const auto take = [&](std::int64_t size) {
    // The smallest free buffer that holds `size`, else the largest free one, grown.
    int best = -1;
    for (std::size_t b = 0; b < capacity.size(); ++b) {
      if (busy[b]) continue;
      if (best < 0) {
        best = static_cast<int>(b);
        continue;
      }
      const bool fits = capacity[b] >= size, best_fits = capacity[best] >= size;
      // With free buffers of 100 and 400, a request for 300 takes the 400. With 100 and 200
      // neither fits, so the 200 is grown to 300, which adds the least memory.
      if ((fits && (!best_fits || capacity[b] < capacity[best])) ||
          (!fits && !best_fits && capacity[b] > capacity[best])) {
        best = static_cast<int>(b);
      }
    }
    if (best < 0) {
      capacity.push_back(0);
      busy.push_back(false);
      best = static_cast<int>(capacity.size() - 1);
    }
    // Only the planned size grows here; memory is allocated at the end, when the final sizes are
    // known.
    capacity[best] = std::max(capacity[best], size);
    busy[best] = true;
    return best;
  };
  buffer_of_[in] = take(shapes_[in].size());
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const int o = steps_[k].op.outputs[0];
    // The output takes its buffer before the inputs give theirs back, so a kernel never writes
    // over an input it is still reading.
    buffer_of_[o] = take(shapes_[o].size());
    for (int i : steps_[k].op.inputs) {
      if (i >= 0 && buffer_of_[i] >= 0 && last_use[i] == k && i != out) busy[buffer_of_[i]] = false;
    }
  }
  buffers_.resize(capacity.size());
  for (std::size_t b = 0; b < capacity.size(); ++b) buffers_[b].assign(capacity[b], 0.0f);
}

void Interpreter::run() {
  for (const Step& s : steps_) run_step(s);
}

// Adds to the values already in `step_ns`, so several runs can be summed by passing the same
// vector; new entries start at zero. The clock counts CPU time of the calling thread, so waiting
// and work on other threads are not included.
void Interpreter::run_profiled(std::vector<std::uint64_t>& step_ns) {
  step_ns.resize(steps_.size());
  const auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
  };
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const std::uint64_t t0 = now();
    run_step(steps_[i]);
    step_ns[i] += now() - t0;
  }
}

std::string Interpreter::describe_step(std::size_t i) const {
  if (i >= steps_.size()) return {};
  const Step& s = steps_[i];
  const char* act = s.op.activation == Activation::Relu        ? "+RELU"
                    : s.op.activation == Activation::Relu6     ? "+RELU6"
                    : s.op.activation == Activation::HardSwish ? "+HARD_SWISH"
                                                               : "";
  const kernels::Shape in = s.in_shapes[0], out = s.out_shape;
  char text[160];
  // After the filter size only the vertical stride is printed, as in "3x3/2 256x256x3 ->
  // 128x128x16" behind the operator's name. Longer text is cut to fit the array.
  std::snprintf(text, sizeof text, "%s%s %dx%d/%d %dx%dx%d -> %dx%dx%d", op_name(s.op.kind), act,
                s.geometry.kh, s.geometry.kw, s.geometry.stride_h, in.h, in.w, in.c, out.h, out.w,
                out.c);
  return text;
}

// Makes no checks of its own: shapes, weights and buffer sizes were settled by prepare().
void Interpreter::run_step(const Step& s) {
  const Op& op = s.op;
  const float* x = data(op.inputs[0]);
  float* y = mutable_data(op.outputs[0]);
  const kernels::ConvGeometry& g = s.geometry;
  switch (op.kind) {
    case OpKind::Conv2d: {
      const int taps = g.kh * g.kw * g.in.c;
      // Must stay the same test as `direct` in plan_step(), which reserves no scratch memory for
      // this case.
      if (g.kh == 1 && g.kw == 1 && g.stride_h == 1 && g.stride_w == 1) {
        kernels::gemm_bias_act(x, g.in.c, s.weights.data(), s.bias, y,
                               std::int64_t{g.out.h} * g.out.w, taps, g.out.c, op.activation);
        return;
      }
      for (int oy = 0; oy < g.out.h; ++oy) {
        // Each output row is one matrix product: the taps of its columns are gathered into
        // scratch_, which the next row overwrites.
        kernels::gather_row(x, g, oy, scratch_.data());
        kernels::gemm_bias_act(scratch_.data(), taps, s.weights.data(), s.bias,
                               y + std::int64_t{oy} * g.out.w * g.out.c, g.out.w, taps, g.out.c,
                               op.activation);
      }
      return;
    }
    case OpKind::DepthwiseConv2d:
      kernels::depthwise(x, s.weights.data(), s.bias, y, g, op.activation);
      return;
    case OpKind::TransposeConvBias:
      kernels::transpose_conv(x, s.weights.data(), s.columns, s.bias, y, g, product_.data());
      return;
    case OpKind::Add:
    case OpKind::Mul:
      kernels::binary(op.kind == OpKind::Add ? kernels::Binary::Add : kernels::Binary::Mul, x,
                      s.in_shapes[0], data(op.inputs[1]), s.in_shapes[1], y, s.out_shape,
                      op.activation);
      return;
    case OpKind::Relu:
    case OpKind::Relu6:
    case OpKind::HardSwish:
      // Reached only by activations that were not folded, such as one whose input has other
      // readers.
      kernels::activate(x, y, s.out_shape.size(), activation_of(op.kind));
      return;
    case OpKind::Logistic:
      kernels::logistic(x, y, s.out_shape.size());
      return;
    case OpKind::Mean:
      kernels::mean_hw(x, s.in_shapes[0], y);
      return;
    case OpKind::AveragePool:
      kernels::average_pool(x, g, y, op.activation);
      return;
    case OpKind::ResizeBilinear:
      kernels::resize_bilinear(x, s.in_shapes[0], y, s.out_shape, op.align_corners,
                               op.half_pixel_centers);
      return;
  }
}

}  // namespace brindlecast_platform::segment
