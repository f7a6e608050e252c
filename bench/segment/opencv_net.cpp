/*
 * Turns a parsed segmentation model into an OpenCV DNN net by walking its ops in list order and
 * adding one or two layers for each. A map from tensor index to the layer output that produces it
 * carries the wiring: an op looks up its inputs there, then registers its own result. Weights and
 * biases are not wired as inputs but copied into layer blobs, with filters reordered from
 * channels-last to OpenCV's channels-first layout. An op must therefore come after the ops that
 * produce its inputs.
 */
#include "opencv_net.h"

#include <map>
#include <stdexcept>
#include <string>

namespace segment_bench {
namespace {

namespace seg = brindlecast_platform::segment;

// Identifies the layer output that holds a tensor: layer id and output pin. The defaults name
// layer 0, the net's own input layer.
struct Output {
  int layer = 0;
  int index = 0;
};

// A filter [o][h][w][i] as OpenCV's [o][i][h][w] (or [i][o][h][w] with `in_first`).
cv::Mat filter_blob(const seg::Tensor& t, bool in_first) {
  const int o = t.shape[0], h = t.shape[1], w = t.shape[2], i = t.shape[3];
  const int dims[] = {in_first ? i : o, in_first ? o : i, h, w};
  cv::Mat m(4, dims, CV_32F);
  float* p = m.ptr<float>();
  for (int a = 0; a < o; ++a)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < i; ++c) {
          // With o=8, h=w=3, i=4, the value at a=1, y=0, x=2, c=3 is read from ((1*3+0)*3+2)*4+3 =
          // 47 and goes to ((1*4+3)*3+0)*3+2 = 65, or to ((3*8+1)*3+0)*3+2 = 227 with in_first.
          const float v = t.values[((static_cast<std::size_t>(a) * h + y) * w + x) * i + c];
          const std::size_t at = in_first ? ((static_cast<std::size_t>(c) * o + a) * h + y) * w + x
                                          : ((static_cast<std::size_t>(a) * i + c) * h + y) * w + x;
          p[at] = v;
        }
  return m;
}

// Copies the values into a 1 x n matrix that owns its memory, whatever the tensor's own shape.
cv::Mat vector_blob(const seg::Tensor& t) {
  cv::Mat m(1, static_cast<int>(t.values.size()), CV_32F);
  std::copy(t.values.begin(), t.values.end(), m.ptr<float>());
  return m;
}

}  // namespace

cv::dnn::Net opencv_net(const seg::Model& m) {
  cv::dnn::Net net;
  net.setInputsNames({"input"});
  std::map<int, Output> outputs;
  outputs[m.inputs[0]] = Output{0, 0};
  // Shared by add and activation, because both can create a "ReLU" layer and layer names must be
  // unique within a net.
  int counter = 0;
  const auto add = [&](const std::string& type, cv::dnn::LayerParams lp,
                       const std::vector<int>& inputs) {
    lp.type = type;
    lp.name = type + std::to_string(++counter);
    const int id = net.addLayer(lp.name, type, lp);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      // Throws std::out_of_range if the tensor has no producing layer yet, which includes constant
      // tensors such as weights.
      const Output o = outputs.at(inputs[k]);
      // The position in the list becomes the input pin, so the order the caller gives matters.
      net.connect(o.layer, o.index, id, static_cast<int>(k));
    }
    return id;
  };
  const auto activation = [&](int id, seg::Activation a) {
    const char* type = a == seg::Activation::Relu    ? "ReLU"
                       : a == seg::Activation::Relu6 ? "ReLU6"
                                                     : "HardSwish";
    cv::dnn::LayerParams lp;
    lp.type = type;
    lp.name = std::string(type) + std::to_string(++counter);
    const int next = net.addLayer(lp.name, type, lp);
    net.connect(id, 0, next, 0);
    return next;
  };
  for (const seg::Op& op : m.ops) {
    cv::dnn::LayerParams lp;
    int id = 0;
    const int x = op.inputs[0];
    switch (op.kind) {
      case seg::OpKind::Conv2d:
      case seg::OpKind::DepthwiseConv2d: {
        const seg::Tensor& f = m.tensors[op.inputs[1]];
        const bool depthwise = op.kind == seg::OpKind::DepthwiseConv2d;
        // A depthwise filter is [1][h][w][c], so its channel count is in the last dimension; an
        // ordinary one has its output count first.
        const int out_c = depthwise ? f.shape[3] : f.shape[0];
        lp.set("kernel_h", f.shape[1]);
        lp.set("kernel_w", f.shape[2]);
        lp.set("stride_h", op.stride_h);
        lp.set("stride_w", op.stride_w);
        lp.set("dilation_h", op.dilation_h);
        lp.set("dilation_w", op.dilation_w);
        lp.set("num_output", out_c);
        lp.set("bias_term", true);
        lp.set("pad_mode", op.padding == seg::Padding::Same ? "SAME" : "VALID");
        if (depthwise) {
          // One group per channel makes each filter see a single input channel, hence the trailing
          // 1 in the reshaped filter.
          lp.set("group", out_c);
          // [1][h][w][c] as [c][1][h][w].
          seg::Tensor t = f;
          // Values are read from f and written to the copy, since reordering in place would
          // overwrite entries still to be read. For a 3x3 filter with 16 channels, p=4, c=2 moves
          // from 4*16+2 = 66 to 2*9+4 = 22.
          t.shape = {f.shape[3], f.shape[1], f.shape[2], 1};
          for (int c = 0; c < f.shape[3]; ++c)
            for (int p = 0; p < f.shape[1] * f.shape[2]; ++p)
              t.values[c * f.shape[1] * f.shape[2] + p] = f.values[p * f.shape[3] + c];
          lp.blobs = {filter_blob(t, false), vector_blob(m.tensors[op.inputs[2]])};
        } else {
          lp.blobs = {filter_blob(f, false), vector_blob(m.tensors[op.inputs[2]])};
        }
        id = add("Convolution", lp, {x});
        if (op.activation != seg::Activation::None) id = activation(id, op.activation);
        break;
      }
      case seg::OpKind::TransposeConvBias: {
        const seg::Tensor& f = m.tensors[op.inputs[1]];
        lp.set("kernel_h", f.shape[1]);
        lp.set("kernel_w", f.shape[2]);
        lp.set("stride_h", op.stride_h);
        lp.set("stride_w", op.stride_w);
        // Without padding the output side is (in-1)*stride+kernel: 16 with stride 2 and kernel 2
        // gives 32.
        lp.set("pad_h", 0);
        lp.set("pad_w", 0);
        lp.set("num_output", f.shape[0]);
        lp.set("bias_term", true);
        lp.blobs = {filter_blob(f, true), vector_blob(m.tensors[op.inputs[2]])};
        id = add("Deconvolution", lp, {x});
        break;
      }
      case seg::OpKind::Add:
        lp.set("operation", "sum");
        id = add("Eltwise", lp, {x, op.inputs[1]});
        if (op.activation != seg::Activation::None) id = activation(id, op.activation);
        break;
      case seg::OpKind::Mul: {
        // A picture times a per-channel vector: the vector is the second input of a Scale layer.
        const int a = m.tensors[x].shape[1] == 1 ? op.inputs[1] : x;
        const int b = a == x ? op.inputs[1] : x;
        lp.set("bias_term", false);
        // Axis 1 is the channel axis in OpenCV's N, C, H, W order.
        lp.set("axis", 1);
        id = add("Scale", lp, {a, b});
        if (op.activation != seg::Activation::None) id = activation(id, op.activation);
        break;
      }
      case seg::OpKind::Relu:
        id = add("ReLU", lp, {x});
        break;
      case seg::OpKind::Relu6:
        id = add("ReLU6", lp, {x});
        break;
      case seg::OpKind::HardSwish:
        id = add("HardSwish", lp, {x});
        break;
      case seg::OpKind::Logistic:
        id = add("Sigmoid", lp, {x});
        break;
      case seg::OpKind::Mean:
      case seg::OpKind::AveragePool:
        lp.set("pool", "ave");
        // Averages over the full height and width, leaving one value per channel.
        lp.set("global_pooling", true);
        id = add("Pooling", lp, {x});
        break;
      case seg::OpKind::ResizeBilinear: {
        const seg::Tensor& size = m.tensors[op.inputs[1]];
        lp.set("interpolation", "bilinear");
        // The target size is read from the tensor now, height first, and stays fixed in the net.
        lp.set("height", size.ints[0]);
        lp.set("width", size.ints[1]);
        lp.set("align_corners", op.align_corners);
        lp.set("half_pixel_centers", op.half_pixel_centers);
        id = add("Resize", lp, {x});
        break;
      }
    }
    // When an activation was appended, id is that layer, so later ops read the activated result.
    outputs[op.outputs[0]] = Output{id, 0};
  }
  return net;
}

}  // namespace segment_bench
