// The vocabulary slicer: the containment tree of the slices, their token sets, and masks that must
// not differ from a walk of the whole vocabulary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lattix/tok_env.hpp"
#include "quadrel/regexvec.hpp"
#include "slicer.hpp"

using namespace quadrel;
using vexil::RegexAst;

namespace {

// Token ids are positions in this list. Later tests use them directly: 6 "hello" (5 bytes), 7
// "hello world" (11), 9 backslash, 11 x and a quote, 12 the 16-letter run, 13 forty 'z', 14 the
// empty token, 15 the end-of-sequence token.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      " ", "  ", "\n", "\t ", "a", "ab", "hello", "hello world", "\"", "\\", "\"}", "x\"", "abcdefghijklmnop",
      std::string(40, 'z'), "", "\xFF<eos>", "}", "\x01", "1", "12", ": ", "\xC3\xA9t\xC3\xA9",
  };
  return w;
}

lattix::TokEnvHandle env() {
  // Built once and shared by every test, with eos_id pointing at index 15.
  static const lattix::TokEnvHandle e = [] {
    lattix::TrieInfo info;
    info.vocab_size = static_cast<std::uint32_t>(words().size());
    info.eos_id = 15;
    return std::make_shared<const lattix::TrieTokEnv>(*lattix::TokenTrie::from_words(info, words()), false);
  }();
  return e;
}

// Prints a slice tree as text, for example "top(1(0(2)))": slice 1 contains slice 0, which
// contains slice 2. A slice with an empty regex prints as "top".
std::string shape(const Slice& s) {
  std::string out = s.regex.empty() ? "top" : std::to_string(s.slice_index);
  if (s.children.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < s.children.size(); ++i) out += (i ? "," : "") + shape(s.children[i]);
  return out + ")";
}

TEST(Slicer, Trees) {
  struct Case {
    const char* name;
    std::vector<std::string> slices;
    // When error is set, this holds the expected error text, and an empty text skips the message
    // check.
    std::string tree;  // or the error text
    bool error = false;
  } cases[] = {
      {"no slices", {}, "top"},
      {"defaults nest the string bodies", default_slices(), "top(0,3(2(1)))"},
      {"smallest container", {"[a-z]+", "[a-z ]+", "ab"}, "top(1(0(2)))"},
      {"disjoint slices", {"[0-9]+", "[a-z]+"}, "top(0,1)"},
      {"equal languages stay out", {"[ab]+", "(a|b)+", "1"}, "top(2)"},
      {"a nullable slice contains the top slice", {"[a-z]*"}, "expected only one top-slice", true},
      {"unparsable slice", {"(ab"}, "", true},
  };
  for (const auto& c : cases) {
    auto s = Slicer::create(env(), c.slices);
    if (c.error) {
      ASSERT_FALSE(s.has_value()) << c.name;
      if (!c.tree.empty()) {
        EXPECT_EQ(s.error().display(), c.tree) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().display();
    EXPECT_EQ(shape((*s)->root()), c.tree) << c.name;
    // The slice list comes back exactly as it was given, including any slices left out of the
    // tree.
    EXPECT_EQ((*s)->slices(), c.slices) << c.name;
  }
}

// Lists the contained tokens in vocabulary order, so the expected vectors must follow id order.
std::vector<std::string> tokens_of(const lattix::TokenSet& set) {
  std::vector<std::string> out;
  for (std::size_t t = 0; t < words().size(); ++t)
    if (set.contains(static_cast<lattix::TokenId>(t))) out.push_back(words()[t]);
  return out;
}

TEST(Slicer, SliceTokenSets) {
  auto s = Slicer::create(env(), default_slices());
  ASSERT_TRUE(s.has_value());
  const Slice& root = (*s)->root();
  // The top slice holds every token, including the empty and end-of-sequence tokens.
  EXPECT_EQ(root.mask.count(), words().size());
  ASSERT_EQ(root.children.size(), 2u);
  const Slice& ws = root.children[0];
  EXPECT_EQ(tokens_of(ws.mask), (std::vector<std::string>{" ", "  ", "\n", "\t "}));
  const Slice& any = root.children[1];
  const Slice& thirty = any.children[0];
  const Slice& ten = thirty.children[0];
  // Empty, special, quote, backslash and control tokens are in no string slice.
  EXPECT_EQ(tokens_of(any.mask),
            (std::vector<std::string>{" ", "  ", "a", "ab", "hello", "hello world", "abcdefghijklmnop", std::string(40, 'z'),
                                      "}", "1", "12", ": ", "\xC3\xA9t\xC3\xA9"}));
  // 40 bytes is too long for the 30-slice, 16 bytes fits; the 10-slice takes "hello" but not
  // "hello world".
  EXPECT_FALSE(thirty.mask.contains(13));  // 40 bytes
  EXPECT_TRUE(thirty.mask.contains(12));   // 16 bytes
  EXPECT_FALSE(ten.mask.contains(12));
  EXPECT_TRUE(ten.mask.contains(6));
  EXPECT_FALSE(ten.mask.contains(7));  // 11 bytes
  // Tries keep the vocabulary's ids; the complement of the 30-slice in the unbounded one is the 40-byte token.
  EXPECT_EQ(any.complement_tries[0].token_id(std::string(40, 'z')), std::optional<lattix::TokenId>(13));
  EXPECT_FALSE(any.complement_tries[0].token_id("hello").has_value());
  EXPECT_EQ(any.remainder_trie.token_id(std::string(40, 'z')), std::optional<lattix::TokenId>(13));
  // Trimming never makes the mask wider than the full mask.
  EXPECT_LE(any.trimmed_mask.word_count(), any.mask.word_count());
}

// A recognizer that accepts a token when every byte keeps the lexer alive: enough to compare the
// sliced mask with a whole-vocabulary walk over the same lexer.
class LexerRecognizer final : public SliceRecognizer {
 public:
  LexerRecognizer(Lexer& lexer, StateID state) : lexer_(lexer), state_(state) {}

  // Tokens that are empty or do not start with start are skipped. Stepping begins at state_ with
  // the bytes after the prefix, so state_ stands for the lexer position once the prefix has been
  // read.
  void walk_trie(const lattix::TokenTrie& trie, lattix::TokenSet& mask, lattix::BytesView start) override {
    ++walks;
    for (lattix::TokenId t = 0; t < trie.vocab_size(); ++t) {
      const lattix::BytesView b = trie.token_bytes(t);
      if (b.empty() || !b.starts_with(start)) continue;
      StateID s = state_;
      for (char c : b.substr(start.size())) {
        s = lexer_.dfa().transition(s, static_cast<std::uint8_t>(c));
        if (s == StateID::DEAD) break;
      }
      if (s != StateID::DEAD) mask.allow(t);
    }
  }
  StateID lexer_state() const override { return state_; }
  RegexVec& lexer_dfa() override { return lexer_.dfa(); }
  const LexerSpec& lexer_spec() const override { return lexer_.spec(); }
  void count_slice_applied() override { ++applied; }
  // Timing is ignored; only the counters matter here.
  void add_slice_walk_us(std::uint64_t) override {}

  int walks = 0;
  int applied = 0;

 private:
  Lexer& lexer_;
  StateID state_;
};

TEST(Slicer, MasksEqualWholeWalks) {
  const std::vector<std::string> slices = default_slices();
  auto slicer = Slicer::create(env(), slices);
  ASSERT_TRUE(slicer.has_value());

  LexerSpec spec;
  ASSERT_TRUE(spec.new_lexeme_class(RegexAst::no_match()).has_value());
  const LexemeIdx str = *spec.add_lexeme("string", RegexAst::regex(R"("[^"\\\x00-\x1F\x7F]*")"), false, std::nullopt, UNLIMITED_TOKENS);
  const LexemeIdx num = *spec.add_lexeme("number", RegexAst::regex("[0-9]+"), false, std::nullopt, UNLIMITED_TOKENS);
  // Registers the slice patterns as extra lexemes; without them compute_mask fails, as the next
  // test shows.
  ASSERT_TRUE(spec.add_extra_lexemes(slices).has_value());
  EarleyLimits limits;
  auto lexer = Lexer::create(spec, limits);
  ASSERT_TRUE(lexer.has_value()) << lexer.error().display();
  auto lexemes = lattix::TokenSet::alloc(spec.lexemes().size());
  lexemes.allow(str);
  lexemes.allow(num);
  // in_string is the state after an opening quote and in_number the state after one digit; they
  // are used to check where slices apply and where they do not.
  const StateID start = lexer->dfa().state_for_lexeme_set(lexemes);
  const StateID in_string = lexer->dfa().transition(start, '"');
  const StateID in_number = lexer->dfa().transition(start, '1');

  struct Case {
    const char* name;
    StateID state;
    std::string prefix;
    bool sliced;  // some slice was taken whole
  } cases[] = {
      {"inside a string", in_string, "", true},
      {"before any lexeme", start, "", false},
      {"inside a number", in_number, "", false},
      {"a start prefix walks everything", in_string, "hel", false},
  };
  for (const auto& c : cases) {
    // Both recognizers share the lexer and the state: one is driven by the slicer, the other walks
    // every token as the reference.
    LexerRecognizer sliced(*lexer, c.state), whole(*lexer, c.state);
    const lattix::TokenSet got = (*slicer)->compute_mask(sliced, c.prefix);
    lattix::TokenSet want = env()->trie().alloc_token_set();
    whole.walk_trie(env()->trie(), want, c.prefix);
    EXPECT_EQ(tokens_of(got), tokens_of(want)) << c.name;
    EXPECT_EQ(sliced.applied > 0, c.sliced) << c.name;
  }

  // Inside a string the string-body slice is taken whole and only the tokens outside it are walked.
  LexerRecognizer r(*lexer, in_string);
  const lattix::TokenSet m = (*slicer)->compute_mask(r, "");
  EXPECT_TRUE(m.contains(13));  // 40 bytes, never walked
  EXPECT_TRUE(m.contains(11));  // x and the closing quote: found by the walk outside the slice
  EXPECT_FALSE(m.contains(9));  // a lone backslash
}

// The spec has no extra lexemes for the slices, so compute_mask throws std::logic_error instead of
// returning a mask.
TEST(Slicer, SpecWithoutExtraLexemesIsAnInternalFailure) {
  auto slicer = Slicer::create(env(), default_slices());
  ASSERT_TRUE(slicer.has_value());
  LexerSpec spec;
  ASSERT_TRUE(spec.new_lexeme_class(RegexAst::no_match()).has_value());
  const LexemeIdx str = *spec.add_lexeme("string", RegexAst::regex(R"("[^"]*")"), false, std::nullopt, UNLIMITED_TOKENS);
  EarleyLimits limits;
  auto lexer = Lexer::create(spec, limits);
  ASSERT_TRUE(lexer.has_value());
  auto lexemes = lattix::TokenSet::alloc(spec.lexemes().size());
  lexemes.allow(str);
  const StateID in_string = lexer->dfa().transition(lexer->dfa().state_for_lexeme_set(lexemes), '"');
  LexerRecognizer r(*lexer, in_string);
  EXPECT_THROW((*slicer)->compute_mask(r, ""), std::logic_error);
}

}  // namespace

// ---- the slicer inside the token parser ------------------------------------------------------

#include <random>

#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "word_env.hpp"

namespace {

// All 256 single bytes are tokens, so any text can be consumed; the multi-byte tokens give slices
// and trie paths something to skip.
lattix::TokEnvHandle byte_env() {
  static const lattix::TokEnvHandle e = [] {
    std::vector<std::string> w;
    for (int b = 0; b < 256; ++b) w.push_back(std::string(1, static_cast<char>(b)));
    for (const char* t : {"  ", "\n ", "ab", "hello", "hello world", "\"}", "x\"", "abcdefghijklmnop", "{\"", "\":",
                          "\",\"", "true", "12", ": ", "\xC3\xA9t\xC3\xA9", "\\n", "\\u00"})
      w.push_back(t);
    w.push_back(std::string(40, 'z'));
    return test::word_env(std::move(w));
  }();
  return e;
}

// Logging to stderr is silenced, and the parser is started without a prompt so that compute_mask
// can be called right away.
TokenParser parser_for(const std::shared_ptr<ParserContext>& ctx, const char* type, const char* text) {
  ctx->stderr_log_level = 0;
  auto g = top_level_from_constraint_type(type, text);
  EXPECT_TRUE(g.has_value());
  auto p = TokenParser::from_grammar_with_context(*ctx, *g);
  EXPECT_TRUE(p.has_value()) << p.error().display();
  p->start_without_prompt();
  return std::move(*p);
}

TEST(Slicer, TokenParserMasksMatchWholeWalks) {
  auto slicer = Slicer::create(byte_env(), default_slices());
  ASSERT_TRUE(slicer.has_value());
  // Only the first context uses the slicer, and it gets the same default slices the slicer was
  // built with; the second is the reference.
  auto sliced_ctx = ParserContext::create(byte_env(), {}, std::make_shared<const SlicerBiasComputer>(*slicer), default_slices());
  auto whole_ctx = ParserContext::create(byte_env(), {});
  ASSERT_TRUE(sliced_ctx.has_value() && whole_ctx.has_value());

  const std::pair<const char*, const char*> grammars[] = {
      {"json_schema", R"({"type":"object","properties":{"s":{"type":"string"},"t":{"type":"string","maxLength":12},"n":{"type":"integer"}},"required":["s","t","n"]})"},
      {"json_schema", R"({"type":"array","items":{"type":"string","pattern":"^[a-z ]*$"}})"},
      {"lark", "start: \"<\" /[^<>]*/ \">\"\n"},
  };
  std::uint64_t applied = 0;
  for (const auto& [type, text] : grammars) {
    // Four seeds per grammar, up to 40 steps each. A run stops when there is no mask or when only
    // end-of-sequence is allowed.
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      TokenParser sliced = parser_for(*sliced_ctx, type, text);
      TokenParser whole = parser_for(*whole_ctx, type, text);
      std::mt19937 rng(seed);
      for (int step = 0; step < 40; ++step) {
        auto a = sliced.compute_mask();
        auto b = whole.compute_mask();
        ASSERT_EQ(a.has_value(), b.has_value()) << text << " step " << step;
        if (!a) break;
        ASSERT_EQ(*a, *b) << text << " seed " << seed << " step " << step;
        std::vector<lattix::TokenId> allowed;
        for (lattix::TokenId t = 0; t < byte_env()->trie().vocab_size(); ++t)
          if (a->contains(t) && t != byte_env()->trie().info().eos_id) allowed.push_back(t);
        if (allowed.empty()) break;
        // Both parsers consume the same token, chosen at random among those allowed except
        // end-of-sequence, so their masks can be compared again at the next step.
        const lattix::TokenId t = allowed[rng() % allowed.size()];
        ASSERT_TRUE(sliced.consume_token(t).has_value());
        ASSERT_TRUE(whole.consume_token(t).has_value());
      }
      applied += sliced.parser().stats().slices_applied;
      // The reference parser must never apply a slice, while the sliced ones must apply at least
      // one over all runs.
      EXPECT_EQ(whole.parser().stats().slices_applied, 0u);
    }
  }
  EXPECT_GT(applied, 0u);
}

}  // namespace

namespace {

// A machine-independent guard of what the slicer saves: inside a long JSON string the sliced
// walks visit far fewer trie nodes than walks of the whole trie at every step would, with equal
// masks; so do the whole-vocabulary walks, which keep the short tokens' mask between positions.
TEST(Slicer, StringBodiesSkipMostOfTheTrie) {
  std::vector<std::string> w;
  for (int b = 0; b < 256; ++b) w.push_back(std::string(1, static_cast<char>(b)));
  // Deterministic xorshift-style sequence, so the vocabulary is the same on every run.
  std::uint64_t x = 88172645463325252ull;
  const std::string letters = "etaoinshrdlucmfwyp";
  while (w.size() < 6000) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::string t = (x & 1) ? " " : "";
    // Two to eight letters, with a leading space on about half of the tokens; duplicates are
    // dropped, so the loop continues until 6000 distinct tokens exist.
    for (std::size_t i = 0, n = 2 + (x >> 8) % 7; i < n; ++i) t.push_back(letters[(x >> (12 + 3 * i)) % letters.size()]);
    if (std::find(w.begin(), w.end(), t) == w.end()) w.push_back(t);
  }
  lattix::TokEnvHandle env = test::word_env(std::move(w));
  auto slicer = Slicer::create(env, default_slices());
  ASSERT_TRUE(slicer.has_value());
  auto on = ParserContext::create(env, {}, std::make_shared<const SlicerBiasComputer>(*slicer), default_slices());
  auto off = ParserContext::create(env, {});
  ASSERT_TRUE(on.has_value() && off.has_value());
  const char* schema = R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})";
  TokenParser sliced = parser_for(*on, "json_schema", schema), whole = parser_for(*off, "json_schema", schema);
  // The document is tokenized with the same vocabulary, so each of its tokens must be allowed by
  // the masks at its step.
  const auto doc = env->tokenize_bytes("{\"text\":\"" + std::string(" the rain in spain stays mainly on the plain") + "\"}");
  for (lattix::TokenId t : doc) {
    auto a = sliced.compute_mask();
    auto b = whole.compute_mask();
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(*a, *b);
    ASSERT_TRUE(a->contains(t));
    ASSERT_TRUE(sliced.consume_token(t).has_value() && whole.consume_token(t).has_value());
  }
  const std::uint64_t s = sliced.parser().stats().trie_nodes_walked, f = whole.parser().stats().trie_nodes_walked;
  EXPECT_GT(sliced.parser().stats().slices_applied, 0u);
  // Cost of walking the whole trie once for each document token; both parsers must visit fewer
  // than a fifth of that.
  const std::uint64_t every_node = env->trie().nodes().size() * doc.size();
  EXPECT_LT(s * 5, every_node) << "sliced " << s << " of " << every_node;
  EXPECT_LT(f * 5, every_node) << "whole " << f << " of " << every_node;
}

}  // namespace
