/*
 * Tests read_graph_io and read_kv_graph_io on models written by ModelBuilder or as hand-written
 * text files. Each test writes a model into a TempDir and reads it back. It then compares either a
 * flattened "name:shape:type;" string built by shapes() or the exact error text. The cases cover
 * shape display for symbolic, unset and absent shapes, the refusal messages for unsupported ports
 * and unreadable files, text models checked against the binary reader, and KV ports where an
 * untyped output takes its type from the input paired with it by position.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "loader/model_binary.hpp"
#include "model_builder.hpp"
#include "support.hpp"
#include "vantro/ort/graph_io.hpp"

namespace vantro::ort {
namespace {

namespace fs = std::filesystem;
using test::ModelBuilder;
using test::TempDir;

// Creates parent directories first so a case can name a nested path; binary mode writes the 0xff
// bytes unchanged.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Joins each entry as "name:shape:type;" in order, so one string comparison checks names, order,
// shapes and element types together; an Int64 input "ids" of shape [-1, 3] gives "ids:[-1,
// 3]:Int64;".
std::string shapes(const std::vector<GraphIoInfo>& infos) {
  std::string out;
  for (const auto& i : infos) out += i.name + ":" + shape_display(i.shape) + ":" + element_type_name(i.element_type) + ";";
  return out;
}

TEST(GraphIo, InputsOutputsAndShapes) {
  TempDir t;
  ModelBuilder m;
  // Element codes map as the expected text shows: 7 to Int64, 9 to Bool, 10 to Float16 and 16 to
  // BFloat16. "w" is both an input and an initializer and is missing from the result, and the
  // unshaped "mask" shows as [].
  m.input("ids", 7, {std::string("batch"), 128, -1})
      .input("w", 1, {4})
      .input("mask", 9, {}, false)
      .initializer("w", 4)
      .output("logits", 10, {std::string("batch"), 32000})
      .output("h", 16, {1});
  // Appends a fourth dimension with neither a value nor a parameter; the expected shape shows it
  // as -1, like the symbolic "batch".
  m.graph().mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim();  // unset extent
  const fs::path p = t.path() / "m.onnx";
  m.write(p);
  auto io = read_graph_io(p);
  ASSERT_TRUE(io) << io.error().display();
  EXPECT_EQ(shapes(io->inputs), "ids:[-1, 128, -1, -1]:Int64;mask:[]:Bool;");
  EXPECT_EQ(shapes(io->outputs), "logits:[-1, 32000]:Float16;h:[1]:BFloat16;");
  EXPECT_EQ(io->input_names, (std::vector<std::string>{"ids", "mask"}));
  EXPECT_EQ(io->output_names, (std::vector<std::string>{"logits", "h"}));
}

TEST(GraphIo, Refusals) {
  TempDir t;
  // Starts from a default model, lets `edit` add the one bad port, and writes the model under
  // `name` in the temp directory.
  const auto model_with = [&](const std::string& name, auto edit) {
    ModelBuilder m;
    edit(m);
    const fs::path p = t.path() / name;
    m.write(p);
    return p;
  };
  const fs::path dbl = model_with("double.onnx", [](ModelBuilder& m) { m.input("x", 11, {1}); });
  const fs::path seq = model_with("seq.onnx", [](ModelBuilder& m) {
    auto* in = m.graph().add_input();
    in->set_name("s");
    in->mutable_type()->mutable_sequence_type();
  });
  const fs::path zero = model_with("zero.onnx", [](ModelBuilder& m) { m.output("y", 0, {1}); });
  ModelBuilder no_graph;
  no_graph.model().clear_graph();
  no_graph.write(t.path() / "nograph.onnx");
  // Not a valid protobuf encoding, so the binary parse fails.
  put(t.path() / "junk.onnx", "\xff\xff\xff");
  // The 0xff byte makes the text invalid UTF-8; the table checks only the "IO error: " prefix, and
  // the loader's own error kind is checked after the loop.
  put(t.path() / "bad.onnx.textproto", "graph { name: \xff }");
  // Valid UTF-8 but with the unknown field name "nme", so converting the text model fails.
  put(t.path() / "broken.textproto", "graph { nme: \"g\" }");

  const struct {
    fs::path path;
    std::string prefix;
  } cases[] = {
      {dbl, "Invalid argument: graph I/O 'x' uses unsupported ONNX tensor element type 11"},
      {seq, "Invalid argument: graph I/O 's' is not a dense tensor type"},
      {zero, "Invalid argument: graph I/O 'y' uses unsupported ONNX tensor element type 0"},
      {t.path() / "nograph.onnx", "Invalid argument: ONNX model " + (t.path() / "nograph.onnx").string() + " has no graph"},
      {t.path() / "junk.onnx",
       "Invalid argument: failed to parse ONNX model " + (t.path() / "junk.onnx").string() + " for graph I/O: "},
      {t.path() / "missing.onnx", "Invalid argument: failed to read model file " + (t.path() / "missing.onnx").string()},
      {t.path() / "bad.onnx.textproto", "IO error: "},
      {t.path() / "broken.textproto",
       "Invalid argument: failed to convert textproto model " + (t.path() / "broken.textproto").string() + ": "},
  };
  // Only prefixes are compared, because parse and conversion errors carry parser detail after the
  // colon.
  for (const auto& c : cases) {
    auto r = read_graph_io(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
  // The binary reader reports the same text model by its encoding.
  auto bytes = loader::read_model_binary(t.path() / "bad.onnx.textproto");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, orvik::loader::LoaderError::Kind::TextProtoParse);
  EXPECT_TRUE(bytes.error().message().find("model is not valid UTF-8: ") != std::string::npos) << bytes.error().message();
}

TEST(GraphIo, TextModelMatchesBinary) {
  TempDir t;
  // The upper-case suffix still selects the text reader. The symbolic dim "n" shows as -1, and
  // output "y" has no shape, so it shows as [] with element code 6 read as Int32.
  put(t.path() / "m.onnx.TEXTPROTO",
      "ir_version: 8\nopset_import { version: 17 }\ngraph { name: \"g\"\n"
      "  input { name: \"x\" type { tensor_type { elem_type: 1 shape { dim { dim_param: \"n\" } dim { dim_value: 3 } } } } }\n"
      "  output { name: \"y\" type { tensor_type { elem_type: 6 } } } }\n");
  auto io = read_graph_io(t.path() / "m.onnx.TEXTPROTO");
  ASSERT_TRUE(io) << io.error().display();
  EXPECT_EQ(shapes(io->inputs), "x:[-1, 3]:Float32;");
  EXPECT_EQ(shapes(io->outputs), "y:[]:Int32;");
  // The same text file also comes back from read_model_binary as serialized bytes that parse into
  // a ModelProto with the input name intact.
  auto bytes = loader::read_model_binary(t.path() / "m.onnx.TEXTPROTO");
  ASSERT_TRUE(bytes);
  onnx::ModelProto decoded;
  ASSERT_TRUE(decoded.ParseFromString(*bytes));
  EXPECT_EQ(decoded.graph().input(0).name(), "x");
}

TEST(GraphIo, KvPorts) {
  TempDir t;
  ModelBuilder m;
  // "present.0.key" gets no type at all. The lists passed to read_kv_graph_io pair it by position
  // with "past.0.key", whose type and shape it takes. The symbolic dims "past" and "total" both
  // print as -1.
  m.input("ids", 7, {1, 1})
      .input("past.0.key", 10, {1, 8, std::string("past"), 64})
      .input("past.0.value", 10, {1, 8, std::string("past"), 64})
      .output("logits", 1, {1, 1, 100})
      .untyped_output("present.0.key")
      .output("present.0.value", 10, {1, 8, std::string("total"), 64});
  const fs::path p = t.path() / "m.onnx";
  m.write(p);
  const std::vector<std::string> in = {"past.0.key", "past.0.value"};
  const std::vector<std::string> out = {"present.0.key", "present.0.value"};
  auto io = read_kv_graph_io(p, in, out);
  ASSERT_TRUE(io) << io.error().display();
  EXPECT_EQ(shapes(io->inputs), "past.0.key:[1, 8, -1, 64]:Float16;past.0.value:[1, 8, -1, 64]:Float16;");
  EXPECT_EQ(shapes(io->outputs), "present.0.key:[1, 8, -1, 64]:Float16;present.0.value:[1, 8, -1, 64]:Float16;");

  // Without its paired input the untyped output cannot be typed.
  auto lone = read_kv_graph_io(p, {"missing.key", "past.0.value"}, out);
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().display(),
            "Invalid argument: declared KV output 'present.0.key' has no type metadata and its paired input "
            "'missing.key' is unavailable");
  // Unequal lists fail before the file is read.
  auto mismatch = read_kv_graph_io(t.path() / "absent.onnx", in, {"a", "b", "c"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "Invalid argument: KV input/output mapping length mismatch: 2 inputs, 3 outputs");
  // The whole-graph read has no pairing: the untyped output is refused.
  auto whole = read_graph_io(p);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().display(), "Invalid argument: graph I/O 'present.0.key' is not a dense tensor type");
}

}  // namespace
}  // namespace vantro::ort
