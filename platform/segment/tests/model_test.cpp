#include "segment/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "segment/interpreter.h"
#include "segment/segmenter.h"
#include "support.h"

namespace {

namespace seg = brindlecast_platform::segment;

std::string model_path(const char* file) {
  const auto folder = seg::find_model_folder();
  return folder ? *folder + "/" + file : std::string();
}

TEST(Model, TheInstalledModelFilesAreFound) {
  const auto folder = seg::find_model_folder();
  ASSERT_TRUE(folder)
      << "the model package is installed by scripts/lib.sh (npm ci in platform/segment)";
}

TEST(Model, ReadsBothModelsWithTheirOperatorsAndFoldsTheHalfPrecisionConstants) {
  struct Case {
    const char* file;
    int h, w;
    seg::OpKind pooling;
  };
  const Case cases[] = {{seg::kFastModelFile, 144, 256, seg::OpKind::Mean},
                        {seg::kBalancedModelFile, 256, 256, seg::OpKind::AveragePool}};
  for (const Case& c : cases) {
    const auto bytes = segment_test::read_bytes(model_path(c.file));
    std::string error;
    const auto model = seg::read_model(bytes, &error);
    ASSERT_TRUE(model) << c.file << ": " << error;
    ASSERT_EQ(model->inputs.size(), 1u);
    EXPECT_EQ(model->tensors[model->inputs[0]].shape, (std::vector<int>{1, c.h, c.w, 3}));
    EXPECT_EQ(model->tensors[model->outputs[0]].shape, (std::vector<int>{1, c.h, c.w, 1}));
    // 246 operators in the file, 110 of them DEQUANTIZE steps folded into constants.
    EXPECT_EQ(model->ops.size(), 136u);
    const auto count = [&](seg::OpKind k) {
      return std::count_if(model->ops.begin(), model->ops.end(),
                           [&](const seg::Op& op) { return op.kind == k; });
    };
    EXPECT_EQ(count(seg::OpKind::Conv2d), 43);
    EXPECT_EQ(count(seg::OpKind::DepthwiseConv2d), 11);
    EXPECT_EQ(count(seg::OpKind::TransposeConvBias), 1);
    EXPECT_EQ(count(c.pooling), 10);
    EXPECT_EQ(count(seg::OpKind::ResizeBilinear), 3);
    const auto it = seg::Interpreter::create(*model, &error);
    ASSERT_TRUE(it) << error;
    // Every activation after a convolution or a sum is folded into it.
    EXPECT_LT(it->step_count(), model->ops.size());
  }
}

TEST(Model, DamagedFilesAreRefusedWithoutCrashing) {
  const auto bytes = segment_test::read_bytes(model_path(seg::kFastModelFile));
  ASSERT_FALSE(bytes.empty());
  std::string error;
  EXPECT_FALSE(seg::read_model({}, &error));
  EXPECT_FALSE(error.empty());
  const std::vector<std::uint8_t> junk(4096, 0xa5);
  EXPECT_FALSE(seg::read_model(junk, &error));
  // Cut short anywhere: refused (or, if the cut leaves a readable model, one that still checks).
  for (std::size_t cut :
       {std::size_t{4}, std::size_t{64}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 8}) {
    const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    EXPECT_FALSE(seg::read_model(part, &error)) << cut;
  }
  // Bytes flipped in the operator area: never a crash; a model that still reads must prepare or
  // be refused by the interpreter's checks.
  for (std::size_t at = 0; at < bytes.size(); at += bytes.size() / 97) {
    auto bad = bytes;
    bad[at] ^= 0xff;
    if (auto m = seg::read_model(bad, &error))
      (void)seg::Interpreter::create(std::move(*m), &error);
  }
}

}  // namespace
