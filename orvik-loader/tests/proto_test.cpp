#include <gtest/gtest.h>

#include "orvik/loader/proto.hpp"

using namespace orvik::loader;

namespace {

TEST(ReadModelFile, EmptyBytesDecodeToDefaults) {
  auto m = read_model_file(std::string_view());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ir_version(), 0);
}

}  // namespace
