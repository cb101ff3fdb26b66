// Key/value name patterns, their expansion and the discovery of the graph's state ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compatibility/kv_ports.hpp"

namespace gc = vantro::genai_config;
using Names = std::vector<std::string>;

namespace {

// Ports default to float16 with no dimensions, so dtype and shape checks fail only where a case
// sets them.
gc::GraphPort port(std::string name, std::string dtype = "float16", std::vector<std::optional<std::int64_t>> dims = {}) {
  return gc::GraphPort{std::move(name), std::move(dtype), std::move(dims)};
}

std::vector<gc::GraphPort> ports(const Names& names) {
  std::vector<gc::GraphPort> out;
  for (const auto& n : names) out.push_back(port(n));
  return out;
}

// Collapses a result to "ok" or to its error payload. Every refusal checked here must also be of
// kind MissingSemantics; a wrong kind fails that check but still returns the payload for the main
// comparison.
template <class T>
std::string detail(const gc::ImportResult<T>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), gc::GenAiConfigImportError::Kind::MissingSemantics);
  return r.error().payload();
}

// A graph with the given KV layers (HF-style names) plus extra inputs and outputs.
gc::GraphInterface kv_graph(std::vector<int> layers, std::vector<gc::GraphPort> extra_in = {},
                            std::vector<gc::GraphPort> extra_out = {}) {
  // Inputs hold input_ids, then each layer's past key and value. Outputs hold each layer's present
  // key and value, then logits, then the extras. Refusals indexes into this order: for layers {0,
  // 2}, outputs index 3 is present.2.value, and for layer {0}, inputs index 2 is
  // past_key_values.0.value.
  gc::GraphInterface g;
  g.inputs.push_back(port("input_ids", "int64"));
  for (int i : layers) {
    g.inputs.push_back(port("past_key_values." + std::to_string(i) + ".key"));
    g.inputs.push_back(port("past_key_values." + std::to_string(i) + ".value"));
    g.outputs.push_back(port("present." + std::to_string(i) + ".key"));
    g.outputs.push_back(port("present." + std::to_string(i) + ".value"));
  }
  g.outputs.push_back(port("logits", "float32"));
  for (auto& p : extra_in) g.inputs.push_back(std::move(p));
  for (auto& p : extra_out) g.outputs.push_back(std::move(p));
  return g;
}

// Only the past value pattern varies, so a case can give it a prefix unlike the key pattern's.
gc::ImportResult<gc::KvStatePorts> discover(const gc::GraphInterface& g, std::string past_value = "past_key_values.%d.value") {
  return gc::discover_kv_state_ports(g, "past_key_values.%d.key", past_value, "present.%d.key", "present.%d.value");
}

}  // namespace

// A pattern splits around its single %d into prefix and suffix, and "%d" alone leaves both empty.
// shared_state_prefix returns the prefix when key and value patterns agree on it and refuses
// otherwise.
TEST(GenAiPatterns, Parsing) {
  auto p = gc::parse_indexed_tensor_pattern("past_key_values.%d.key");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prefix, "past_key_values.");
  EXPECT_EQ(p->suffix, ".key");
  auto bare = gc::parse_indexed_tensor_pattern("%d");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->prefix + bare->suffix, "");
  EXPECT_EQ(detail(gc::parse_indexed_tensor_pattern("past")), "indexed tensor pattern 'past' must contain %d");
  EXPECT_EQ(detail(gc::parse_indexed_tensor_pattern("past.%d.%d")),
            "indexed tensor pattern 'past.%d.%d' must contain exactly one %d");
  EXPECT_EQ(detail(gc::shared_state_prefix("past_key_values.%d.key", "past_values.%d")),
            "key/value patterns 'past_key_values.%d.key' and 'past_values.%d' must share the same state prefix");
  EXPECT_EQ(gc::shared_state_prefix("past_key_values.%d.key", "past_key_values.%d.value").value(), "past_key_values.");
}

// Indices are read as unsigned decimal, accepting a leading '+' and leading zeros ("+2" gives 2,
// "07" gives 7). A name outside the pattern, like the .value port, is skipped. Matches come back
// in ascending index order.
TEST(GenAiPatterns, Matching) {
  const char* pat = "past_key_values.%d.key";
  auto m = gc::match_indexed_tensors(ports({"past_key_values.0.key", "past_key_values.1.key", "past_key_values.1.value",
                                            "past_key_values.+2.key", "past_key_values.07.key"}),
                                     pat);
  ASSERT_TRUE(m) << detail(m);
  std::vector<std::uint64_t> idx;
  for (auto& [i, _] : *m) idx.push_back(i);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{0, 1, 2, 7}));

  // An empty index, letters, a minus sign, a bare '+', and a number one above UINT64_MAX each fit
  // the prefix and suffix but are refused as non-numeric.
  for (const char* bad : {"past_key_values..key", "past_key_values.x.key", "past_key_values.-1.key",
                          "past_key_values.+.key", "past_key_values.18446744073709551616.key"})
    EXPECT_EQ(detail(gc::match_indexed_tensors(ports({bad}), pat)),
              std::string("ONNX tensor '") + bad + "' matches pattern 'past_key_values.%d.key' but has a non-numeric index");
  // "1" and "01" both read as index 1, so the second is refused as a duplicate.
  EXPECT_EQ(detail(gc::match_indexed_tensors(ports({"past_key_values.1.key", "past_key_values.01.key"}), pat)),
            "ONNX graph has duplicate tensors for pattern 'past_key_values.%d.key' index 1");
}

// A combined pattern gives one name per layer. Otherwise each layer gets its key name, then its
// value name, with the default patterns standing in for an absent key or value pattern. Every %d
// is replaced, so "v%d_%d" yields "v0_0". A zero or absent layer count gives no list at all.
TEST(GenAiPatterns, Expansion) {
  using O = std::optional<std::string>;
  auto expand = [](O combined, O key, O value, std::optional<std::uint64_t> n) {
    return gc::expand_indexed_tensor_names(combined, key, value, "past_key_values.%d.key", "past_key_values.%d.value", n);
  };
  EXPECT_EQ(expand("past.%d", {}, {}, 3).value(), (Names{"past.0", "past.1", "past.2"}));
  EXPECT_EQ(expand({}, {}, "v%d_%d", 1).value(), (Names{"past_key_values.0.key", "v0_0"}));
  EXPECT_EQ(expand({}, {}, {}, 2).value(),
            (Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_FALSE(expand({}, {}, {}, 0).value());
  EXPECT_FALSE(expand({}, {}, {}, std::nullopt).value());
  // A pattern without %d names every layer alike; a huge layer count is refused before allocating.
  EXPECT_EQ(detail(expand({}, "past_key", {}, 2)),
            "indexed tensor pattern 'past_key' gives the name 'past_key' to more than one tensor; write exactly one %d "
            "in each key/value name pattern");
  EXPECT_EQ(detail(expand({}, "kv.%d", "kv.%d", 1)),
            "indexed tensor pattern 'kv.%d' gives the name 'kv.0' to more than one tensor; write exactly one %d in each "
            "key/value name pattern");
  EXPECT_EQ(detail(expand({}, {}, {}, UINT64_MAX)),
            "model.decoder.num_hidden_layers is 18446744073709551615, more than the 65536 layers a decoder may declare");
  // The limit itself is accepted: kMaxHiddenLayers layers expand to one key and one value name
  // each.
  EXPECT_EQ(expand({}, {}, {}, gc::kMaxHiddenLayers).value()->size(), 2 * gc::kMaxHiddenLayers);
}

// Layers 0 and 2 are accepted without layer 1, so indices need not be contiguous. The conv_state
// ports sit under the past and present prefixes without matching the layered patterns, and they
// pair by the suffix left after the prefix. Their -1 and unknown last dimensions count as the same
// shape.
TEST(GenAiDiscovery, SparseLayersAndFixedState) {
  auto g = kv_graph({0, 2}, {port("past_key_values.conv_state", "float32", {1, 16, -1})},
                    {port("present.conv_state", "float32", {1, 16, std::nullopt})});
  auto r = discover(g);
  ASSERT_TRUE(r) << detail(r);
  EXPECT_EQ(r->kv_inputs,
            (Names{"past_key_values.0.key", "past_key_values.0.value", "past_key_values.2.key", "past_key_values.2.value"}));
  EXPECT_EQ(r->kv_outputs, (Names{"present.0.key", "present.0.value", "present.2.key", "present.2.value"}));
  ASSERT_EQ(r->state_pairs.size(), 1u);
  EXPECT_EQ(r->state_pairs[0].input, "past_key_values.conv_state");
  EXPECT_EQ(r->state_pairs[0].output, "present.conv_state");
  // The cache dtype follows the KV ports, not the float32 state pair.
  EXPECT_EQ(r->kv_dtype, "float16");
}

TEST(GenAiDiscovery, Refusals) {
  struct Case {
    const char* name;
    gc::GraphInterface graph;
    std::string past_value;
    std::string detail;
  };
  auto missing_value_out = kv_graph({0, 2});
  missing_value_out.outputs.erase(missing_value_out.outputs.begin() + 3);  // present.2.value
  auto mixed = kv_graph({0});
  // Outputs index 0 is present.0.key, so only the key pair disagrees.
  mixed.outputs[0].dtype = "float32";
  auto canonical = kv_graph({0, 1});
  // Every layer-1 port becomes float32, so each input/output pair agrees, but layer 1 differs from
  // layer 0's float16 canonical dtype.
  for (auto* list : {&canonical.inputs, &canonical.outputs})
    for (auto& p : *list)
      if (p.name.find(".1.") != std::string::npos) p.dtype = "float32";
  const std::string kv = "past_key_values.%d.value";
  // "unpaired fixed state" adds a state input with no output. "empty suffix" names a port exactly
  // the prefix, leaving nothing to pair on.
  std::vector<Case> cases = {
      {"layer missing", missing_value_out, kv, "actual sparse key/value graph ports do not have identical layer indices"},
      {"no ports", kv_graph({}), kv, "at least one actual decoder key/value graph-port pair"},
      {"key in/out dtype", mixed, kv,
       "key cache input/output dtype agreement: 'past_key_values.0.key' is float16, but 'present.0.key' is float32"},
      {"canonical dtype", canonical, kv,
       "all decoder key/value cache tensors must use one dtype: canonical dtype is float16, but "
       "'past_key_values.1.key' is float32"},
      {"unpaired fixed state", kv_graph({0}, {port("past_key_values.conv_state")}), kv,
       "fixed-state input/output suffixes do not pair exactly (inputs: [\"conv_state\"], outputs: [])"},
      {"fixed-state shapes",
       kv_graph({0}, {port("past_key_values.s", "float16", {1, 16, std::nullopt})}, {port("present.s", "float16", {1, 16, 4})}),
       kv, "fixed-state pair 'past_key_values.s'/'present.s' has different ONNX shapes"},
      {"empty suffix", kv_graph({0}, {port("past_key_values.")}), kv,
       "fixed-state inputs contains an empty suffix for 'past_key_values.'"},
      {"prefixes differ after the ports were found",
       [] {
         // Renaming past_key_values.0.value to fit "past_values.%d" lets the ports be found, so
         // the prefix mismatch is the refusal reached.
         auto g = kv_graph({0});
         g.inputs[2].name = "past_values.0";
         return g;
       }(),
       "past_values.%d", "key/value patterns 'past_key_values.%d.key' and 'past_values.%d' must share the same state prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(discover(c.graph, c.past_value)), c.detail) << c.name;
}

// A pattern that is absent or only whitespace is refused, with the config field's name as payload.
// Any other pattern is returned as written, surrounding spaces included.
TEST(GenAiDiscovery, RequiredPatterns) {
  EXPECT_EQ(detail(gc::require_kv_name_pattern(std::string(" \t "), "model.decoder.outputs.present_value_names")),
            "model.decoder.outputs.present_value_names");
  EXPECT_EQ(detail(gc::require_kv_name_pattern(std::nullopt, "model.decoder.inputs.past_key_names")),
            "model.decoder.inputs.past_key_names");
  EXPECT_EQ(gc::require_kv_name_pattern(std::string(" k.%d "), "x").value(), " k.%d ");
}
