/*
 * Tests the ONNX protobuf readers: the whole decode of a model, the interface read that drops the
 * main graph's initializer values, the text-to-binary conversion and the relative-path join.
 * Inputs are built by hand from wire-format pieces (varint, length_delimited, nested_model) or
 * from protobuf messages, so each malformed case breaks one decoder rule. Malformed bytes must
 * fail the same way through read_model_file and read_model_interface, from memory and from a file
 * opened through written. The checks look at the message prefix and reason. Files go in the test
 * temp folder under a process-id prefix, and the tests remove them afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "model_builder.hpp"
#include "orvik/loader/proto.hpp"

using namespace orvik::loader;

namespace {

// Encodes v as a protobuf base-128 varint, low seven bits first, setting 0x80 on every byte but
// the last; 300 gives 0xAC 0x02. The do-while makes 0 a single 0x00 byte rather than an empty
// string.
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

// `bytes` written to a file of the test's temporary folder, and that file opened for reading.
struct WrittenModel {
  std::filesystem::path path;
  // Empty when the file could not be opened after writing; tests assert it is set before using it.
  std::optional<vantro::base::ReadOnlyFile> file;
};
WrittenModel written(const std::string& name, const std::string& bytes) {
  // The process id in the name keeps two test processes that share the temp folder from writing
  // the same file.
  WrittenModel out{std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-" + name)};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the open below reads it.
  std::ofstream(out.path, std::ios::binary) << bytes;
  auto opened = vantro::base::ReadOnlyFile::open(out.path);
  // A failed open is not an error here; it only leaves file empty for the caller to check.
  if (opened) out.file.emplace(std::move(*opened));
  return out;
}

// Wire type 2 goes in the low three bits of the tag, so field 7 gives tag 0x3A. The body's length
// follows as a varint, then the body itself.
std::string length_delimited(int field, const std::string& body) {
  return varint((static_cast<std::uint64_t>(field) << 3) | 2) + varint(body.size()) + body;
}

// ModelProto.graph (7) holding a chain of TypeProto levels through a value-info's type:
// graph -> input (11) -> type (2) -> sequence_type (4) -> elem_type (1) -> sequence_type ...
std::string nested_model(int message_levels) {
  // Levels below ModelProto: graph, value-info, then alternating TypeProto / Sequence.
  int type_levels = message_levels - 2;
  // With 5 levels, type_levels is 3. i=2 wraps the empty body in field 1 (elem_type), then i=1
  // wraps that in field 4 (sequence_type). The type then reads sequence_type { elem_type { } }:
  // three messages under graph and value-info.
  std::string body;  // innermost TypeProto is empty
  for (int i = type_levels - 1; i >= 1; --i) {
    // level i: a TypeProto when (type_levels - i) is even from the bottom... build bottom-up
    body = (i % 2 == 1) ? length_delimited(4, body) : length_delimited(1, body);
  }
  std::string type = body;
  // ValueInfoProto.type is field 2, GraphProto.input is field 11 and ModelProto.graph is field 7,
  // which gives the full path from the model down to the innermost TypeProto.
  std::string value_info = length_delimited(2, type);
  std::string graph = length_delimited(11, value_info);
  return length_delimited(7, graph);
}

TEST(ReadModelFile, EmptyBytesDecodeToDefaults) {
  // An empty buffer is a valid protobuf message with no fields, so it decodes to a default
  // ModelProto rather than an error.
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
  // Each byte string breaks one wire rule. 0x08 is field 1 as a varint whose bytes never end. 0x3A
  // is field 7, length-delimited, claiming 5 bytes when only 1 follows. 0x0F is field 1 with wire
  // type 7, which protobuf does not define.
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
    // rfind starting at position 0 can only match at the start, so this checks that the message
    // begins with the prefix.
    EXPECT_EQ(msg.rfind("failed to parse ONNX protobuf: failed to decode Protobuf message: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
  }
  // Checks the limit from the other side: one level fewer than the failing case must decode.
  EXPECT_TRUE(read_model_file(nested_model(100))) << "100 levels are within the limit";
}

// A model whose main graph holds initializers in every value field, one stored externally, and a
// subgraph with an initializer of its own.
onnx::ModelProto model_with_weights() {
  // The added fields cover every TensorProto value field the interface read drops. They also
  // include string_data and a subgraph initializer, which it keeps, and a metadata entry outside
  // the graph.
  auto m = testmodel::relu_model();
  auto* meta = m.add_metadata_props();
  meta->set_key("hint");
  meta->set_value("kept");
  auto* g = m.mutable_graph();
  *g->add_initializer() = testmodel::float_tensor("w_floats", {2}, {1.5f, 2.5f});
  auto* raw = g->add_initializer();
  raw->set_name("w_raw");
  raw->set_data_type(1);
  raw->add_dims(1024);
  // 4096 raw bytes; the size check in the interface test relies on at least this many bytes being
  // dropped.
  raw->set_raw_data(std::string(4096, '\x7f'));
  // The numbers are ONNX data type codes matching the value list each branch fills: 6 int32, 7
  // int64, 11 double, 13 uint64, 8 string. Each tensor gets two values.
  for (auto [name, type] : {std::pair{"w_i32", 6}, {"w_i64", 7}, {"w_f64", 11}, {"w_u64", 13}, {"w_str", 8}}) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    t->add_dims(2);
    // The comma operator lets one if run both add calls.
    if (type == 6) t->add_int32_data(3), t->add_int32_data(4);
    if (type == 7) t->add_int64_data(5), t->add_int64_data(6);
    if (type == 11) t->add_double_data(7.5), t->add_double_data(8.5);
    if (type == 13) t->add_uint64_data(9), t->add_uint64_data(10);
    if (type == 8) t->add_string_data("a"), t->add_string_data("b");
  }
  auto* external = g->add_initializer();
  external->set_name("w_external");
  external->set_data_type(1);
  external->add_dims(8);
  // Marked external with a location entry, but no weights.bin is written here. The read tests only
  // decode the proto.
  external->set_data_location(onnx::TensorProto::EXTERNAL);
  auto* entry = external->add_external_data();
  entry->set_key("location");
  entry->set_value("weights.bin");
  // The If node's then_branch graph holds an initializer of its own, which the interface read must
  // keep with its values.
  auto* branch = g->add_node();
  *branch = testmodel::node("If", {"c"}, {"z"}, "if");
  auto* attr = branch->add_attribute();
  attr->set_name("then_branch");
  attr->set_type(onnx::AttributeProto::GRAPH);
  *attr->mutable_g()->add_initializer() = testmodel::float_tensor("inner", {1}, {3.0f});
  return m;
}

TEST(ReadModelInterface, LeavesOutOnlyTheMainGraphsInitializerValues) {
  const auto full = model_with_weights();
  auto expected = full;
  // Only the main graph's initializers lose their numeric and raw value fields. string_data, the
  // external entries and the subgraph's initializer stay in the expected copy.
  for (auto& t : *expected.mutable_graph()->mutable_initializer()) {
    t.clear_float_data();
    t.clear_int32_data();
    t.clear_int64_data();
    t.clear_raw_data();
    t.clear_double_data();
    t.clear_uint64_data();
  }
  const auto bytes = testmodel::bytes_of(full);
  auto read = read_model_interface(testmodel::as_span(bytes));
  ASSERT_TRUE(read) << read.error().message();
  // Comparing serialized bytes checks every field at once, metadata and node attributes included.
  EXPECT_EQ(read->SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(read->graph().initializer(6).string_data_size(), 2) << "string values are kept";
  EXPECT_EQ(read->graph().node(1).attribute(0).g().initializer(0).float_data_size(), 1) << "subgraphs are kept";
  // The read must be smaller by at least the 4096 raw bytes it dropped.
  EXPECT_LT(read->ByteSizeLong() + 4096, full.ByteSizeLong());
}

TEST(ReadModelInterface, MalformedBytesGetTheWholeDecodesError) {
  const auto valid = testmodel::bytes_of(model_with_weights());
  // In the UTF-8 case, graph (7) holds an initializer (5) whose name (8) is the single byte 0xFF,
  // followed by raw_data (9). The packed cases give float_data (4) 3 bytes and double_data (10) 12
  // bytes; neither is a whole number of elements. int64_data (7) ends on a continuation byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"tag 0 in the graph", length_delimited(7, std::string("\x00", 1))},
      {"invalid wire type", std::string("\x0f", 1)},
      {"bad UTF-8 in an initializer name",
       length_delimited(7, length_delimited(5, length_delimited(8, "\xff") + length_delimited(9, "data")))},
      {"101 nesting levels", nested_model(101)},
      // Initializer values the interface read leaves out must still decode as the whole decode reads them.
      {"packed floats not in whole elements", length_delimited(7, length_delimited(5, length_delimited(4, "abc")))},
      {"packed doubles not in whole elements",
       length_delimited(7, length_delimited(5, length_delimited(10, std::string(12, '\x01'))))},
      {"packed integers ending inside a varint",
       length_delimited(7, length_delimited(5, length_delimited(7, std::string("\x05\x80", 2))))},
      // The interface read writes tags and lengths again in their shortest form.
      {"a tag in six bytes", std::string("\x88\x80\x80\x80\x80\x00\x0a", 7)},
      {"a length in six bytes", std::string("\x3a\x80\x80\x80\x80\x80\x00", 7)},
  };
  // In the six-byte cases, 0x88 followed by four 0x80 bytes and a 0x00 still decodes to tag 8,
  // field 1 as a varint. Likewise, 0x3A is followed by a length of 0 padded to six bytes. Both
  // readers must refuse them.
  for (const auto& [name, bytes] : cases) {
    // The whole decode sets the expected message; the interface read must give exactly that text
    // from memory and from a file.
    auto whole = read_model_file(bytes);
    auto interface = read_model_interface(testmodel::as_span(bytes));
    ASSERT_FALSE(whole) << name;
    ASSERT_FALSE(interface) << name;
    EXPECT_EQ(interface.error().message(), whole.error().message()) << name;
    // Every case reuses the same file name, and the file is removed at the end of each pass.
    auto file = written("malformed.onnx", bytes);
    ASSERT_TRUE(file.file) << name;
    auto from_file = read_model_interface(*file.file, file.path);
    ASSERT_FALSE(from_file) << name;
    EXPECT_EQ(from_file.error().message(), whole.error().message()) << name;
    std::filesystem::remove(file.path);
  }
  // An empty span, like an empty string for the whole decode, gives a default model with no graph.
  auto empty = read_model_interface({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_graph());
}

// A file read through its descriptor: the same interface as from memory, and a file truncated after
// it was opened (as `cp` does to a file it overwrites) gives an I/O error naming it, where reading it
// through a mapping would fault.
TEST(ReadModelInterface, FromAFileEvenOneTruncatedWhileItIsRead) {
  const auto bytes = testmodel::bytes_of(model_with_weights());
  auto file = written("model.onnx", bytes);
  ASSERT_TRUE(file.file);
  auto from_memory = read_model_interface(testmodel::as_span(bytes));
  // Reading through the descriptor must yield the same message as reading the same bytes from
  // memory.
  auto from_file = read_model_interface(*file.file, file.path);
  ASSERT_TRUE(from_memory && from_file) << from_file.error().message();
  EXPECT_EQ(from_file->SerializeAsString(), from_memory->SerializeAsString());

  const std::string shrank = "failed to read model file " + file.path.string() +
                             ": the file became shorter while it was read: it was truncated or rewritten meanwhile; "
                             "read it again once it is fully written";
  // Keeping 0 bytes, 40 bytes and all but the last byte covers an empty file, a cut inside the
  // message and only the final byte missing.
  for (const std::uint64_t kept : {std::uint64_t{0}, std::uint64_t{40}, std::uint64_t{bytes.size() - 1}}) {
    // Each pass rewrites the full file and opens it before shrinking it, so the truncation happens
    // after the open.
    std::ofstream(file.path, std::ios::binary) << bytes;
    auto reopened = vantro::base::ReadOnlyFile::open(file.path);
    ASSERT_TRUE(reopened);
    std::filesystem::resize_file(file.path, kept);
    auto read = read_model_interface(*reopened, file.path);
    ASSERT_FALSE(read) << kept;
    EXPECT_EQ(read.error().kind, LoaderError::Kind::Io) << kept;
    // The message names the path and is the same whatever size was kept.
    EXPECT_EQ(read.error().message(), shrank) << kept;
  }
  std::filesystem::remove(file.path);
}

TEST(TextFormat, ConvertsLikeProtocAndReportsErrors) {
  // Each fixture's textproto must convert to exactly the bytes of the matching encoded .onnx file.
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
  // Empty text is a valid message with no fields, so it converts to an empty byte string.
  auto empty = decode_model_proto("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = decode_model_proto("ir_version: 8\ngraph { nodee { } }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, LoaderError::Kind::TextProtoParse);
  // The misspelled field nodee sits on the text's second line, so the message must begin with the
  // prefix followed by 2:.
  EXPECT_EQ(bad.error().message().rfind("failed to parse ONNX protobuf TextFormat: 2:", 0), 0u) << bad.error().message();
  // The text escape 377 is octal for the byte 0xFF, which is not valid UTF-8. GraphProto.name is a
  // string field, so the conversion is refused.
  auto escaped = decode_model_proto("graph { name: \"\\377\" }");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(),
            "failed to parse ONNX protobuf TextFormat: ModelProto.graph: GraphProto.name: string field holds invalid "
            "UTF-8; string fields must hold valid UTF-8 (use a bytes field for raw data)");
  // Nesting is graph, input and type, then 60 pairs of sequence_type and elem_type: 123 messages
  // below the model, past the recursion limit.
  std::string deep = "graph { input { type { ";
  for (int i = 0; i < 60; ++i) deep += "sequence_type { elem_type { ";
  for (int i = 0; i < 60; ++i) deep += "} } ";
  deep += "} } }";
  auto too_deep = decode_model_proto(deep);
  ASSERT_FALSE(too_deep);
  // Matching "ecursion" accepts the word whether its first letter is capital or lower case.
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
    // Joined paths are not normalized: ./d/w.bin stays as given under m. A .. component is refused
    // even when it would end inside m.
    auto r = join_relative_path("m", c.rel);
    // An empty joined string marks a case expected to be refused.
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
