// Grammar constraints behind the decode chain's factory: logits that favour invalid tokens still
// give text the grammar accepts, through the decoded-token environment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "engine/constraint/grammar_constraint.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/document/json.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/engine/decode/chain.hpp"

using namespace vantro;
using namespace vantro::engine;

namespace {

// Printable ASCII bytes, a few longer pieces, and the end-of-sequence token (id 0).
class Vocab final : public decode::TokenTextSource {
 public:
  Vocab() {
    words_.push_back("");
    for (int c = 32; c < 127; ++c) words_.push_back(std::string(1, static_cast<char>(c)));
    for (const char* w : {"{\"", "\":", "\",\"", "true", "false", "null", "12", "345", "\"}", "},", "  ", "\n", "xyz"})
      words_.push_back(w);
  }
  std::size_t vocab_size() const override { return words_.size(); }
  std::optional<std::string> decode_token(TokenId id) const override {
    if (id == 0 || id >= words_.size()) return std::nullopt;
    return words_[id];
  }
  const std::string& word(TokenId id) const { return words_[id]; }

 private:
  std::vector<std::string> words_;
};

// Runs the chain greedily over logits that rank tokens by a fixed scramble, with a large bonus
// for the tokens `hostile` names; returns the generated text.
std::string generate(const decode::GenerateOptions& o, const Vocab& v, std::string_view hostile, bool* finished) {
  decode::ChainInputs inputs;
  inputs.tokens = &v;
  inputs.constraint_factory = constraint::make_constraint_factory(nullptr);
  auto chain = decode::build_logits_processors(o, inputs);
  EXPECT_TRUE(chain) << chain.error().message;
  std::vector<TokenId> generated;
  std::string text;
  *finished = false;
  for (int step = 0; step < 200; ++step) {
    std::vector<float> logits(v.vocab_size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
      logits[i] = static_cast<float>((i * 7919) % 101) / 10.0f;
      const std::string& w = v.word(static_cast<TokenId>(i));
      if (i > 0 && w.find_first_of(hostile) != std::string::npos) logits[i] += 100.0f;
      if (w.find_first_of(" \n") != std::string::npos) logits[i] -= 50.0f;  // a model that writes compact text
    }
    logits[0] = -5.0f;
    decode::SamplingContext ctx{generated, generated, text, static_cast<std::uint64_t>(step)};
    for (const auto& p : *chain) {
      auto applied = p->apply(logits, ctx);
      EXPECT_TRUE(applied) << applied.error().message;
      if (!applied) return text;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
      if (logits[i] > logits[best]) best = i;
    EXPECT_TRUE(std::isfinite(logits[best]));
    if (best == 0) {
      *finished = true;
      break;
    }
    generated.push_back(static_cast<TokenId>(best));
    text += v.word(static_cast<TokenId>(best));
  }
  return text;
}

TEST(EngineConstraint, JsonSchemaHoldsAgainstHostileLogits) {
  const Vocab v;
  decode::GenerateOptions o;
  o.constraint = decode::GenerateConstraint{
      decode::GenerateConstraint::Kind::JsonSchema,
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":3,"maximum":7},"s":{"enum":["ab","xyz"]}},)"
      R"("required":["n","s"],"additionalProperties":false})"};
  o.fallback_eos_token_id = 0;
  bool finished = false;
  const std::string text = generate(o, v, "x}]:9", &finished);
  ASSERT_TRUE(finished) << text;
  auto value = document::parse_json(text);
  ASSERT_TRUE(value) << text;
  const document::JsonValue tree = document::to_value_tree(*value);
  ASSERT_EQ(tree.as_object().size(), 2u) << text;
  const document::JsonValue* n = tree.find("n");
  const document::JsonValue* str = tree.find("s");
  ASSERT_TRUE(n && str) << text;
  ASSERT_EQ(n->kind(), document::JsonValue::Kind::U64) << text;
  EXPECT_GE(n->as_u64(), 3u) << text;
  EXPECT_LE(n->as_u64(), 7u) << text;
  EXPECT_TRUE(str->as_string() == "ab" || str->as_string() == "xyz") << text;
}

TEST(EngineConstraint, RegexAndLarkKinds) {
  const Vocab v;
  const struct {
    decode::GenerateConstraint::Kind kind;
    const char* text;
    const char* hostile;
    const char* expected;
  } cases[] = {
      {decode::GenerateConstraint::Kind::Regex, "ab[0-9]c", "xyz", "ab[0-9]c"},
      {decode::GenerateConstraint::Kind::Lark, "start: \"(\" NUM \")\"\nNUM: /[1-3]/", "()9", "\\([1-3]\\)"},
  };
  for (const auto& c : cases) {
    decode::GenerateOptions o;
    o.constraint = decode::GenerateConstraint{c.kind, c.text};
    o.fallback_eos_token_id = 0;
    bool finished = false;
    const std::string text = generate(o, v, c.hostile, &finished);
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
    EXPECT_TRUE(finished);
  }
}

// A schema document nests up to 127 arrays or objects; one more level is refused.
TEST(EngineConstraint, JsonSchemaNestingLimit) {
  const Vocab v;
  decode::DecodedTokens decoded = decode::build_decoded_tokens(v);
  const struct {
    int depth;
    bool builds;
  } cases[] = {{127, true}, {128, false}};
  for (const auto& c : cases) {
    std::string schema;
    for (int i = 1; i < c.depth; ++i) schema += R"({"items":)";
    schema += "{}" + std::string(static_cast<std::size_t>(c.depth - 1), '}');
    auto r = constraint::create_token_constraint(decode::GrammarKind::JsonSchema, schema, nullptr, decoded, 0);
    ASSERT_EQ(r.has_value(), c.builds) << c.depth << ": " << (r ? std::string() : r.error().message);
    if (!c.builds) EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
  }
}

TEST(EngineConstraint, SetupFailuresNameBothEnvironments) {
  const Vocab v;
  decode::DecodedTokens decoded = decode::build_decoded_tokens(v);
  auto r = constraint::create_token_constraint(decode::GrammarKind::Lark, "start: undefined_rule", nullptr, decoded, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to initialize quadrel with Brightfold tokenizer (the model has no "
                                            "tokenizer) or decoded-token fallback; caused by: "))
      << r.error().message;
  auto bad_eos = constraint::build_fallback_token_env(decoded, 10000);
  ASSERT_FALSE(bad_eos);
  EXPECT_EQ(bad_eos.error().message, fmt::format("EOS token ID 10000 is out of range (vocab_size={})", decoded.size()));
}

// The fixture model's WordLevel tokenizer has no decoder the bridge knows, so the constraint
// comes from the decoded-token fallback; the bridge's reason is kept for the combined message.
TEST(EngineConstraint, BridgeFailureFallsBackToDecodedTokens) {
  auto tok = lexmint::reader::read_tokenizer_file(std::filesystem::path(VANTRO_FIXTURES_DIR) / "tiny-nokv" / "tokenizer.json");
  ASSERT_TRUE(tok);
  const std::vector<std::string> words = {"<eos>", "<unk>", "two", "three", "four", "five", "six", "seven", "eight",
                                          "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen"};
  decode::DecodedTokens decoded;
  for (const auto& w : words) decoded.push_back(w);
  auto c = constraint::create_token_constraint(decode::GrammarKind::Regex, "(two|three)+", &*tok, decoded, 0);
  ASSERT_TRUE(c) << c.error().message;
  std::vector<decode::Candidate> cands;
  for (std::size_t i = 0; i < words.size(); ++i) cands.push_back({words[i], static_cast<TokenId>(i), i == 0});
  decode::SamplingContext ctx{};
  auto allowed = (*c)->allowed_tokens(ctx, cands);
  ASSERT_TRUE(allowed);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < words.size(); ++i)
    if ((*allowed)[i]) got.push_back(words[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"two", "three"}));
  auto both = constraint::create_token_constraint(decode::GrammarKind::Regex, "(", &*tok, decoded, 0);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().message.starts_with("failed to initialize quadrel with Brightfold tokenizer (")) << both.error().message;
  EXPECT_NE(both.error().message.find("can't determine decoder type"), std::string::npos) << both.error().message;
}

// The engine's parser contexts over its tokenizer: one per vocabulary size and fallback EOS, and
// a request whose grammar an earlier request compiled allows the same tokens at every step as
// one that builds everything afresh.
TEST(EngineConstraint, EngineContextsKeepGrammarsWithTheSameMasks) {
  auto read = lexmint::reader::read_tokenizer_file(std::filesystem::path(VANTRO_FIXTURES_DIR) / "constrained" / "tokenizer.json");
  ASSERT_TRUE(read);
  auto tokenizer = std::make_shared<const lexmint::Tokenizer>(std::move(*read));
  constraint::ConstraintContexts contexts(tokenizer);
  constexpr std::size_t kVocab = 259;
  constexpr TokenId kEos = 258;
  auto a = contexts.bridge_context(kVocab, kEos);
  ASSERT_TRUE(a) << a.error().message;
  auto again = contexts.bridge_context(kVocab, kEos);
  auto other_eos = contexts.bridge_context(kVocab, std::nullopt);
  ASSERT_TRUE(again && other_eos);
  EXPECT_EQ(*again, *a);
  EXPECT_NE(*other_eos, *a);

  decode::DecodedTokens decoded(kVocab);
  for (TokenId t = 0; t < 256; ++t) decoded[t] = std::string(1, static_cast<char>(t));
  const std::string schema =
      R"({"type":"object","properties":{"name":{"type":"string","maxLength":5},"tag":{"enum":["ab","abc"]}},)"
      R"("required":["name","tag"],"additionalProperties":false})";
  const std::string document = R"({"name":"xyzzy","tag":"abc"})";
  std::vector<std::string> texts(kVocab);
  std::vector<decode::Candidate> cands;
  for (TokenId t = 0; t < kVocab; ++t) {
    texts[t] = decoded[t].value_or("");
    cands.push_back({texts[t], t, t == kEos});
  }
  // Allowed candidates before each byte of the document, fed one byte token at a time.
  auto walk = [&](constraint::ConstraintContexts* with) {
    auto c = constraint::create_token_constraint(decode::GrammarKind::JsonSchema, schema, tokenizer.get(), decoded, kEos, with);
    EXPECT_TRUE(c) << c.error().message;
    std::vector<std::vector<bool>> out;
    if (!c) return out;
    std::vector<TokenId> generated;
    for (char ch : document) {
      decode::SamplingContext ctx{};
      ctx.generated = generated;
      auto allowed = (*c)->allowed_tokens(ctx, cands);
      EXPECT_TRUE(allowed);
      if (!allowed) break;
      EXPECT_TRUE((*allowed)[static_cast<unsigned char>(ch)]) << "byte " << generated.size();
      out.push_back(*allowed);
      generated.push_back(static_cast<unsigned char>(ch));
    }
    return out;
  };
  const auto first = walk(&contexts);
  const auto cached = walk(&contexts);
  const auto fresh = walk(nullptr);
  ASSERT_EQ(first.size(), document.size());
  EXPECT_EQ(cached, fresh);
  EXPECT_EQ(first, fresh);
  EXPECT_EQ((*a)->grammars->size(), 1u);
  // A tokenizer other than the contexts' own never takes their environment.
  auto copy = std::make_shared<const lexmint::Tokenizer>(*tokenizer);
  auto elsewhere = constraint::create_token_constraint(decode::GrammarKind::JsonSchema, schema, copy.get(), decoded, kEos, &contexts);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ((*a)->grammars->size(), 1u);
}

}  // namespace

namespace {

// The decoded-token environment: one word per id, the fallback end-of-sequence id as the special
// word "\xFF<eos>", an absent text as an empty word; its trie's end-of-sequence token is that id or 0.
TEST(EngineConstraint, FallbackEnvironmentWords) {
  const struct {
    const char* name;
    decode::DecodedTokens decoded;
    std::optional<TokenId> eos;
    std::vector<std::string> words;
    TokenId trie_eos;
  } cases[] = {
      {"eos 2 of 5", {"a", "b", "c", "d", "e"}, 2, {"a", "b", "\xFF<eos>", "d", "e"}, 2},
      {"no eos", {"a", "b", "c", "d", "e"}, std::nullopt, {"a", "b", "c", "d", "e"}, 0},
      {"failed decoding", {"a", std::nullopt, "c"}, 0, {"\xFF<eos>", "", "c"}, 0},
  };
  for (const auto& c : cases) {
    auto env = constraint::build_fallback_token_env(c.decoded, c.eos);
    ASSERT_TRUE(env) << c.name << ": " << env.error().message;
    const auto& trie = (*env)->trie();
    ASSERT_EQ(trie.vocab_size(), c.words.size()) << c.name;
    for (TokenId i = 0; i < c.words.size(); ++i) EXPECT_EQ(trie.token_bytes(i), c.words[i]) << c.name << " id " << i;
    EXPECT_EQ((*env)->eos_token(), c.trie_eos) << c.name;
    EXPECT_FALSE((*env)->canonical_tokenization()) << c.name;
  }
}

// The chain's token texts for a model tokenizer: 1 + the largest id (added tokens included), each
// id decoded alone with special tokens skipped.
TEST(EngineConstraint, TokenizerTokenTexts) {
  auto tok = lexmint::reader::read_tokenizer_file(std::filesystem::path(VANTRO_FIXTURES_DIR) / "constrained" / "tokenizer.json");
  ASSERT_TRUE(tok);
  const constraint::TokenizerTokens tokens(*tok);
  EXPECT_EQ(tokens.vocab_size(), 259u);
  const struct {
    TokenId id;
    std::optional<std::string> text;
  } cases[] = {{'a', "a"}, {' ', " "}, {'\n', "\n"}, {256, "{\""}, {257, "\":"}, {258, ""}};
  for (const auto& c : cases) EXPECT_EQ(tokens.decode_token(c.id), c.text) << c.id;
}

}  // namespace

namespace {

// The matcher follows the request's generated ids: after a rejected id, or once the history is
// shorter than what it was fed, it allows no candidate at any later step.
TEST(EngineConstraint, MatcherFollowsTheGeneratedIds) {
  const Vocab v;
  const decode::DecodedTokens decoded = decode::build_decoded_tokens(v);
  auto id = [](char c) { return static_cast<TokenId>(1 + (c - 32)); };
  std::vector<decode::Candidate> cands;
  for (TokenId i = 0; i < v.vocab_size(); ++i) cands.push_back({v.word(i), i, i == 0});
  const struct {
    const char* name;
    std::vector<std::vector<TokenId>> steps;  // the generated ids at each call
    std::vector<std::string> allowed;         // the texts allowed at the last call
  } cases[] = {
      {"valid prefix", {{}, {id('a')}, {id('a'), id('b')}}, {"c", "d"}},
      {"valid in one call", {{id('a'), id('b')}}, {"c", "d"}},
      {"complete", {{id('a'), id('b'), id('d')}}, {""}},
      {"rejected id", {{}, {id('x')}}, {}},
      {"rejected then more", {{id('x')}, {id('x'), id('a')}}, {}},
      {"history shrank", {{id('a'), id('b')}, {id('a')}}, {}},
  };
  for (const auto& c : cases) {
    auto constraint = constraint::create_token_constraint(decode::GrammarKind::Regex, "ab(c|d)", nullptr, decoded, 0);
    ASSERT_TRUE(constraint) << constraint.error().message;
    std::vector<std::string> got;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      std::string text;
      for (TokenId t : c.steps[step]) text += v.word(t);
      const decode::SamplingContext ctx{c.steps[step], c.steps[step], text, step};
      auto allowed = (*constraint)->allowed_tokens(ctx, cands);
      ASSERT_TRUE(allowed) << c.name;
      got.clear();
      for (std::size_t i = 0; i < cands.size(); ++i)
        if ((*allowed)[i]) got.push_back(v.word(static_cast<TokenId>(i)));
    }
    EXPECT_EQ(got, c.allowed) << c.name;
  }
}

}  // namespace
