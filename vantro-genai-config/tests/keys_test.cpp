// The dropped-key walk, pattern matching and the descriptions of dropped keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compatibility/keys.hpp"
#include "vantro/document/json.hpp"
#include "vantro/genai_config/import.hpp"

namespace gc = vantro::genai_config;
using Keys = std::vector<std::string>;

namespace {
// Parses the text and collects its dropped keys. On a parse failure it flags the failure and
// returns the list {"<unparsed>"}, which no case expects, so the caller's comparison also fails
// under the case's name.
Keys dropped(const std::string& text) {
  auto v = vantro::document::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? gc::collect_dropped_genai_config_keys(*v) : Keys{"<unparsed>"};
}
}  // namespace

// Each case lists the keys the walk reports: dot-joined paths with array elements as decimal
// indices, in byte order with repeats removed. Supported keys report nothing however deep their
// values go. An ignored key such as session_options is reported once at the key itself, while an
// unknown object is reported at each of its leaves.
TEST(GenAiKeys, DroppedKeyWalk) {
  struct Case {
    const char* name;
    const char* text;
    Keys expected;
  };
  // In "byte order and repeats", "model.Extra" sorts before "model.extra" because uppercase
  // letters come first. "10" sorts before "2" because segments compare as text, and "extra"
  // written twice appears once. Empty containers and an empty pipeline have no leaves, so the
  // container's own path is reported.
  const Case cases[] = {
      {"only supported keys",
       R"({"model": {"eos_token_id": [1, 2], "vocab_size": {"deep": [1]}, "decoder": {"inputs": {"input_ids": "x"}}},
           "search": {"top_k": 5}})",
       {}},
      {"unknown search key", R"({"search": {"random_seed": 1}})", {"search.random_seed"}},
      {"ignored key with entries", R"({"model": {"decoder": {"session_options": {"a": 1, "b": {"c": 2}}}}})",
       {"model.decoder.session_options"}},
      {"ignored key empty or null", R"({"model": {"decoder": {"session_options": {}, "run_options": null}}})",
       {"model.decoder.run_options", "model.decoder.session_options"}},
      {"kv_cache", R"({"model": {"kv_cache": 3}})", {"model.kv_cache"}},
      {"unknown object reported at its leaves", R"({"model": {"extra": {"a": 1, "b": [1, 2]}}})",
       {"model.extra.a", "model.extra.b.0", "model.extra.b.1"}},
      {"empty containers at unknown keys", R"({"x": [], "y": {}})", {"x", "y"}},
      {"empty decoder object", R"({"model": {"decoder": {}}})", {"model.decoder"}},
      {"empty pipeline", R"({"model": {"decoder": {"pipeline": []}}})", {"model.decoder.pipeline"}},
      {"stage extra key",
       R"({"model": {"decoder": {"pipeline": [{"embeddings": {"filename": "e", "inputs": [], "outputs": [], "run_on_prompt": true}}]}}})",
       {"model.decoder.pipeline.0.embeddings.run_on_prompt"}},
      {"root list form", R"([{"decoder": {"filename": "d"}}])", {"0.decoder.filename"}},
      {"byte order and repeats", R"({"model": {"extra": 1, "Extra": 2, "x": {"10": 1, "2": 1}, "extra": 3}})",
       {"model.Extra", "model.extra", "model.x.10", "model.x.2"}},
      {"hidden width and encoder shape",
       R"({"model": {"decoder": {"hidden_size": 8}, "encoder": {"head_size": 2, "hidden_size": 8, "num_key_value_heads": 1}}})",
       {"model.decoder.hidden_size", "model.encoder.head_size", "model.encoder.hidden_size",
        "model.encoder.num_key_value_heads"}},
      {"scalar root", "3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped(c.text), c.expected) << c.name;
}

// A pattern matches when each dot-separated segment equals the path segment at that position or is
// "*". Comparison is case-sensitive. Extra trailing path segments still match, but a path shorter
// than the pattern does not. In "a..b" the empty middle segment matches an empty one.
TEST(GenAiKeys, PatternMatching) {
  struct Case {
    const char* pattern;
    std::vector<std::string> path;
    bool matches;
  };
  const Case cases[] = {
      {"model.decoder.pipeline.*.*.filename", {"model", "decoder", "pipeline", "0", "s", "filename"}, true},
      {"model.decoder.pipeline.*.*.filename", {"model", "decoder", "pipeline", "0", "s", "filename", "x"}, true},
      {"model.decoder.pipeline.*.*.filename", {"model", "decoder", "pipeline"}, false},
      {"model.type", {"model", "Type"}, false},
      {"a..b", {"a", "", "b"}, true},
      {"*", {"anything"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::genai_key_path_matches(c.pattern, c.path), c.matches) << c.pattern;
}

// A classified key is described with its reason in parentheses. A path below a classified key,
// such as model.kv_cache.x, takes that key's reason. An unclassified key comes back unchanged, and
// classify_genai_config_key returns an empty result for it.
TEST(GenAiKeys, Descriptions) {
  EXPECT_EQ(gc::describe_dropped_genai_config_key("model.decoder.session_options"),
            "model.decoder.session_options (execution provider, device, and session tuning are runtime deployment "
            "policy)");
  EXPECT_EQ(gc::describe_dropped_genai_config_key("model.kv_cache.x"),
            "model.kv_cache.x (KV allocator, paging, and storage mode are runtime deployment policy; graph-visible "
            "state representation is inferred from the graph ABI instead)");
  EXPECT_EQ(gc::describe_dropped_genai_config_key("model.vision.tokens_per_second"),
            "model.vision.tokens_per_second (video temporal sampling rate has no declared field in this contract yet)");
  EXPECT_EQ(gc::describe_dropped_genai_config_key("search.random_seed"), "search.random_seed");
  EXPECT_FALSE(gc::classify_genai_config_key("model.extra"));
  // The walk keeps a key holding a dot as one segment; classification splits it there.
  EXPECT_EQ(dropped(R"({"model": {"decoder.run_options": 1}})"), Keys{"model.decoder.run_options"});
  // So the one-segment key "decoder.run_options" lands on the same classification as the nested
  // run_options key.
  EXPECT_TRUE(gc::classify_genai_config_key("model.decoder.run_options"));
}
