// Reading the decoder graph's ports from the fixture model and importing with them.
#include <gtest/gtest.h>

#include <filesystem>

#include "vantro/genai_config/import.hpp"

namespace gc = vantro::genai_config;
namespace fs = std::filesystem;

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
  EXPECT_FALSE(g->inputs[3].dims[0]);  // symbolic batch
  EXPECT_EQ(g->inputs[3].dims[3], 2);

  std::optional<std::vector<std::string>> kv_outputs;
  auto author = [&](const vantro::metadata::DecoderAbi& abi, const std::string&, std::optional<std::uint64_t>,
                    const std::map<std::string, vantro::metadata::TensorContract>& ports)
      -> std::expected<vantro::metadata::WorkflowSpecWire, std::string> {
    kv_outputs = abi.kv_outputs;
    EXPECT_EQ(ports.at("present.1.value").dtype, "float32");
    return vantro::metadata::WorkflowSpecWire{};
  };
  auto r = gc::import_genai_config(dir, &*g, false, author);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(kv_outputs, (std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}));

  auto missing = gc::read_graph_interface(dir / "absent.onnx");
  EXPECT_FALSE(missing);
}
