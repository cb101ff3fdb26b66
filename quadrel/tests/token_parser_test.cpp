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
  // Words are pushed in id order, so byte b gets id b for 0 to 255; this is why the tests below
  // can pass a character literal such as 'a' directly as a TokenId. The longer words take ids from
  // 256 on.
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.push_back(std::string(1, static_cast<char>(b)));
  // These 23 multi-byte words give tokens that span several bytes, including some that join JSON
  // punctuation, literals, digits and blanks.
  for (const char* w : {"{\"", "\":", "\",\"", "true", "false", "null", "ab", "abc", "12", "345", "  ", "\n ", "\"a", "},",
                        "[1", ",2", "xyz", "a\"", "\"}", "-0.", "e+", "if", "(x"})
    words.push_back(w);
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  auto trie = lattix::TokenTrie::from_words(info, words);
  // gtest's ASSERT macros need a function that returns void, so this helper can only record a
  // failed trie with EXPECT.
  EXPECT_TRUE(trie) << trie.error().display();
  return std::make_shared<lattix::TrieTokEnv>(std::move(*trie), canonical);
}

// The type is one of "json_schema", "lark" or "regex" here; a failed conversion is reported with
// its error text.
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

// name feeds SCOPED_TRACE, type selects the grammar front end, and text is the grammar in that
// front end's syntax.
struct Case {
  const char* name;
  const char* type;
  const char* text;
};

// Covers JSON schemas with objects, numeric bounds and multipleOf, Lark grammars with and without
// %ignore, and one plain regex.
const Case kCases[] = {
    {"object schema", "json_schema",
     R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"boolean"},"c":{"type":"array","items":{"type":"string","maxLength":3}}},"required":["a"]})"},
    {"number schema", "json_schema", R"({"type":"number","minimum":-5})"},
    {"negative multiples", "json_schema", R"({"type":"integer","maximum":-1,"multipleOf":3})"},
    {"wide bounds and a fractional multiple", "json_schema",
     R"({"type":"number","minimum":-1.7976931348623157e308,"maximum":1e23,"multipleOf":0.25})"},
    {"lark arith", "lark", "start: expr\nexpr: term ((\"+\"|\"-\") term)*\nterm: NUM | \"(\" expr \")\" | \"x\"\nNUM: /[0-9]+/\n"},
    {"lark ws", "lark", "%ignore /[ \\t]+/\nstart: \"if\" \"(\" ID \")\" \"{\" \"}\"\nID: /[a-z]+/\n"},
    {"regex", "regex", "(ab|abc)+x?[0-9]{1,3}"},
};

// For each case and seed, a walk of up to 14 tokens checks every token id at every position in
// three ways: mask membership, validate_tokens and consumption on a clone.
TEST(TokenParser, MaskAgreesWithValidationAndConsumption) {
  const auto env = small_env(false);
  const auto vocab = env->trie().vocab_size();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Seeds 1 to 3 give different walks that repeat from run to run, because mt19937 is
    // deterministic for a given seed.
    for (unsigned seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed);
      // A fresh matcher for each seed keeps the walks independent of each other.
      Matcher m = make_matcher(env, request(c.type, c.text));
      ASSERT_FALSE(m.is_error()) << m.error_text();
      // The walk ends after 14 tokens or once the matcher stops, for example after eos has been
      // consumed.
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
          // The clone's error_text explains why a token was rejected.
          ASSERT_EQ(in, consumed) << "token " << t << " step " << step << ": " << copy.error_text();
          if (in) allowed.push_back(t);
        }
        // An empty mask means no token can continue, so the walk for this seed ends here.
        if (allowed.empty()) break;
        // Prefer continuing over ending, so that walks reach deep positions.
        std::vector<TokenId> pick = allowed;
        // eos is removed only when something else remains. If eos is the only choice it is picked,
        // and the matcher stops.
        if (pick.size() > 1) std::erase(pick, env->trie().info().eos_id);
        // The choice depends only on the seed and the allowed set, so a failing walk can be
        // replayed.
        const TokenId t = pick[rng() % pick.size()];
        // Rollback of a few tokens gives back the same mask.
        Matcher probe = m.clone();
        ASSERT_TRUE(probe.consume_tokens(std::span<const TokenId>(&t, 1)));
        // There is nothing to roll back onto after a stop or after eos.
        if (!probe.is_stopped() && t != env->trie().info().eos_id) {
          auto before = probe.compute_mask();
          ASSERT_TRUE(before);
          // A second mask at the same position. Its tokens, minus eos, are the candidates for u,
          // and before is kept for comparison after the rollback.
          auto more = probe.compute_mask();
          ASSERT_TRUE(more);
          std::vector<TokenId> next;
          for (TokenId u = 0; u < vocab; ++u)
            if (more->contains(u) && u != env->trie().info().eos_id) next.push_back(u);
          // Skipped when eos was the only continuation.
          if (!next.empty()) {
            const TokenId u = next[rng() % next.size()];
            ASSERT_TRUE(probe.consume_tokens(std::span<const TokenId>(&u, 1)));
            // Undoes only u, so the mask must again equal before, compared whole with operator==.
            ASSERT_TRUE(probe.rollback(1)) << probe.error_text();
            auto after = probe.compute_mask();
            ASSERT_TRUE(after) << after.error().display();
            EXPECT_EQ(*after, *before);
          }
        }
        // m advances with t, which was already consumed successfully on a clone above.
        ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&t, 1))) << m.error_text();
      }
    }
  }
}

TEST(TokenParser, FinishedGrammarMasksEndOfSequence) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("regex", "abc"));
  // Byte tokens have ids equal to their byte values, so these are the one-byte tokens for "abc".
  const std::vector<TokenId> toks = {'a', 'b', 'c'};
  ASSERT_TRUE(m.consume_tokens(toks)) << m.error_text();
  auto acc = m.is_accepting();
  ASSERT_TRUE(acc);
  EXPECT_TRUE(*acc);
  auto mask = m.compute_mask();
  ASSERT_TRUE(mask);
  // Once "abc" has matched, eos (id 279) is the only token left in the mask.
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
  // The regex a[0-9] fails at the very first byte, and the message names both the token and the
  // failing byte.
  EXPECT_TRUE(r.error().display().starts_with("Parser Error: token \"b\" doesn't satisfy the grammar; byte 'b' fails parse"))
      << r.error().display();
  // The error state is permanent and keeps its text.
  auto again = m.is_accepting();
  ASSERT_FALSE(again);
  // The stored error text is returned again by later calls.
  EXPECT_EQ(again.error().display(), m.error_text());
}

TEST(TokenParser, OutOfRangeIdsStopTheParser) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("regex", "a+"));
  // 280 is one past the last valid id, 279. validate_tokens returns an error here rather than a
  // count of 0.
  const TokenId t = env->trie().vocab_size();
  auto v = m.validate_tokens(std::span<const TokenId>(&t, 1));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().display().starts_with(fmt::format("token id {} out of range", t)));
}

TEST(TokenParser, EndOfSequenceOutsideTheVocabularyIsRefused) {
  const std::vector<std::string> words = {"a", "b"};
  lattix::TrieInfo info;
  info.vocab_size = 2;
  info.eos_id = 2;
  auto trie = lattix::TokenTrie::from_words(info, words);
  ASSERT_TRUE(trie) << trie.error().display();
  const lattix::TokEnvHandle env = std::make_shared<lattix::TrieTokEnv>(std::move(*trie), false);
  const std::string expected =
      "end-of-sequence token 2 is outside the vocabulary of 2 tokens; give an id below the vocabulary size";
  auto ctx = ParserContext::create(env, {});
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().display(), expected);
  // from_init is called directly with bare arguments to show that the same check and message are
  // also reached without ParserContext::create.
  auto tp = TokenParser::from_init(env, nullptr, {}, std::make_shared<ParserMetrics>(), request("regex", "a"), LogSink{},
                                   {}, EarleyLimits{});
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().display(), expected);
}

TEST(TokenParser, ForcedBytesBecomeForcedTokens) {
  const auto env = small_env(true);
  Matcher m = make_matcher(env, request("lark", "start: \"true\" | \"false\" \"xyz\"\n"));
  const TokenId f = 'f';
  ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&f, 1)));
  // After "f" the grammar forces "alsexyz"; the trailing tokens stay unforced (healing).
  auto ff = m.compute_ff_tokens();
  ASSERT_FALSE(ff.empty());
  // Only the first four decoded bytes are compared, so the test does not depend on how much forced
  // text comes back as tokens.
  EXPECT_EQ(env->trie().decode_raw(ff).substr(0, 4), "alse");
  auto mask = m.compute_mask();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->count(), 1u);
  // When bytes are forced, the mask holds exactly one token: the first forced token.
  EXPECT_TRUE(mask->contains(ff[0]));
}

TEST(TokenParser, CapabilityChecksAndFreshParsers) {
  const auto env = small_env(false);
  // As the messages below show, the first capability flag requests ff_tokens and the second
  // requests backtrack. Each has a prerequisite: canonical tokenization, and ff_tokens,
  // respectively.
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
  // Neither process_prompt() nor start_without_prompt() has been called, so computing a mask is
  // refused.
  auto mask = fresh->compute_mask();
  ASSERT_FALSE(mask);
  EXPECT_EQ(mask.error().display(), "process_prompt() not called in compute_mask");
  // The empty state shows zero tokens and bytes, no flags, the parser's statistics, NotStopped and
  // no error.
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
  // A present sample_mask obliges the caller to commit a sampled token next.
  ASSERT_TRUE((*r)->sample_mask);
  EXPECT_TRUE((*r)->sample_mask->contains('a'));
  // Committing nothing after a mask was issued is refused.
  auto missing = c->commit_token(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sampled_token is required when mask was present");
  auto commit = c->commit_token('a');
  ASSERT_TRUE(commit);
  // ff_tokens echoes the sampled token, and stop stays false because "ab" is not yet complete.
  EXPECT_EQ(commit->ff_tokens, std::vector<TokenId>{'a'});
  EXPECT_FALSE(commit->stop);
  ASSERT_TRUE(c->compute_mask());
  ASSERT_TRUE(c->commit_token('b'));
  auto done = c->compute_mask();
  ASSERT_TRUE(done);
  // After "ab" the regex is finished, so compute_mask returns a stop result instead of a mask.
  EXPECT_TRUE((*done)->is_stop());
  auto after = c->compute_mask();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "compute_mask() called after stop");
  // Once stopped, committing nothing is accepted and reports stop.
  auto stop = c->commit_token(std::nullopt);
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->stop);
}

TEST(EarleyParser, RowInfosRecordWhereEachLexemeStarts) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("lark", "start: A B C\nA: /a+/\nB: \"b\"\nC: /c+/\n"));
  ASSERT_TRUE(tp) << tp.error().display();
  tp->start_without_prompt();
  for (TokenId t : {TokenId{'a'}, TokenId{'a'}, TokenId{'b'}, TokenId{'c'}}) ASSERT_TRUE(tp->consume_token(t));
  const EarleyParser& p = tp->parser();
  ASSERT_EQ(p.bytes(), "aabc");
  // Row r reads the lexeme that starts at the byte given; a greedy end (A before "b") included.
  const std::uint64_t expected[] = {0, 2, 3};
  // There is one row per lexeme, not per byte: the 4 bytes form the lexemes "aa", "b" and "c". A
  // /a+/ ends at "aa" only when "b" arrives, and that row still records byte 0.
  ASSERT_EQ(p.row_infos_len(), 3u);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(p.row_info(r).start_byte, expected[r]) << "row " << r;
  // The tokens a, a, b, c have indices 0 to 3, so the lexeme "c" starts at token 3.
  EXPECT_EQ(p.row_info(2).first_token, 3u);
}

TEST(EarleyParser, RollbackAndTheMaskCache) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("regex", "a[0-9]+b"));
  ASSERT_TRUE(tp);
  tp->start_without_prompt();
  auto m0 = tp->compute_mask();
  ASSERT_TRUE(m0);
  const auto items = tp->parser().stats().all_items;
  const auto fuel = tp->parser().stats().lexer_cost;
  auto again = tp->compute_mask();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m0);
  // A second mask at the same position leaves all_items and lexer_cost unchanged, which shows it
  // did no new parsing.
  EXPECT_EQ(tp->parser().stats().all_items, items);  // served from the cache
  EXPECT_EQ(tp->parser().stats().lexer_cost, fuel);
  for (TokenId t : {TokenId{'a'}, TokenId{'1'}, TokenId{'2'}}) ASSERT_TRUE(tp->consume_token(t));
  EarleyParser& p = tp->parser();
  // EarleyParser::rollback counts bytes, and only 3 exist. A refused rollback leaves the bytes
  // intact.
  auto too_many = p.rollback(4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), "rollback: too many bytes 4 > 3");
  EXPECT_EQ(p.bytes(), "a12");
  // TokenParser::rollback counts tokens. Here each token is one byte, so the limit is 3 as well.
  auto tr = tp->rollback(5);
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().display(), "rollback: 5 > 3");
  ASSERT_TRUE(tp->rollback(3));
  EXPECT_EQ(p.bytes(), "");
  // A full rollback returns to the initial shape: one lexer stack entry, one row and token index
  // 0.
  EXPECT_EQ(p.lexer_stack_len(), 1u);
  EXPECT_EQ(p.num_rows(), 1u);
  EXPECT_EQ(p.token_index(), 0u);
  auto back = tp->compute_mask();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m0);
}

TEST(EarleyParser, TemperatureAndCanAdvance) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("regex", "ab"));
  ASSERT_TRUE(tp);
  // For this regex, temperature() is empty and can_advance() is true even before start.
  EXPECT_FALSE(tp->parser().temperature());
  EXPECT_TRUE(tp->parser().can_advance());
  tp->start_without_prompt();
  for (TokenId t : {TokenId{'a'}, TokenId{'b'}}) ASSERT_TRUE(tp->consume_token(t));
  EXPECT_TRUE(tp->check_stop());
  // After "ab" the regex cannot be extended, so the parser stops with NoExtension.
  EXPECT_EQ(tp->stop_reason(), StopReason::NoExtension);
  // A finished grammar can be rolled back and resumed.
  ASSERT_TRUE(tp->rollback(1));
  // Rolling back one token clears the stop, and 'b' is allowed again.
  EXPECT_EQ(tp->stop_reason(), StopReason::NotStopped);
  auto mask = tp->compute_mask();
  ASSERT_TRUE(mask);
  EXPECT_TRUE(mask->contains('b'));
}

TEST(TokenParser, NestingLimitOnTheSchemaEntryPath) {
  std::string deep;
  // This nests 200 array-items levels, more than both depth limits tested below.
  for (int i = 0; i < 200; ++i) deep += R"({"type":"array","items":)";
  deep += "true";
  for (int i = 0; i < 200; ++i) deep += "}";
  auto r = top_level_from_constraint_type("json_schema", deep);
  ASSERT_FALSE(r);
  // top_level_from_constraint_type refuses the text while reading its JSON.
  EXPECT_TRUE(r.error().display().starts_with("recursion limit exceeded")) << r.error().display();
  // A schema value read elsewhere with a larger depth limit is refused by the compiler.
  auto value = vantro::document::parse_json(deep, 1000);
  ASSERT_TRUE(value);
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  auto tp = TokenParser::from_grammar_with_context(**ctx, top_level_from_json_schema(std::move(*value)));
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().display(), "schema nesting too deep (more than 127 levels)");
}

TEST(EarleyParser, StopAndSuffixLexemes) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  const std::vector<TokenId> text = {'a', 'b', 'c', 'E', 'N', 'D'};
  // A stop text is lookahead: the parser gives it back and the caller's tokens are trimmed.
  auto stop = TokenParser::from_grammar_with_context(**ctx, request("lark", "start: a \"!\"\na[stop=\"END\"]: /[a-z]+/\n"));
  ASSERT_TRUE(stop) << stop.error().display();
  stop->start_without_prompt();
  for (TokenId t : text) {
    auto r = stop->consume_token(t);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, 0u);
  }
  // The stop text's three tokens E, N, D are trimmed from the output, leaving only "abc" and its 3
  // tokens.
  EXPECT_EQ(stop->output_bytes(), "abc");
  EXPECT_EQ(stop->output_tokens().size(), 3u);
  auto mask = stop->compute_mask();
  ASSERT_TRUE(mask) << mask.error().display();
  EXPECT_TRUE(mask->contains('!'));
  // Once "END" has closed the lexeme, only "!" can follow.
  EXPECT_FALSE(mask->contains('E'));
  ASSERT_TRUE(stop->consume_token('!'));
  EXPECT_TRUE(stop->is_accepting());
  auto refused = stop->rollback(1);
  ASSERT_FALSE(refused);
  // Rollback is refused once a stop= lexeme is involved, and the message points to suffix= as the
  // alternative.
  EXPECT_EQ(refused.error().display(), "rollback not supported with max_tokens=... or stop=... lexemes; suffix=... is OK");
  // A suffix stays part of the lexeme, and rollback works.
  auto suffix = TokenParser::from_grammar_with_context(**ctx, request("lark", "start: a \"!\"\na[suffix=\"END\"]: /[a-z]+/\n"));
  ASSERT_TRUE(suffix) << suffix.error().display();
  suffix->start_without_prompt();
  for (TokenId t : text) ASSERT_TRUE(suffix->consume_token(t));
  // A suffix, unlike a stop text, stays in the output bytes.
  EXPECT_EQ(suffix->output_bytes(), "abcEND");
  auto m2 = suffix->compute_mask();
  ASSERT_TRUE(m2) << m2.error().display();
  EXPECT_TRUE(m2->contains('!'));
  // Rolling back the tokens D and N leaves "abcE".
  ASSERT_TRUE(suffix->rollback(2));
  EXPECT_EQ(suffix->output_bytes(), "abcE");
}

TEST(EarleyParser, TokenRangeLexemesTakeSpecialTokens) {
  const auto env = small_env(false);
  const TokenId eos = env->trie().info().eos_id;
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  // With eos id 279 the grammar reads: start: "x" <[279]> "y". The <[...]> lexeme matches that
  // token id.
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("lark", fmt::format("start: \"x\" <[{}]> \"y\"\n", eos).c_str()));
  ASSERT_TRUE(tp) << tp.error().display();
  tp->start_without_prompt();
  ASSERT_TRUE(tp->consume_token('x'));
  auto mask = tp->compute_mask();
  ASSERT_TRUE(mask) << mask.error().display();
  EXPECT_TRUE(mask->contains(eos));
  EXPECT_FALSE(mask->contains('y'));
  // 'y' is not accepted until the token-range lexeme has been consumed.
  auto v = tp->validate_tokens_raw(std::vector<TokenId>{'y'});
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0u);
  ASSERT_TRUE(tp->consume_token(eos)) ;
  auto after = tp->compute_mask();
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->contains('y'));
}

TEST(EarleyParser, CopiesShareOrOwnTheLexer) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("regex", "[a-z]+[0-9]"));
  ASSERT_TRUE(tp);
  EarleyParser& p = tp->parser();
  // Byte 0xFF has id 255 because byte ids equal byte values.
  EXPECT_EQ(p.marker_byte_token(), TokenId{255});  // the lone 0xFF byte is a token here
  // A plain copy shares its lexer with p, while deep_copy gives the copy its own lexer.
  EarleyParser plain = p;
  EXPECT_TRUE(plain.lexer_shared_with(p));
  EarleyParser deep = p.deep_copy();
  EXPECT_FALSE(deep.lexer_shared_with(p));
  TrieBiasComputer walk(env);
  const auto m1 = p.compute_bias(walk, "");
  EXPECT_FALSE(m1.contains(255));
  // The plain copy profits from the states the first walk built; the deep copy does not.
  const auto shared_fuel = p.lexer_statistics().total_fuel;
  const auto m2 = plain.compute_bias(walk, "");
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(plain.lexer_statistics().total_fuel, shared_fuel);
  const auto deep_fuel = deep.lexer_statistics().total_fuel;
  EXPECT_LT(deep_fuel, shared_fuel);
  const auto m3 = deep.compute_bias(walk, "");
  EXPECT_EQ(m1, m3);
  // The deep copy pays fuel again to build the same states, yet it yields the same mask.
  EXPECT_GT(deep.lexer_statistics().total_fuel, deep_fuel);
}

TEST(TokenParser, BacktrackCapabilityReportsTokensToTakeBack) {
  const auto env = small_env(true);
  auto ctx = ParserContext::create(env, InferenceCapabilities{true, true});
  (*ctx)->stderr_log_level = 0;
  auto tp = TokenParser::from_grammar_with_context(**ctx, request("lark", "start: a \"!\"\na[stop=\"END\"]: /[a-z]+/\n"));
  ASSERT_TRUE(tp) << tp.error().display();
  tp->start_without_prompt();
  std::vector<std::size_t> back;
  for (TokenId t : {TokenId{'a'}, TokenId{'E'}, TokenId{'N'}, TokenId{'D'}}) {
    auto r = tp->consume_token(t);
    ASSERT_TRUE(r) << r.error().display();
    back.push_back(*r);
  }
  // On 'D' the stop text "END" completes, and the caller is told to take back its 3 tokens E, N,
  // D, leaving only 'a' in the output.
  EXPECT_EQ(back, (std::vector<std::size_t>{0, 0, 0, 3}));
  EXPECT_EQ(tp->output_tokens(), std::vector<TokenId>{'a'});
  // A matcher refuses the capability outright.
  Matcher m(TokenParser::from_grammar_with_context(**ctx, request("regex", "a")));
  EXPECT_TRUE(m.is_error());
  EXPECT_EQ(m.error_text(), "backtracking not supported");
}

TEST(TokenParser, ErrorTextsWithoutDetails) {
  const auto env = small_env(false);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  (*ctx)->limits.detailed_errors = false;
  Matcher m(TokenParser::from_grammar_with_context(**ctx, request("regex", "a")));
  const TokenId t = 'b';
  ASSERT_FALSE(m.consume_tokens(std::span<const TokenId>(&t, 1)));
  EXPECT_EQ(m.error_text(), "Parser Error: token \"b\" doesn't satisfy the grammar; byte 'b' fails parse\n<non-verbose/>");
}

TEST(TokenTrie, GreedyFallbackForInvalidUtf8) {
  const auto env = small_env(false);
  std::vector<std::string> calls;
  // This stub records each piece it is given and returns the piece's length as a single id, so the
  // results show how the text was split.
  auto text_tok = [&](std::string_view s) {
    calls.emplace_back(s);
    return std::vector<TokenId>{static_cast<TokenId>(s.size())};
  };
  EXPECT_EQ(tokenize_with_greedy_fallback(env->trie(), text_tok, "abc"), std::vector<TokenId>{3});
  EXPECT_EQ(calls, std::vector<std::string>{"abc"});
  calls.clear();
  // The literal is split in two because a \x escape takes every following hex digit, and 'b' is a
  // hex digit. The invalid 0xFF byte becomes byte token 255 through the trie, and only the valid
  // runs "a" and "b" reach text_tok.
  EXPECT_EQ(tokenize_with_greedy_fallback(env->trie(), text_tok, "a\xFF" "b"), (std::vector<TokenId>{1, 255, 1}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

TEST(EarleyParser, RecursiveStartAcceptsOnlyWholeDerivations) {
  const auto env = small_env(false);
  Matcher m = make_matcher(env, request("lark", "start: \"(\" start \")\" | \"x\"\n"));
  const std::vector<TokenId> open = {'(', 'x'};
  ASSERT_TRUE(m.consume_tokens(open));
  auto acc = m.is_accepting();
  ASSERT_TRUE(acc);
  // The inner "x" completes start, but the outer "(" is still open.
  EXPECT_FALSE(*acc);  // "(x" completes an inner start, not the whole input
  const TokenId close = ')';
  ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&close, 1)));
  EXPECT_TRUE(*m.is_accepting());
}

}  // namespace
