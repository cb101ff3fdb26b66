// Speculative packages loaded and run through the public engine interface (tests/fixtures/
// speculative_packages.py): a candidate-tree package and a DFlash package, each driven by plain
// text or token-id requests. Greedy speculation gives exactly ONNX Runtime's plain greedy decoding
// of the target; budgets, end-of-sequence inside an accepted block, seeded sampling and streaming.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "test_files.hpp"
#include "vantro/document/json.hpp"
#include "vantro/engine/engine.hpp"

namespace vantro::engine {
namespace {

using test_files::read_file;

namespace fs = std::filesystem;

std::vector<TokenId> ids_of(const document::JsonValue& v) {
  std::vector<TokenId> ids;
  for (const auto& id : v.as_array()) ids.push_back(static_cast<TokenId>(id.as_u64()));
  return ids;
}

// What the fixture script computed with onnxruntime for one package.
struct Expected {
  std::map<std::string, std::vector<TokenId>> prompts;
  std::map<std::string, std::vector<TokenId>> greedy;
  std::uint64_t max_new_tokens = 0;
  std::string eos_prompt;
  TokenId eos = 0;
  std::vector<TokenId> eos_ids;  // greedy ids up to and including the first end-of-sequence token
};

Expected expected(const std::string& key) {
  // The parsed value borrows from the text, so the text outlives it.
  const auto text = read_file(fs::path(VANTRO_FIXTURES_DIR) / "speculative-packages-expected.json");
  auto parsed = document::parse_json(text);
  if (!parsed) throw std::runtime_error("speculative-packages-expected.json does not parse");
  const auto tree = document::to_value_tree(*parsed);
  // The object for one package, "ctree" or "dflash", from which each field below is read by name.
  const auto& entry = *tree.find(key);
  Expected e;
  // Each name is copied into a std::string map key; every prompt name needs a matching "greedy"
  // entry, because the tests look it up with at().
  for (const auto& [name, ids] : entry.find("prompts")->as_object()) e.prompts[std::string(name)] = ids_of(ids);
  for (const auto& [name, ids] : entry.find("greedy")->as_object()) e.greedy[std::string(name)] = ids_of(ids);
  e.max_new_tokens = entry.find("max_new_tokens")->as_u64();
  const auto& eos = *entry.find("eos");
  e.eos_prompt = eos.find("prompt")->as_string();
  e.eos = static_cast<TokenId>(eos.find("id")->as_u64());
  // The reference ids run up to and including the first end-of-sequence token, so a stop case
  // expects exactly this vector.
  e.eos_ids = ids_of(*eos.find("ids"));
  return e;
}

// name labels SCOPED_TRACE output, dir is the package directory under VANTRO_FIXTURES_DIR, and key
// selects that package's entry in the expected-results JSON.
struct Package {
  const char* name;
  const char* dir;
  const char* key;
};

// Every test loops over both packages, so each check runs once for the candidate-tree package and
// once for the DFlash package.
const Package kPackages[] = {
    {"candidate tree", "ctree-package", "ctree"},
    {"DFlash", "dflash-package", "dflash"},
};

// Loads with a default EngineConfig; a load failure becomes an exception carrying the chained
// error text, which fails the calling test.
Engine load(const Package& p) {
  auto engine = Engine::load(fs::path(VANTRO_FIXTURES_DIR) / p.dir, EngineConfig{});
  if (!engine) throw std::runtime_error(engine.error().chained());
  return std::move(*engine);
}

GenerateOptions greedy(std::uint64_t max_new_tokens) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = true;
  return o;
}

// The sampling is unwarped (temperature 1.0, no top-k), which both packages accept; the refusal
// test adds top_k on top of this to get a warped request.
GenerateOptions sampled(std::uint64_t max_new_tokens, std::uint64_t seed) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = false;
  o.temperature = 1.0f;
  o.seed = seed;
  return o;
}

// Builds a request from token ids, so these tests skip tokenization except where a text prompt is
// tested.
GenerateRequest ids_request(std::vector<TokenId> prompt, GenerateOptions options) {
  GenerateRequest r;
  r.prompt = PromptTokens{std::move(prompt)};
  r.options = std::move(options);
  return r;
}

// Renders ids as space-separated "t<id>" words, e.g. {5, 12} gives "t5 t12"; the tests expect the
// engine's decoded text in this form and use it as a text prompt.
std::string words(const std::vector<TokenId>& ids) {
  std::string out;
  for (const auto id : ids) out += (out.empty() ? "t" : " t") + std::to_string(id);
  return out;
}

TEST(SpeculativePackageEngine, GreedySpeculationEqualsPlainGreedyDecodingOfTheTarget) {
  for (const auto& p : kPackages) {
    SCOPED_TRACE(p.name);
    auto engine = load(p);
    const auto e = expected(p.key);
    struct Case {
      std::string name;
      std::vector<TokenId> prompt;
      GenerateOptions options;
      std::vector<TokenId> ids;
      FinishReason::Kind finish;
    };
    std::vector<Case> cases;
    for (const auto& [name, prompt] : e.prompts) {
      // Each fixture prompt, run with the fixture's full budget, must reproduce the onnxruntime
      // greedy ids and finish on the budget.
      cases.push_back({name, prompt, greedy(e.max_new_tokens), e.greedy.at(name), FinishReason::Kind::MaxTokens});
    }
    // One token of budget: the target's token alone, no accepted proposal and no bonus.
    cases.push_back({"one token", e.prompts.at("short"), greedy(1), {e.greedy.at("short").front()},
                     FinishReason::Kind::MaxTokens});
    // A budget that ends inside a cycle cuts the cycle there.
    cases.push_back({"budget inside a cycle", e.prompts.at("short"), greedy(3),
                     std::vector<TokenId>(e.greedy.at("short").begin(), e.greedy.at("short").begin() + 3),
                     FinishReason::Kind::MaxTokens});
    // Same budget, but with the fixture's end-of-sequence id set as a stop token; generation must
    // end right after that token's first appearance, with EosToken as the finish reason.
    auto stop = greedy(e.max_new_tokens);
    stop.eos_token_ids = {e.eos};
    cases.push_back({"end of sequence inside an accepted block", e.prompts.at(e.eos_prompt), stop, e.eos_ids,
                     FinishReason::Kind::EosToken});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto result = engine.generate(ids_request(c.prompt, c.options));
      ASSERT_TRUE(result) << result.error().chained();
      EXPECT_EQ(result->token_ids, c.ids);
      EXPECT_EQ(result->finish_reason, FinishReason{c.finish});
      // The text must be the words() form of exactly the expected ids, so no token is dropped or
      // repeated in detokenization.
      EXPECT_EQ(result->text, words(c.ids));
    }
  }
}

// Feeds words(prompt) as plain text; the blocking run can only give the fixture ids if tokenizing
// that text gives back the same prompt ids.
TEST(SpeculativePackageEngine, TextPromptsAndStreamsGiveTheBlockingIds) {
  for (const auto& p : kPackages) {
    SCOPED_TRACE(p.name);
    auto engine = load(p);
    const auto e = expected(p.key);
    const auto& prompt = e.prompts.at("long");
    GenerateRequest text;
    text.prompt = PromptText{words(prompt)};
    text.options = greedy(e.max_new_tokens);
    auto blocking = engine.generate(std::move(text));
    ASSERT_TRUE(blocking) << blocking.error().chained();
    EXPECT_EQ(blocking->token_ids, e.greedy.at("long"));

    // Both a greedy request and a seed-7 sampled request are checked; the stream must match the
    // blocking reference for the same options.
    for (const auto& options : {greedy(e.max_new_tokens), sampled(e.max_new_tokens, 7)}) {
      SCOPED_TRACE(options.greedy ? "greedy" : "sampled");
      const auto reference = engine.generate(ids_request(prompt, options));
      ASSERT_TRUE(reference) << reference.error().chained();
      std::vector<TokenId> streamed;
      std::string pieces;
      std::vector<std::optional<FinishReason>> finishes;
      // The callback records each event's id, text piece and finish reason; returning an empty
      // expected lets the stream go on.
      auto result = engine.generate_stream(ids_request(prompt, options),
                                           [&](const StreamEvent& event) -> std::expected<void, EngineError> {
                                             streamed.push_back(event.token_id);
                                             pieces += event.text;
                                             finishes.push_back(event.finish_reason);
                                             return {};
                                           });
      ASSERT_TRUE(result) << result.error().chained();
      EXPECT_EQ(result->token_ids, reference->token_ids);
      EXPECT_EQ(streamed, reference->token_ids);
      EXPECT_EQ(pieces, reference->text);
      // Only the last event may carry a finish reason, and it must equal the blocking result's;
      // every earlier event has none.
      ASSERT_FALSE(finishes.empty());
      EXPECT_EQ(finishes.back(), std::optional<FinishReason>(result->finish_reason));
      for (std::size_t i = 0; i + 1 < finishes.size(); ++i) EXPECT_FALSE(finishes[i]) << i;
    }
  }
}

TEST(SpeculativePackageEngine, SeededSamplingIsReproducible) {
  for (const auto& p : kPackages) {
    SCOPED_TRACE(p.name);
    auto engine = load(p);
    const auto e = expected(p.key);
    const auto& prompt = e.prompts.at("short");
    std::set<std::vector<TokenId>> distinct;
    // Each seed is run twice on the same engine; the two runs must match, which also shows that
    // one request leaves no sampling state behind for the next.
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
      const auto a = engine.generate(ids_request(prompt, sampled(12, seed)));
      ASSERT_TRUE(a) << a.error().chained();
      const auto b = engine.generate(ids_request(prompt, sampled(12, seed)));
      ASSERT_TRUE(b) << b.error().chained();
      EXPECT_EQ(a->token_ids, b->token_ids) << "seed " << seed;
      // With a budget of 12, every run is expected to yield exactly 12 ids.
      EXPECT_EQ(a->token_ids.size(), 12u);
      distinct.insert(a->token_ids);
    }
    // The seed reaches the draws: different seeds do not all give one run.
    EXPECT_GT(distinct.size(), 1u);
  }
}

// Sampling that would need proposer-side transforms is refused before anything runs; the engine
// serves the next request as before.
TEST(SpeculativePackageEngine, WarpedSamplingIsRefusedAndTheEngineGoesOn) {
  // Expected refusal text for each package, picked by directory name and matched as a substring of
  // the chained error.
  const std::pair<const char*, std::string> refusals[] = {
      {"ctree-package",
       "candidate-tree sampling currently preserves the exact declared target distribution only; "
       "temperature/logit processors/grammar require matching proposer-side transforms and are refused before "
       "transaction admission"},
      {"dflash-package",
       "DFlash sampling currently supports the exact unwarped target distribution only; processors require matching "
       "proposal-side transforms and are refused before transaction admission"},
  };
  for (const auto& p : kPackages) {
    SCOPED_TRACE(p.name);
    auto engine = load(p);
    const auto e = expected(p.key);
    const auto& prompt = e.prompts.at("short");
    // Seed 3 with a budget of 6 is still unwarped; top_k = 2 is the one change that makes the
    // request warped.
    auto warped = sampled(6, 3);
    warped.top_k = 2;
    const auto refused = engine.generate(ids_request(prompt, warped));
    ASSERT_FALSE(refused);
    std::string want;
    for (const auto& [dir, text] : refusals)
      if (std::string(dir) == p.dir) want = text;
    // A substring match, because the chained error can carry context around the package's own
    // message.
    EXPECT_NE(refused.error().chained().find(want), std::string::npos) << refused.error().chained();
    // A greedy request right after the refusal must still reproduce the fixture ids, so the
    // refused request left the engine unchanged.
    const auto next = engine.generate(ids_request(prompt, greedy(e.max_new_tokens)));
    ASSERT_TRUE(next) << next.error().chained();
    EXPECT_EQ(next->token_ids, e.greedy.at("short"));
  }
}

}  // namespace
}  // namespace vantro::engine
