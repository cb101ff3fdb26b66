// The token parser judged by oracles outside the mask computation: at every position of seeded
// random walks, a token is in the mask exactly when validation accepts it and exactly when a
// copy of the matcher can consume it; rollback restores the mask.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/document/json.hpp"

using namespace quadrel;

namespace {

// 256 byte tokens, a few longer ones and an end-of-sequence special token (the last id).
lattix::TokEnvHandle small_env(bool canonical) {
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.push_back(std::string(1, static_cast<char>(b)));
  for (const char* w : {"{\"", "\":", "\",\"", "true", "false", "null", "ab", "abc", "12", "345", "  ", "\n ", "\"a", "},",
                        "[1", ",2", "xyz", "a\"", "\"}", "-0.", "e+", "if", "(x"})
    words.push_back(w);
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  auto trie = lattix::TokenTrie::from_words(info, words);
  EXPECT_TRUE(trie) << trie.error().display();
  return std::make_shared<lattix::TrieTokEnv>(std::move(*trie), canonical);
}

TopLevelGrammar request(const char* type, const char* text) {
  auto r = top_level_from_constraint_type(type, text);
  EXPECT_TRUE(r) << r.error().display();
  return *r;
}

Matcher make_matcher(const lattix::TokEnvHandle& env, const TopLevelGrammar& g) {
  auto ctx = ParserContext::create(env, {});
  EXPECT_TRUE(ctx);
  (*ctx)->stderr_log_level = 0;
  return Matcher(TokenParser::from_grammar_with_context(**ctx, g));
}

struct Case {
  const char* name;
  const char* type;
  const char* text;
};

const Case kCases[] = {
    {"object schema", "json_schema",
     R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"boolean"},"c":{"type":"array","items":{"type":"string","maxLength":3}}},"required":["a"]})"},
    {"number schema", "json_schema", R"({"type":"number","minimum":-5})"},
    {"lark arith", "lark", "start: expr\nexpr: term ((\"+\"|\"-\") term)*\nterm: NUM | \"(\" expr \")\" | \"x\"\nNUM: /[0-9]+/\n"},
    {"lark ws", "lark", "%ignore /[ \\t]+/\nstart: \"if\" \"(\" ID \")\" \"{\" \"}\"\nID: /[a-z]+/\n"},
    {"regex", "regex", "(ab|abc)+x?[0-9]{1,3}"},
};

TEST(TokenParser, MaskAgreesWithValidationAndConsumption) {
  const auto env = small_env(false);
  const auto vocab = env->trie().vocab_size();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed);
      Matcher m = make_matcher(env, request(c.type, c.text));
      ASSERT_FALSE(m.is_error()) << m.error_text();
      for (int step = 0; step < 14 && !m.is_stopped(); ++step) {
        auto mask = m.compute_mask();
        ASSERT_TRUE(mask) << mask.error().display();
        std::vector<TokenId> allowed;
        for (TokenId t = 0; t < vocab; ++t) {
          const bool in = mask->contains(t);
          auto v = m.validate_tokens(std::span<const TokenId>(&t, 1));
          ASSERT_TRUE(v) << v.error().display();
          Matcher copy = m.clone();
          const bool consumed = static_cast<bool>(copy.consume_tokens(std::span<const TokenId>(&t, 1)));
          ASSERT_EQ(in, *v == 1) << "token " << t << " step " << step;
          ASSERT_EQ(in, consumed) << "token " << t << " step " << step << ": " << copy.error_text();
          if (in) allowed.push_back(t);
        }
        if (allowed.empty()) break;
        // Prefer continuing over ending, so that walks reach deep positions.
        std::vector<TokenId> pick = allowed;
        if (pick.size() > 1) std::erase(pick, env->trie().info().eos_id);
        const TokenId t = pick[rng() % pick.size()];
        // Rollback of a few tokens gives back the same mask.
        Matcher probe = m.clone();
        ASSERT_TRUE(probe.consume_tokens(std::span<const TokenId>(&t, 1)));
        if (!probe.is_stopped() && t != env->trie().info().eos_id) {
          auto before = probe.compute_mask();
          ASSERT_TRUE(before);
          auto more = probe.compute_mask();
          ASSERT_TRUE(more);
          std::vector<TokenId> next;
          for (TokenId u = 0; u < vocab; ++u)
            if (more->contains(u) && u != env->trie().info().eos_id) next.push_back(u);
          if (!next.empty()) {
            const TokenId u = next[rng() % next.size()];
            ASSERT_TRUE(probe.consume_tokens(std::span<const TokenId>(&u, 1)));
            ASSERT_TRUE(probe.rollback(1)) << probe.error_text();
            auto after = probe.compute_mask();
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_EQ(*after, *before);
          }
        }
        ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&t, 1))) << m.error_text();
      }
    }
  }
}

TEST(TokenParser, FinishedGrammarMasksEndOfSequence) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("regex", "abc"));
  const std::vector<TokenId> toks = {'a', 'b', 'c'};
  ASSERT_TRUE(m.consume_tokens(toks)) << m.error_text();
  auto acc = m.is_accepting();
  ASSERT_TRUE(acc);
  EXPECT_TRUE(*acc);
  auto mask = m.compute_mask();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->count(), 1u);
  EXPECT_TRUE(mask->contains(env->trie().info().eos_id));
  const TokenId bad = 'x';
  EXPECT_FALSE(m.consume_tokens(std::span<const TokenId>(&bad, 1)));
  EXPECT_TRUE(m.is_error());
  EXPECT_TRUE(m.error_text().starts_with("parser stopped in consume_token; no error message\n<state>\nTokens: "))
      << m.error_text();
}

TEST(TokenParser, RejectedTokenNamesTheByte) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("regex", "a[0-9]"));
  const TokenId t = 'b';
  auto r = m.consume_tokens(std::span<const TokenId>(&t, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Parser Error: token \"b\" doesn't satisfy the grammar; byte 'b' fails parse"))
      << r.error().display();
  // The error state is permanent and keeps its text.
  auto again = m.is_accepting();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), m.error_text());
}

TEST(TokenParser, OutOfRangeIdsStopTheParser) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("regex", "a+"));
  const TokenId t = env->trie().vocab_size();
  auto v = m.validate_tokens(std::span<const TokenId>(&t, 1));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().display().starts_with(fmt::format("token id {} out of range", t)));
}

TEST(TokenParser, ForcedBytesBecomeForcedTokens) {
  const auto env = small_env(true);
  Matcher m = make_matcher(env, request("lark", "start: \"true\" | \"false\" \"xyz\"\n"));
  const TokenId f = 'f';
  ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&f, 1)));
  // After "f" the grammar forces "alsexyz"; the trailing tokens stay unforced (healing).
  auto ff = m.compute_ff_tokens();
  ASSERT_FALSE(ff.empty());
  EXPECT_EQ(env->trie().decode_raw(ff).substr(0, 4), "alse");
  auto mask = m.compute_mask();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->count(), 1u);
  EXPECT_TRUE(mask->contains(ff[0]));
}

TEST(TokenParser, CapabilityChecksAndFreshParsers) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, InferenceCapabilities{true, false});
  ASSERT_TRUE(ctx);
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("regex", "a"));
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().display(), "ff_tokens requires canonical tokenization");
  auto ctx2 = ParserContext::create(small_env(true), InferenceCapabilities{false, true});
  auto tp2 = TokenParser::from_grammar_with_context(**ctx2, request("regex", "a"));
  ASSERT_FALSE(tp2);
  EXPECT_EQ(tp2.error().display(), "backtrack requires ff_tokens");
  auto ctx3 = ParserContext::create(env, {});
  auto fresh = TokenParser::from_grammar_with_context(**ctx3, request("regex", "a"));
  ASSERT_TRUE(fresh);
  auto mask = fresh->compute_mask();
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error().display(), "process_prompt() not called in compute_mask");
  EXPECT_EQ(fresh->dump_state(),
            "Tokens: ⟦⟧\n0 tokens, 0 bytes; grm_prefix: \nFlags:\nParser: " + fresh->parser().stats().display() +
                "\nStop: NotStopped\nError: None");
}

TEST(Constraint, SamplingLoopProtocol) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("regex", "ab"));
  ASSERT_TRUE(tp);
  auto c = Constraint::create(std::move(*tp));
  ASSERT_TRUE(c);
  auto r = c->compute_mask();
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->sample_mask);
  EXPECT_TRUE((*r)->sample_mask->contains('a'));
  auto missing = c->commit_token(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sampled_token is required when mask was present");
  auto commit = c->commit_token('a');
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->ff_tokens, std::vector<TokenId>{'a'});
  EXPECT_FALSE(commit->stop);
  ASSERT_TRUE(c->compute_mask());
  ASSERT_TRUE(c->commit_token('b'));
  auto done = c->compute_mask();
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)->is_stop());
  auto after = c->compute_mask();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "compute_mask() called after stop");
  auto stop = c->commit_token(std::nullopt);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stop);
}

}  // namespace
