#pragma once
// The segmentation model as an OpenCV DNN graph, built layer by layer from the model we read
// (OpenCV 4.6 has no reader for this file format), as a benchmark peer of our interpreter.

#include <opencv2/dnn.hpp>

#include "segment/model.h"

namespace segment_bench {

cv::dnn::Net opencv_net(const brindlecast_platform::segment::Model& model);

}  // namespace segment_bench
