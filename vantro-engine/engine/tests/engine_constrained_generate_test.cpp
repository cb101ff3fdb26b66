// Constrained generation through the engine: a fixture model whose logits favour bytes that break
// every constraint still produces accepted text, and its greedy ids are the masked argmax that an
// independent matcher (token-by-token validation, not the mask) gives for the same logits.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lattix_bridge/bridge.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/value.hpp"
#include "vantro/engine/engine.hpp"
#include "must.hpp"

using vantro::test::must;

using namespace vantro::engine;
using Kind = decode::GenerateConstraint::Kind;

namespace {

namespace fs = std::filesystem;
namespace doc = vantro::document;

const fs::path kModel = fs::path(VANTRO_FIXTURES_DIR) / "constrained";
constexpr TokenId kEos = 258;
constexpr std::size_t kVocab = 259;
constexpr TokenId kPrompt = '\n';

// W of the fixture: row r is the logits row after token r.
std::vector<float> fixture_logits() {
  std::ifstream f(kModel / "logits.f32", std::ios::binary);
  std::vector<float> w(kVocab * kVocab);
  f.read(reinterpret_cast<char*>(w.data()), static_cast<std::streamsize>(w.size() * sizeof(float)));
  EXPECT_TRUE(f) << "cannot read " << (kModel / "logits.f32");
  return w;
}

// Builds the quadrel grammar for a constraint kind: the JSON schema text is parsed into a document
// first, regex text is used as is, and every other kind is read as Lark text.
quadrel::TopLevelGrammar grammar(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::JsonSchema: {
      auto v = doc::parse_json(text);
      EXPECT_TRUE(v);
      return quadrel::top_level_from_json_schema(std::move(*v));
    }
    case Kind::Regex: return quadrel::top_level_from_regex(text);
    default: return quadrel::top_level_from_lark(text);
  }
}

// Greedy decoding of the fixture's logits where a token is allowed exactly when the matcher
// validates it as the next token; stops on end-of-sequence (not included) or after `limit` tokens.
std::vector<TokenId> masked_greedy(Kind kind, const std::string& text, std::size_t limit) {
  // Each stage is built from the one before it and takes it by move: tokenizer file, bridge
  // tokenizer, trie environment sized to the 259-id vocabulary, parser context, then the matcher
  // for the grammar.
  const auto w = fixture_logits();
  auto tokenizer = lexmint::reader::read_tokenizer_file(kModel / "tokenizer.json");
  EXPECT_TRUE(tokenizer);
  auto bridge = lattix_bridge::BridgeTokenizer::from_tokenizer(std::move(*tokenizer));
  EXPECT_TRUE(bridge) << bridge.error().display();
  auto env = lattix_bridge::BridgeTokenizer::into_trie_env(std::move(*bridge), kVocab);
  EXPECT_TRUE(env) << env.error().display();
  auto ctx = quadrel::ParserContext::create(*env, {});
  EXPECT_TRUE(ctx);
  quadrel::Matcher matcher(quadrel::TokenParser::from_grammar_with_context(**ctx, grammar(kind, text)));
  EXPECT_FALSE(matcher.is_error()) << matcher.error_text();
  std::vector<TokenId> ids;
  TokenId last = kPrompt;
  // One step per emitted token: scan the whole vocabulary, keep the highest-logit token the
  // matcher allows, then consume it so the next scan continues from the new matcher state.
  while (ids.size() < limit) {
    TokenId best = 0;
    float best_logit = -std::numeric_limits<float>::infinity();
    for (TokenId t = 0; t < kVocab; ++t) {
      const TokenId one[] = {t};
      // The result is the count of accepted tokens in the one-token span, so a token is allowed
      // only when that count is exactly 1.
      auto valid = matcher.validate_tokens(one);
      // A matcher that finished its grammar validates nothing more; it then ends on EOS.
      const bool ends = t == kEos && matcher.is_stopped() && matcher.is_accepting().value_or(false);
      if (!ends && (!valid || *valid != 1)) continue;
      // The row is the one after the last token; after the prompt token '\n' (10), for example,
      // the row starts at index 10 * 259 = 2590.
      if (w[last * kVocab + t] > best_logit) {
        best_logit = w[last * kVocab + t];
        best = t;
      }
    }
    // best_logit stays at minus infinity only when no token was allowed, and the loop then stops.
    // EOS ends the loop without being pushed, which matches the engine's ids once their trailing
    // EOS is stripped.
    EXPECT_TRUE(std::isfinite(best_logit)) << "no valid token after " << ids.size() << " tokens";
    if (!std::isfinite(best_logit) || best == kEos) break;
    const TokenId one[] = {best};
    EXPECT_TRUE(matcher.consume_tokens(one));
    ids.push_back(best);
    last = best;
  }
  return ids;
}

std::string bytes_of(const std::vector<TokenId>& ids) {
  std::string s;
  // Maps ids back to their text: 256 is the two bytes {", 257 is the two bytes ":, and any other
  // id is its own byte, so {256, 'a', 257} reads {"a":. Callers strip a trailing EOS first.
  for (TokenId t : ids) s += t == 256 ? std::string("{\"") : t == 257 ? std::string("\":") : std::string(1, char(t));
  return s;
}

// An object with exactly three required keys and no others: name is one of two strings, age is an
// integer, ok is a boolean.
const std::string kSchema =
    R"({"type":"object","properties":{"name":{"enum":["ann","bob"]},"age":{"type":"integer"},)"
    R"("ok":{"type":"boolean"}},"required":["name","age","ok"],"additionalProperties":false})";

// The text is one object with exactly the schema's keys, each of its type.
::testing::AssertionResult schema_valid(const std::string& text) {
  auto parsed = doc::parse_json(text);
  if (!parsed) return ::testing::AssertionFailure() << "not JSON: " << text;
  const doc::JsonValue v = doc::to_value_tree(*parsed);
  // Counting the keys refuses extra keys, and the per-key checks below refuse missing keys or keys
  // of the wrong type.
  if (v.kind() != doc::JsonValue::Kind::Object || v.as_object().size() != 3)
    return ::testing::AssertionFailure() << "not an object of three keys: " << text;
  const auto* name = v.find("name");
  const auto* age = v.find("age");
  const auto* ok = v.find("ok");
  if (!name || name->kind() != doc::JsonValue::Kind::String || (name->as_string() != "ann" && name->as_string() != "bob"))
    return ::testing::AssertionFailure() << "bad name: " << text;
  // Both integer kinds count as an integer; a number held as a float fails.
  if (!age || (age->kind() != doc::JsonValue::Kind::U64 && age->kind() != doc::JsonValue::Kind::I64))
    return ::testing::AssertionFailure() << "bad age: " << text;
  if (!ok || ok->kind() != doc::JsonValue::Kind::Bool) return ::testing::AssertionFailure() << "bad ok: " << text;
  return ::testing::AssertionSuccess();
}

Engine load_fixture() {
  return must(Engine::load(kModel, EngineConfig{}));
}

// A single '\n' prompt token and a budget of 64, the same limit the independent masked_greedy is
// given.
GenerateRequest request(Kind kind, std::string text) {
  GenerateRequest r;
  r.prompt = PromptTokens{{kPrompt}};
  r.options.max_new_tokens = 64;
  r.options.constraint = decode::GenerateConstraint{kind, std::move(text)};
  return r;
}

struct KindCase {
  const char* name;
  Kind kind;
  std::string text;
  // Judges the generated text on its own.
  std::function<::testing::AssertionResult(const std::string&)> accepts;
};

std::vector<KindCase> kind_cases() {
  // Each judge captures its compiled regex and the pattern, which is used only in the failure
  // message; regex_match demands that the whole text match.
  auto matches = [](const char* pattern) {
    return [re = std::regex(pattern), pattern](const std::string& text) -> ::testing::AssertionResult {
      if (std::regex_match(text, re)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << text << " does not match " << pattern;
    };
  };
  return {
      {"json schema", Kind::JsonSchema, kSchema, schema_valid},
      {"regex", Kind::Regex, "[a-c]{2}-[0-9]{3}", matches("[a-c]{2}-[0-9]{3}")},
      {"lark", Kind::Lark, "start: \"(\" NUM (\",\" NUM)? \")\"\nNUM: /[0-9]+/", matches("\\([0-9]+(,[0-9]+)?\\)")},
  };
}

// Without a constraint the fixture's first eight tokens satisfy none of the three judges, so the
// next test can pass only through the mask.
TEST(ConstrainedGenerate, FixtureModelBreaksEveryConstraintUnmasked) {
  Engine engine = load_fixture();
  GenerateRequest r;
  r.prompt = PromptTokens{{kPrompt}};
  r.options.max_new_tokens = 8;
  auto plain = engine.generate(r);
  ASSERT_TRUE(plain) << plain.error().to_string();
  for (const auto& c : kind_cases()) EXPECT_FALSE(c.accepts(plain->text)) << c.name << ": " << plain->text;
}

TEST(ConstrainedGenerate, GreedyOutputIsAcceptedAndIsTheMaskedArgmax) {
  Engine engine = load_fixture();
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    auto out = engine.generate(request(c.kind, c.text));
    ASSERT_TRUE(out) << out.error().to_string();
    // Each constrained run must end on EOS, not on the budget; EOS is then stripped so the ids
    // line up with bytes_of and with masked_greedy.
    EXPECT_EQ(out->finish_reason.kind, FinishReason::Kind::EosToken);
    std::vector<TokenId> ids = out->token_ids;
    if (!ids.empty() && ids.back() == kEos) ids.pop_back();
    EXPECT_TRUE(c.accepts(out->text));
    // The ids decode to the engine's text byte for byte, and they equal the independent matcher's
    // greedy choice at every step.
    EXPECT_EQ(bytes_of(ids), out->text);
    EXPECT_EQ(ids, masked_greedy(c.kind, c.text, 64)) << out->text;
  }
}

// A plain JSON constraint cut off by the token budget fails unless the text so far is already one
// complete value. After these prompt tokens the fixture's masked greedy writes `null` and `-2` a
// byte at a time, then ends on end-of-sequence.
TEST(ConstrainedGenerate, PlainJsonCutByTheBudgetFailsUnlessComplete) {
  Engine engine = load_fixture();
  const auto request = [](TokenId prompt, std::uint64_t budget) {
    // This lambda shadows the file-scope request, so the call is qualified to reach that one.
    auto r = ::request(Kind::Json, "");
    r.prompt = PromptTokens{{prompt}};
    r.options.max_new_tokens = budget;
    return r;
  };
  for (const auto& [prompt, value] : {std::pair<TokenId, std::string>{3, "null"}, {6, "-2"}}) {
    SCOPED_TRACE(value);
    const auto full = engine.generate(request(prompt, 64));
    ASSERT_TRUE(full) << full.error().to_string();
    ASSERT_EQ(full->text, value);
    std::vector<TokenId> ids = full->token_ids;
    if (!ids.empty() && ids.back() == kEos) ids.pop_back();
    // Each budget cuts the full run; for -2, budget 1 leaves "-", which is not JSON and must fail,
    // while budget 2 leaves "-2" and must succeed. For null, budgets 1 to 3 fail and budget 4
    // succeeds.
    for (std::size_t budget = 1; budget <= ids.size(); ++budget) {
      SCOPED_TRACE(budget);
      const auto out = engine.generate(request(prompt, budget));
      const std::vector<TokenId> prefix(ids.begin(), ids.begin() + budget);
      if (doc::parse_json(bytes_of(prefix))) {
        ASSERT_TRUE(out) << out.error().to_string();
        // The cut run stops on the budget before any EOS, so its ids are exactly the prefix.
        EXPECT_EQ(out->token_ids, prefix);
        continue;
      }
      ASSERT_FALSE(out) << out->text;
      EXPECT_EQ(out.error().to_string(),
                "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context");
      // Beyond the message, the error carries a DecodeError cause whose kind is JsonIncomplete.
      ASSERT_TRUE(out.error().holds<decode::DecodeError>());
      EXPECT_EQ(out.error().cause<decode::DecodeError>()->kind, decode::DecodeError::Kind::JsonIncomplete);
    }
  }
}

// Non-greedy sampling at temperature 1 must still satisfy the schema, and a second run with the
// same seed must repeat the same ids, for each of the seeds 1, 7 and 12345.
TEST(ConstrainedGenerate, SeededSamplingStaysValidAndRepeats) {
  Engine engine = load_fixture();
  for (std::uint64_t seed : {1u, 7u, 12345u}) {
    auto r = request(Kind::JsonSchema, kSchema);
    r.options.greedy = false;
    r.options.temperature = 1.0f;
    r.options.seed = seed;
    auto first = engine.generate(r);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(schema_valid(first->text)) << "seed " << seed;
    auto again = engine.generate(r);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->token_ids, first->token_ids) << "seed " << seed;
  }
}

TEST(ConstrainedGenerate, BadGrammarsAreRefusedNamingTheConstraint) {
  Engine engine = load_fixture();
  const struct {
    Kind kind;
    const char* text;
    const char* prefix;
    const char* detail;  // the grammar compiler's reason, somewhere in the message
  } cases[] = {
      {Kind::JsonSchema, "{\"type\": ", "cannot use the JSON schema constraint: ", ""},
      {Kind::Regex, "(ab", "cannot use the regex constraint: ", ""},
      {Kind::Lark, "start: missing_rule", "cannot use the Lark grammar constraint: ", "missing_rule"},
  };
  // Every message begins with the constraint's own prefix followed by the bridge's initialization
  // text. An empty detail is found at position 0, so only the Lark case checks a specific reason.
  for (const auto& c : cases) {
    auto out = engine.generate(request(c.kind, c.text));
    ASSERT_FALSE(out) << c.text;
    const std::string m = out.error().to_string();
    EXPECT_TRUE(m.starts_with(std::string(c.prefix) + "failed to initialize quadrel with Brightfold tokenizer (")) << m;
    EXPECT_NE(m.find("decoded-token fallback; caused by: "), std::string::npos) << m;
    EXPECT_NE(m.find(c.detail), std::string::npos) << m;
  }
}

// A workflow package that ships no tokenizer: the constraint is refused before any decoding.
TEST(ConstrainedGenerate, ATokenizerlessEngineRefusesConstraints) {
  const fs::path source = fs::path(VANTRO_FIXTURES_DIR) / "workflow-package";
  const fs::path dir = fs::temp_directory_path() / "vantro-constrained-no-tokenizer";
  // Clears a directory left over from an earlier run, since fs::copy without an overwrite option
  // fails on files that already exist.
  fs::remove_all(dir);
  fs::copy(source, dir, fs::copy_options::recursive);
  fs::remove(dir / "tokenizer.json");
  std::ifstream in(dir / "inference_metadata.json");
  std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The metadata must declare an artifacts array; it is rewritten to an empty array as well as the
  // tokenizer file being deleted. The pattern ends at the first ], so it matches an array with no
  // nested brackets.
  const std::regex declared(R"re("artifacts":\s*\[[^\]]*\])re");
  ASSERT_TRUE(std::regex_search(meta, declared));
  std::ofstream(dir / "inference_metadata.json") << std::regex_replace(meta, declared, R"("artifacts": [])");
  auto engine = Engine::load(dir, EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  // All four kinds, plain JSON included, meet the same refusal; the schema kind gets the real
  // schema and the others the text "a".
  for (Kind kind : {Kind::Json, Kind::JsonSchema, Kind::Regex, Kind::Lark}) {
    auto out = engine->generate(request(kind, kind == Kind::JsonSchema ? kSchema : "a"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "constrained decoding requires a tokenizer");
  }
  fs::remove_all(dir);
}

// With its tokenizer, the same package still cannot be constrained: its loop samples in the graph.
TEST(ConstrainedGenerate, AWorkflowLoopRefusesConstraints) {
  // The unmodified package still has its tokenizer, so the refusal here comes from its generation
  // loop and not from the tokenizer check.
  auto engine = Engine::load(fs::path(VANTRO_FIXTURES_DIR) / "workflow-package", EngineConfig{});
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto out = engine->generate(request(Kind::Regex, "a+"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "constrained decoding needs the engine's own sampling, and this package's generation loop samples inside "
            "its workflow; drop the constraint or load a single-decoder model");
}

}  // namespace
