// Reading the decoder graph's ports from the fixture model and importing with them.
#include <gtest/gtest.h>

#include <filesystem>

#include "vantro/genai_config/graph_ports.hpp"
#include "vantro/genai_config/import.hpp"

namespace gc = vantro::genai_config;
namespace fs = std::filesystem;

// Reads the tiny-kv fixture's ONNX graph, then imports that directory with it, so the authoring
// callback sees key/value names and port contracts taken from the graph's own ports rather than
// from name defaults.
TEST(GenAiGraphPorts, FixtureModelPortsDriveDiscovery) {
  auto dir = fs::path(VANTRO_FIXTURES_DIR) / "tiny-kv";
  auto g = gc::read_graph_interface(dir / "model.onnx");
  ASSERT_TRUE(g) << g.error();
  std::vector<std::string> names;
  for (const auto& p : g->inputs) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"input_ids", "attention_mask", "position_ids", "past_key_values.0.key",
                                             "past_key_values.0.value", "past_key_values.1.key",
                                             "past_key_values.1.value"}));
  EXPECT_EQ(g->inputs[0].dtype, "int64");
  EXPECT_EQ(g->inputs[3].dtype, "float32");
  ASSERT_EQ(g->inputs[3].dims.size(), 4u);
  // An empty optional marks a symbolic dimension, here the batch axis; a fixed size, as in
  // dims[3], is held as a number.
  EXPECT_FALSE(g->inputs[3].dims[0]);  // symbolic batch
  EXPECT_EQ(g->inputs[3].dims[3], 2);

  std::optional<std::vector<std::string>> kv_outputs;
  // The lambda captures kv_outputs by reference so the ABI handed to it can be checked after the
  // import returns; ports.at throws if the graph had no such output, which fails the test.
  auto author = [&](const vantro::metadata::DecoderAbi& abi, const std::string&, std::optional<std::uint64_t>,
                    const std::map<std::string, vantro::metadata::TensorContract>& ports)
      -> std::expected<vantro::metadata::WorkflowSpecWire, std::string> {
    kv_outputs = abi.kv_outputs;
    EXPECT_EQ(ports.at("present.1.value").dtype, "float32");
    return vantro::metadata::WorkflowSpecWire{};
  };
  // &*g supplies the graph interface read above; false selects a strict import, so any dropped key
  // in the fixture's genai_config.json would make r an error.
  auto r = gc::import_genai_config(dir, &*g, false, author);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(kv_outputs, (std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}));

  // A path with no file behind it yields an error rather than an empty interface.
  auto missing = gc::read_graph_interface(dir / "absent.onnx");
  EXPECT_FALSE(missing);
}

// The last four cases sit past the mapped numbers or below zero and must map to "undefined"
// instead of failing.
TEST(GenAiGraphPorts, ElementTypeWords) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "undefined"},        {1, "float32"},          {2, "uint8"},        {3, "int8"},
      {4, "uint16"},           {5, "int16"},            {6, "int32"},        {7, "int64"},
      {8, "string"},           {9, "bool"},             {10, "float16"},     {11, "float64"},
      {12, "uint32"},          {13, "uint64"},          {14, "complex64"},   {15, "complex128"},
      {16, "bfloat16"},        {17, "float8_e4m3fn"},   {18, "float8_e4m3fnuz"}, {19, "float8_e5m2"},
      {20, "float8_e5m2fnuz"}, {21, "uint4"},           {22, "int4"},        {23, "undefined"},
      {26, "undefined"},       {1000, "undefined"},      {-1, "undefined"},
  };
  // Streaming the number names the failing case in the gtest output.
  for (const auto& [number, word] : cases) EXPECT_EQ(gc::element_type_word(number), word) << number;
}

// The graph's declared ports carry the same words, whatever element type they declare.
TEST(GenAiGraphPorts, DeclaredPortsUseTheElementTypeWords) {
  // graph_interface_of reads ports from an in-memory ModelProto, so no file is needed; only the
  // element type is set on each input.
  onnx::ModelProto model;
  auto* graph = model.mutable_graph();
  // Type 99 lies outside the mapped numbers, so its port must read "undefined" like
  // element_type_word does.
  for (const auto& [name, type] : std::vector<std::pair<std::string, int>>{{"packed", 21}, {"gate", 18}, {"odd", 99}}) {
    auto* input = graph->add_input();
    input->set_name(name);
    input->mutable_type()->mutable_tensor_type()->set_elem_type(type);
  }
  const auto ports = gc::graph_interface_of(model);
  std::vector<std::string> words;
  for (const auto& p : ports.inputs) words.push_back(p.dtype);
  // Ports keep the order in which add_input created them.
  EXPECT_EQ(words, (std::vector<std::string>{"uint4", "float8_e4m3fnuz", "undefined"}));
}
