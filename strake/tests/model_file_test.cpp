/*
 * Checks strake's text-proto decoding against the loader's decoder and checks its error reporting.
 * One test runs four checks: equal output on a model with graph, node overload, metadata and
 * configuration fields; empty output for empty text; a TextProto error for a mistyped value; and a
 * loader error wrapped with its message kept.
 */
#include <gtest/gtest.h>

#include "orvik/loader/proto.hpp"
#include "strake/model_file.hpp"

namespace {

TEST(ModelFile, TextConversionMatchesTheLoader) {
  const std::string text =
      "ir_version: 9 opset_import { domain: \"\" version: 18 } "
      "graph { node { op_type: \"Relu\" input: \"x\" output: \"y\" overload: \"v2\" metadata_props { key: \"k\" value: \"v\" } } } "
      "configuration { name: \"mesh\" num_devices: 2 device: \"a\" device: \"b\" }";
  auto a = strake::decode_model_proto_message(text);
  auto b = orvik::loader::decode_model_proto(text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->empty());
  auto empty = strake::decode_model_proto_message("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = strake::decode_model_proto_message("ir_version: \"x\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, strake::ModelFileError::Kind::TextProto);
  // rfind starting at position 0 is a prefix test, so this passes only when the message begins
  // with that text.
  EXPECT_EQ(bad.error().message().rfind("ONNX TextProto error: 1:", 0), 0u) << bad.error().message();
  auto wrapped = strake::ModelFileError::from_loader(orvik::loader::LoaderError::invalid_ir_version(0));
  EXPECT_EQ(wrapped.message(), orvik::loader::LoaderError::invalid_ir_version(0).message());
}

}  // namespace
