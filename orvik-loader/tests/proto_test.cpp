#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "model_builder.hpp"
#include "orvik/loader/proto.hpp"

using namespace orvik::loader;

namespace {

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

std::string length_delimited(int field, const std::string& body) {
  return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(body.size()) + body;
}

// ModelProto.graph (7) holding a chain of TypeProto levels through a value-info's type:
// graph -> input (11) -> type (2) -> sequence_type (4) -> elem_type (1) -> sequence_type ...
std::string nested_model(int message_levels) {
  // Levels below ModelProto: graph, value-info, then alternating TypeProto / Sequence.
  int type_levels = message_levels - 2;
  std::string body;  // innermost TypeProto is empty
  for (int i = type_levels - 1; i >= 1; --i) {
    // level i: a TypeProto when (type_levels - i) is even from the bottom... build bottom-up
    body = (i % 2 == 1) ? length_delimited(4, body) : length_delimited(1, body);
  }
  std::string type = body;
  std::string value_info = length_delimited(2, type);
  std::string graph = length_delimited(11, value_info);
  return length_delimited(7, graph);
}

TEST(ReadModelFile, EmptyBytesDecodeToDefaults) {
  auto m = read_model_file(std::string_view());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ir_version(), 0);
  EXPECT_FALSE(m->has_graph());
}

TEST(ReadModelFile, MalformedWireData) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // expected end of the message
  };
  const std::vector<Case> cases = {
      {"tag 0", std::string("\x00\x01", 2), "ModelProto: invalid tag value: 0"},
      {"truncated varint", std::string("\x08\xff\xff", 3), "ModelProto.ir_version: invalid or truncated varint"},
      {"truncated length", std::string("\x3a\x05\x0a", 3), "ModelProto.graph: length exceeds the remaining data"},
      {"invalid wire type", std::string("\x0f", 1), "ModelProto.ir_version: invalid wire type 7"},
      {"nested tag 0", length_delimited(7, std::string("\x00", 1)), "ModelProto.graph: GraphProto: invalid tag value: 0"},
      {"101 nesting levels", nested_model(101), "exceeds the recursion limit of 100"},
  };
  for (const auto& c : cases) {
    auto m = read_model_file(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind, LoaderError::Kind::ProtobufParse) << c.name;
    const std::string msg = m.error().message();
    EXPECT_EQ(msg.rfind("failed to parse ONNX protobuf: failed to decode Protobuf message: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
  }
  EXPECT_TRUE(read_model_file(nested_model(100))) << "100 levels are within the limit";
}

TEST(TextFormat, ConvertsLikeProtocAndReportsErrors) {
  for (const char* stem : {"functions_overload", "relu"}) {
    std::ifstream text(std::string(ORVIK_LOADER_FIXTURES) + "/" + stem + ".textproto");
    std::ifstream encoded(std::string(ORVIK_LOADER_ENCODED) + "/" + stem + ".onnx", std::ios::binary);
    ASSERT_TRUE(text && encoded) << stem;
    std::stringstream t, e;
    t << text.rdbuf();
    e << encoded.rdbuf();
    auto bytes = decode_model_proto(t.str());
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, e.str()) << stem;
  }
  auto empty = decode_model_proto("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = decode_model_proto("ir_version: 8\ngraph { nodee { } }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, LoaderError::Kind::TextProtoParse);
  EXPECT_EQ(bad.error().message().rfind("failed to parse ONNX protobuf TextFormat: 2:", 0), 0u) << bad.error().message();
  auto escaped = decode_model_proto("graph { name: \"\\377\" }");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(),
            "failed to parse ONNX protobuf TextFormat: ModelProto.graph: GraphProto.name: string field holds invalid "
            "UTF-8; string fields must hold valid UTF-8 (use a bytes field for raw data)");
  std::string deep = "graph { input { type { ";
  for (int i = 0; i < 60; ++i) deep += "sequence_type { elem_type { ";
  for (int i = 0; i < 60; ++i) deep += "} } ";
  deep += "} } }";
  auto too_deep = decode_model_proto(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("ecursion"), std::string::npos) << too_deep.error().message();
}

TEST(JoinRelativePath, Table) {
  struct Case {
    const char* rel;
    const char* joined;  // empty when refused
    const char* reason;
  };
  const Case cases[] = {
      {"w.bin", "m/w.bin", ""},
      {"d/w.bin", "m/d/w.bin", ""},
      {"./d/w.bin", "m/./d/w.bin", ""},
      {"/abs/w.bin", "", "absolute paths are not allowed"},
      {"../w.bin", "", "parent-directory (`..`) traversal is not allowed"},
      {"d/../w.bin", "", "parent-directory (`..`) traversal is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = join_relative_path("m", c.rel);
    if (*c.joined) {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(r->string(), c.joined);
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

}  // namespace
