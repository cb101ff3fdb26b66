/*
 * Tests that strake's writer encodes deterministically. Text is decoded to bytes and read by the
 * loader into protos. encode_function must give equal bytes for equal functions, including a copy
 * rebuilt field by field, and different bytes when an attribute value or op changes. encode_model
 * must reproduce the bytes the text conversion gave, write_model_file must write exactly those
 * bytes, and writing into an absent directory must fail with WriteFile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "orvik/loader/proto.hpp"
#include "strake/model_writer.hpp"

namespace {

// Wraps the body in a model's functions field so the loader can read it, then returns function 0
// of the loaded model.
onnx::FunctionProto function_from_text(const std::string& body) {
  auto bytes = strake::decode_model_proto_message("functions { " + body + " }");
  EXPECT_TRUE(bytes) << bytes.error().message();
  auto model = orvik::loader::read_model_file(*bytes);
  EXPECT_TRUE(model);
  return model->functions(0);
}

TEST(ModelWriter, EqualFunctionsEncodeToEqualBytes) {
  const std::string base =
      "name: \"f\" domain: \"local\" input: \"x\" output: \"y\" "
      "node { op_type: \"Relu\" input: \"x\" output: \"y\" attribute { name: \"a\" type: INT i: 2 } }";
  // same says whether other must encode to the same bytes as base.
  struct Case {
    const char* name;
    std::string other;
    bool same;
  } cases[] = {
      {"same text", base, true},
      {"changed attribute", "name: \"f\" domain: \"local\" input: \"x\" output: \"y\" "
                            "node { op_type: \"Relu\" input: \"x\" output: \"y\" attribute { name: \"a\" type: INT i: 3 } }",
       false},
      {"changed body op", "name: \"f\" domain: \"local\" input: \"x\" output: \"y\" "
                          "node { op_type: \"Neg\" input: \"x\" output: \"y\" attribute { name: \"a\" type: INT i: 2 } }",
       false},
  };
  auto a = strake::encode_function(function_from_text(base));
  ASSERT_TRUE(a);
  for (const auto& c : cases) {
    auto f = function_from_text(c.other);
    // A copy built field by field encodes like the decoded one.
    onnx::FunctionProto rebuilt;
    rebuilt.set_name(f.name());
    rebuilt.set_domain(f.domain());
    *rebuilt.mutable_input() = f.input();
    *rebuilt.mutable_output() = f.output();
    *rebuilt.mutable_node() = f.node();
    auto b = strake::encode_function(f);
    auto r = strake::encode_function(rebuilt);
    ASSERT_TRUE(b && r) << c.name;
    EXPECT_EQ(*b, *r) << c.name;
    // Compares against base's encoding, where only the unchanged-text case expects equality.
    EXPECT_EQ(*a == *b, c.same) << c.name;
  }
}

TEST(ModelWriter, WrittenModelDecodesToTheSameModel) {
  auto bytes = strake::decode_model_proto_message(
      "ir_version: 9 producer_name: \"p\" opset_import { domain: \"\" version: 18 } "
      "graph { name: \"g\" node { op_type: \"Relu\" input: \"x\" output: \"y\" } "
      "initializer { name: \"w\" dims: 2 data_type: 7 int64_data: 1 int64_data: -2 } }");
  ASSERT_TRUE(bytes);
  auto model = orvik::loader::read_model_file(*bytes);
  ASSERT_TRUE(model);
  auto encoded = strake::encode_model(*model);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, *bytes);  // the text conversion is the canonical encoding too

  // The process id in the directory name keeps concurrent runs of this test apart.
  const auto dir = std::filesystem::temp_directory_path() / ("strake-writer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "m.onnx").string();
  ASSERT_TRUE(strake::write_model_file(path, *model));
  std::ifstream in(path, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, *encoded);

  // The missing subdirectory is never created, so opening the file for writing fails.
  auto refused = strake::write_model_file((dir / "missing" / "m.onnx").string(), *model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, strake::ModelFileError::Kind::WriteFile);
  std::filesystem::remove_all(dir);
}

}  // namespace
