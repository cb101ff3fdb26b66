// Machine-independent cost bounds of token masks: along fixed token paths through four grammars,
// the trie nodes walked, Earley items and lexer cost summed over the steps must stay within the
// recorded bounds, and the masks must agree with token validation. A change that makes the mask
// walks do more work fails here instead of only showing up in the benchmarks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "slicer.hpp"
#include "quadrel/token_parser.hpp"
#include "word_env.hpp"

using namespace quadrel;

namespace {

using test::word_env;

// One context walking the whole trie and one walking the default slices, over one environment.
std::pair<std::shared_ptr<ParserContext>, std::shared_ptr<ParserContext>> whole_and_sliced(const lattix::TokEnvHandle& env) {
  auto whole = ParserContext::create(env, {});
  auto slicer = Slicer::create(env, default_slices());
  if (!whole || !slicer) return {};
  auto sliced = ParserContext::create(env, {}, std::make_shared<const SlicerBiasComputer>(*slicer), default_slices());
  if (!sliced) return {};
  return {*whole, *sliced};
}

// Two started requests on one grammar: the first computes masks, the second validates tokens.
std::pair<Result<TokenParser>, Result<TokenParser>> started_pair(const ParserContext& ctx,
                                                                 const TopLevelGrammar& grammar) {
  std::pair pair{TokenParser::from_grammar_with_context(ctx, grammar),
                 TokenParser::from_grammar_with_context(ctx, grammar)};
  for (auto* request : {&pair.first, &pair.second}) {
    if (request->has_value()) (*request)->start_without_prompt();
  }
  return pair;
}

// 256 single bytes, then words, spaced words, numbers, non-ASCII pieces and JSON punctuation
// fused with letters, so that the trie has deep subtrees mixing letters, blanks and quotes.
lattix::TokEnvHandle synthetic_env() {
  static const lattix::TokEnvHandle env = [] {
    test::WordList w;
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    static const char* const kPunct[] = {"\":", "\",", "{\"", "\"}", "},", "[\"", "\":\"", "\", \"", "...", "();", "\\n"};
    static const char* const kWide[] = {"\xC3\xA9", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xD0\xB6", "\x7F"};
    const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
    while (w.size() < 12000) {
      std::string t;
      switch (next() % 8) {
        case 0: t = std::to_string(next() % 10000); break;
        case 1: t = kPunct[next() % std::size(kPunct)]; t += letters.substr(next() % 20, next() % 4); break;
        case 2: t = std::string(1 + next() % 4, ' '); break;
        case 3: t = std::string(next() % 2 ? " " : "") + kWide[next() % std::size(kWide)] + letters.substr(next() % 20, next() % 3); break;
        default: {
          if (next() % 2) t = " ";
          for (std::size_t i = 0, n = 2 + next() % 8; i < n; ++i) t.push_back(letters[std::min(next() % 26, next() % 26)]);
          if (next() % 8 == 0) t[0] = static_cast<char>(t[0] == ' ' ? ' ' : t[0] - 32);
        }
      }
      w.add(std::move(t));
    }
    return std::move(w).env();
  }();
  return env;
}

struct Bound {
  std::uint64_t trie_nodes, items, lexer_cost;
};

struct Case {
  const char* name;
  const char* type;
  const char* text;
  const char* document;
  Bound bound;  // recorded sums over the path plus about a tenth
};

const Case kCases[] = {
    {"nested schema", "json_schema",
     R"({"type":"object","properties":{"id":{"type":"string","pattern":"^[a-z]{3}-[0-9]{4}$"},"kind":{"enum":["alpha","beta","gamma"]},)"
     R"("when":{"type":"string","format":"date"},"tags":{"type":"array","items":{"type":"string","maxLength":20},"maxItems":8},)"
     R"("owner":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0,"maximum":150}},)"
     R"("required":["name","age"]}},"required":["id","kind","when","owner","tags"]})",
     R"({"id":"abc-1234","kind":"beta","when":"2024-05-17","tags":["alpha team","red","blue sky"],)"
     R"("owner":{"name":"Jane Q. Public","age":42}})",
     {296000, 400, 19100}},
    {"free text", "json_schema", R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})",
     "{\"text\":\"the rain in spain stays mainly on the plain, or so they say; the quick brown fox jumps over the lazy dog "
     "\\\"twice\\\" near 42 rivers\"}",
     {10500, 60, 3600}},
    {"lark", "lark",
     "start: stmt+\nstmt: NAME \"=\" expr \";\"\nexpr: term ((\"+\"|\"-\") term)*\nterm: NAME | NUMBER | \"(\" expr \")\"\n"
     "%import common.CNAME -> NAME\n%import common.NUMBER\n%ignore /[ \\t\\n]+/\n",
     "alpha = beta + 12;\ngamma = (alpha - 3) + delta;\nomega = ((gamma + 7) - epsilon) + 1024;\n",
     {42300, 1060, 370}},
    {"regex", "regex", "([A-Z][a-z]+ ){2,6}(19|20)[0-9]{2}\\.", "Hello Wonderful World Again 1999.", {20000, 2, 790}},
};

TEST(MaskCost, FixedPathsStayWithinRecordedCounters) {
  const auto env = synthetic_env();
  const TokenId vocab = env->trie().vocab_size();
  auto ctx = ParserContext::create(env, {});
  ASSERT_TRUE(ctx.has_value());
  (*ctx)->stderr_log_level = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto grammar = top_level_from_constraint_type(c.type, c.text);
    ASSERT_TRUE(grammar.has_value());
    // `p` is counted; `q` follows the same path and is the one the oracle probes, so that its
    // validations build no lexer state that `p` would then find ready.
    auto [p, q] = started_pair(**ctx, *grammar);
    ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
    const std::vector<TokenId> doc = env->tokenize_bytes(c.document);
    Bound sum{0, 0, 0};
    for (std::size_t step = 0; step < doc.size(); ++step) {
      auto mask = p->compute_mask();
      ASSERT_TRUE(mask.has_value()) << mask.error().display();
      ASSERT_TRUE(mask->contains(doc[step])) << "step " << step;
      const EarleyStats& s = p->last_step_stats();
      sum.trie_nodes += s.trie_nodes_walked;
      sum.items += s.all_items;
      sum.lexer_cost += s.lexer_cost;
      // Every token the mask allows validates, and no other does (every few steps: the oracle
      // is a whole pass over the vocabulary).
      if (step % 6 == 0) {
        auto same = q->compute_mask();
        ASSERT_TRUE(same.has_value());
        ASSERT_EQ(*same, *mask);
        for (TokenId t = 0; t < vocab; ++t) {
          auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(mask->contains(t), *v == 1) << "token " << env->trie().describe_token(t) << " step " << step;
        }
      }
      ASSERT_TRUE(p->consume_token(doc[step]).has_value()) << "step " << step;
      ASSERT_TRUE(q->consume_token(doc[step]).has_value()) << "step " << step;
    }
    std::printf("%s: trie_nodes=%llu items=%llu lexer_cost=%llu\n", c.name, static_cast<unsigned long long>(sum.trie_nodes),
                static_cast<unsigned long long>(sum.items), static_cast<unsigned long long>(sum.lexer_cost));
    EXPECT_LE(sum.trie_nodes, c.bound.trie_nodes);
    EXPECT_LE(sum.items, c.bound.items);
    EXPECT_LE(sum.lexer_cost, c.bound.lexer_cost);
  }
}

// Letters, short words over them, the same words followed by blanks, operators and quotes, and
// blank- or quote-led words: subtrees of the letters hold tokens that end a lexeme part-way, so a
// walk below them depends on the parser, while the words alone only continue one.
lattix::TokEnvHandle operator_env() {
  static const lattix::TokEnvHandle env = [] {
    test::WordList w;
    auto add = [&](std::string t) { w.add(std::move(t)); };
    std::vector<std::string> words;
    const std::string letters = "abcde";
    for (char a : letters) {
      words.emplace_back(1, a);
      for (char b : letters) {
        words.push_back(std::string{a, b});
        for (char c : letters) words.push_back(std::string{a, b, c});
      }
    }
    for (const std::string& x : words) {
      add(x);
      add(" " + x);
      add("\"" + x);
      if (x.size() > 2) continue;
      for (const char* tail : {" ", "=", ";", "+", " =", " +", "1", "\"", "\":", "\"}", " ;"}) add(x + tail);
    }
    for (const char* t : {"{\"", "\":\"", "\"}", "12", "123", " = ", " + ", ";\n"}) add(t);
    return std::move(w).env();
  }();
  return env;
}

struct MemoCase {
  const char* name;
  const char* type;
  const char* text;
  const char* warm;  // walked first, then rolled back
  const char* path;  // walked by the warmed parser and by a fresh one
};

const MemoCase kMemoCases[] = {
    {"statements", "lark",
     "start: stmt+\nstmt: NAME \"=\" expr \";\"\nexpr: term ((\"+\"|\"-\") term)*\nterm: NAME | NUMBER\n"
     "NAME: /[a-e]+/\nNUMBER: /[0-9]+/\n%ignore /[ \\n]+/\n",
     "ab = cd + ea + b;\nde=a;", "abc=de+a;ab = c + 123;\ncc=d;"},
    {"object", "json_schema", R"({"type":"object","properties":{"ab":{"type":"string"},"cd":{"type":"string"}},"required":["ab","cd"]})",
     R"({"ab":"eda cb","cd":"a"})", R"({"ab":"abc de","cd":"eeb"})"},
    {"words", "regex", "([a-e]+ ){2,5}[a-e]+=[0-9]+;", "abc de a b=1;", "ab cde eab c dd=123;"},
    {"bounded strings", "json_schema",
     R"({"type":"object","properties":{"ab":{"type":"string","maxLength":9},"cd":{"type":"string","maxLength":40}},"required":["ab","cd"]})",
     R"({"ab":"ab cd","cd":"abc de abc de abc de abc de"})", R"({"ab":"eda cb e","cd":"a b c d e ab cd ea bb cc dd ee a"})"},
};

// A lexer whose memo holds walks from other rows and paths gives the masks of a fresh lexer, with
// whole-trie walks and with sliced ones (several tries walked by one lexer).
TEST(MaskMemo, WarmedLexerGivesTheMasksOfAFreshOne) {
  const auto env = operator_env();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  for (const auto* ctx : {&whole, &sliced}) {
    (*ctx)->stderr_log_level = 0;
    for (const MemoCase& c : kMemoCases) {
      SCOPED_TRACE(std::string(c.name) + (ctx == &whole ? " whole" : " sliced"));
      auto grammar = top_level_from_constraint_type(c.type, c.text);
      ASSERT_TRUE(grammar.has_value());
      auto warmed = TokenParser::from_grammar_with_context(**ctx, *grammar);
      auto fresh = TokenParser::from_grammar_with_context(**ctx, *grammar);
      ASSERT_TRUE(warmed.has_value() && fresh.has_value()) << warmed.error().display();
      warmed->start_without_prompt();
      fresh->start_without_prompt();
      const std::vector<TokenId> warm = env->tokenize_bytes(c.warm);
      for (const TokenId t : warm) {
        ASSERT_TRUE(warmed->compute_mask().has_value());
        ASSERT_TRUE(warmed->consume_token(t).has_value()) << env->trie().describe_token(t);
      }
      ASSERT_TRUE(warmed->rollback(warm.size()).has_value());
      const std::vector<TokenId> path = env->tokenize_bytes(c.path);
      for (std::size_t step = 0; step < path.size(); ++step) {
        auto a = warmed->compute_mask();
        auto b = fresh->compute_mask();
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_TRUE(b->contains(path[step])) << "step " << step;
        ASSERT_EQ(*a, *b) << "step " << step << ": warmed " << env->trie().describe_token_set(*a) << "\nfresh "
                          << env->trie().describe_token_set(*b);
        ASSERT_TRUE(warmed->consume_token(path[step]).has_value());
        ASSERT_TRUE(fresh->consume_token(path[step]).has_value());
      }
    }
  }
}

// Two tries over one vocabulary (the second without the tokens that start with "b") walked by
// parsers sharing one lexer: the walks of the first leave the masks of the second unchanged.
TEST(MaskMemo, TriesOfOneVocabularyKeepApart) {
  const auto env = operator_env();
  const lattix::TokenTrie& trie = env->trie();
  auto keep = trie.alloc_token_set();
  for (TokenId t = 0; t < trie.vocab_size(); ++t)
    if (trie.token_bytes(t).empty() || trie.token_bytes(t)[0] != 'b') keep.allow(t);
  auto part_trie = trie.filter_by_token_set(keep);
  ASSERT_TRUE(part_trie.has_value());
  const auto part_env = std::make_shared<const lattix::TrieTokEnv>(std::move(*part_trie), false);
  auto ctx = ParserContext::create(env, {});
  ASSERT_TRUE(ctx.has_value());
  (*ctx)->stderr_log_level = 0;
  auto grammar = top_level_from_constraint_type("regex", "([a-e]+ ){2,5}[a-e]+=[0-9]+;");
  ASSERT_TRUE(grammar.has_value());
  auto tp = TokenParser::from_grammar_with_context(**ctx, *grammar);
  ASSERT_TRUE(tp.has_value());
  EarleyParser& p = tp->parser();
  EarleyParser fresh = p.deep_copy();
  EarleyParser shared = p;
  const TrieBiasComputer whole(env), part(part_env);
  const auto all = p.compute_bias(whole, "");
  const auto expected = fresh.compute_bias(part, "");
  const auto got = shared.compute_bias(part, "");
  EXPECT_TRUE(all.contains(trie.token_id("bad").value()));
  EXPECT_FALSE(expected.contains(trie.token_id("bad").value()));
  EXPECT_EQ(got, expected) << "shared lexer " << trie.describe_token_set(got) << "\nfresh lexer " << trie.describe_token_set(expected);
}

}  // namespace

namespace {

// Inside strings bounded by maxLength, shorter and longer than the trie is deep, at positions far
// from the bound and next to it: the masks of the whole-vocabulary walk (which keeps the short
// tokens' mask between positions) and of the sliced walk are the tokens that validate.
TEST(MaskBoundedStrings, MasksAreTheTokensThatValidate) {
  // The synthetic vocabulary and a few tokens far longer than the rest (blank runs, a dash rule,
  // long phrases), as in real vocabularies: the whole walk then keeps the short tokens' mask.
  const auto env = [] {
    const lattix::TokenTrie& base = synthetic_env()->trie();
    std::vector<std::string> w;
    for (TokenId t = 0; t + 1 < base.vocab_size(); ++t) w.emplace_back(base.token_bytes(t));
    for (int n : {16, 24, 32, 48, 64}) {
      w.push_back(std::string(static_cast<std::size_t>(n), ' '));
      w.push_back(std::string(static_cast<std::size_t>(n), '-'));
    }
    for (const char* t : {" the quick brown fox jumps over", " the lazy dog near the river bank", "abc de abc de abc de abc",
                          " and so on until the end is near", "\",\"d\":\"beta\"}"})
      w.emplace_back(t);
    return word_env(std::move(w));
  }();
  const TokenId vocab = env->trie().vocab_size();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  const char* schema =
      R"({"type":"object","properties":{"a":{"type":"string","maxLength":6},"b":{"type":"string","maxLength":24},)"
      R"("c":{"type":"string","minLength":3,"maxLength":120},"d":{"enum":["alpha","beta"]}},"required":["a","b","c","d"],)"
      R"("additionalProperties":false})";
  const std::string document =
      "{\"a\":\"caf\xC3\xA9s\",\"b\":\"the rain in spain, ok\",\"c\":\"the quick brown fox jumps over the lazy dog "
      "\\\"twice\\\" near 42 rivers; caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 and so on until the end is near\",\"d\":\"beta\"}";
  const std::vector<TokenId> doc = env->tokenize_bytes(document);
  for (const auto* ctx : {&whole, &sliced}) {
    SCOPED_TRACE(ctx == &whole ? "whole" : "sliced");
    (*ctx)->stderr_log_level = 0;
    auto grammar = top_level_from_constraint_type("json_schema", schema);
    ASSERT_TRUE(grammar.has_value());
    auto [p, q] = started_pair(**ctx, *grammar);
    ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
    for (std::size_t step = 0; step <= doc.size(); ++step) {
      auto mask = p->compute_mask();
      ASSERT_TRUE(mask.has_value()) << mask.error().display();
      if (step % 4 == 0 || step == doc.size()) {
        for (TokenId t = 0; t < vocab; ++t) {
          auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(mask->contains(t), *v == 1) << "token " << env->trie().describe_token(t) << " step " << step;
        }
      }
      if (step == doc.size()) break;
      ASSERT_TRUE(mask->contains(doc[step])) << "step " << step;
      ASSERT_TRUE(p->consume_token(doc[step]).has_value()) << "step " << step;
      ASSERT_TRUE(q->consume_token(doc[step]).has_value()) << "step " << step;
    }
  }
}

}  // namespace

namespace {

// Runs of one letter from 1 to 30 bytes, words and spaced words of 2 to 12 letters, the same
// fused with a closing quote, escapes and two-byte letters: walks inside a bounded repetition
// meet subtrees deeper than the count left, whose tokens are accepted down to the bound only.
lattix::TokEnvHandle bounded_env() {
  static const lattix::TokEnvHandle env = [] {
    test::WordList w;
    auto add = [&](std::string t) { w.add(std::move(t)); };
    for (char c : std::string("abxyz")) {
      for (std::size_t n = 2; n <= 30; ++n) add(std::string(n, c));
      add(std::string(5, c) + "\"");
      add(std::string(9, c) + "\",");
    }
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    };
    const std::string letters = "abcxyz";
    for (int k = 0; k < 600; ++k) {
      std::string t = next() % 3 == 0 ? " " : "";
      for (std::size_t i = 0, n = 2 + next() % 11; i < n; ++i) t.push_back(letters[next() % letters.size()]);
      if (next() % 7 == 0) t += "\xC3\xA9";
      if (next() % 9 == 0) t += "\\n";
      add(t);
    }
    for (const char* t : {"{\"", "\":\"", "\",\"", "\"}", "\"]", "[\"", "\":[\"", "\\\"", "\xC3\xA9\xC3\xA9"}) add(t);
    // The bytes between a key and its string value fused with the value's first letters: a mask
    // taken after a forced key walks below them, deeper than the string's bound.
    for (std::size_t n = 1; n <= 9; ++n) {
      add("\":\"" + std::string(n, 'a'));
      add("\":\"" + std::string("abxyzabxy").substr(0, n));
    }
    return std::move(w).env();
  }();
  return env;
}

struct OracleCase {
  const char* name;
  const char* type;
  const char* text;
  const char* path;
};

const OracleCase kOracleCases[] = {
    {"maxLength", "json_schema", R"({"type":"string","maxLength":7})", R"("abc xy")"},
    {"min and max length", "json_schema", R"({"type":"string","minLength":4,"maxLength":11})", R"("zzzzzzzzzzz")"},
    {"two-byte letters", "json_schema", R"({"type":"string","maxLength":6})", "\"a\xC3\xA9\xC3\xA9" "bx\""},
    {"escapes", "json_schema", R"({"type":"string","maxLength":5})", R"("a\nb\"")"},
    {"counted regex", "regex", "[a-z]{3,9}( [a-z]{1,4}){0,2}", "xyzab cab y"},
    {"nested counts", "regex", "(x[ab]{1,3}){2,4}y{0,5}", "xabxbbbxaxayy"},
    {"count of an alternation", "regex", "(ab|xyz|c){2,7} ?[a-z]{0,3}", "abxyzcab xa"},
    {"enum beside bounded strings", "json_schema",
     R"({"type":"object","properties":{"k":{"enum":["abc","xyzzy"]},"v":{"type":"string","maxLength":3},)"
     R"("o":{"type":"object","properties":{"w":{"type":"string","minLength":2,"maxLength":13}},"required":["w"]}},)"
     R"("required":["k","v","o"],"additionalProperties":false})",
     R"({"k":"xyzzy","v":"ab","o":{"w":"bbbbbbbbbbbbb"}})"},
    {"count past the deepest token", "regex", "[abxyz]{0,40}( [a-z]{1,31}){0,2}",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
    {"maxLength at the deepest token", "json_schema", R"({"type":"string","maxLength":30})",
     R"("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")"},
    {"minLength past the deepest token", "json_schema", R"({"type":"string","minLength":33,"maxLength":45})",
     R"("yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy")"},
    {"forced key before a bounded string", "json_schema",
     R"({"type":"object","properties":{"k":{"type":"string","maxLength":4}},"required":["k"],"additionalProperties":false})",
     R"({"k":"abab"})"},
    {"array of bounded strings", "json_schema",
     R"({"type":"array","items":{"type":"string","maxLength":10},"maxItems":3})", R"(["aaaaaaaaaa","x","yyyyy"])"},
};

// Along `path_text`, tokenized over `env`, every mask of a request on `ctx` holds exactly the
// tokens (all but the last id) that validate one by one on a second request.
void expect_masks_validate(const lattix::TokEnvHandle& env, const ParserContext& ctx, const TopLevelGrammar& grammar,
                           const char* path_text) {
  const TokenId vocab = env->trie().vocab_size();
  auto [p, q] = started_pair(ctx, grammar);
  ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
  const std::vector<TokenId> path = env->tokenize_bytes(path_text);
  for (std::size_t step = 0; step < path.size(); ++step) {
    auto mask = p->compute_mask();
    ASSERT_TRUE(mask.has_value()) << mask.error().display();
    for (TokenId t = 0; t + 1 < vocab; ++t) {
      auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(mask->contains(t), *v == 1) << "token " << env->trie().describe_token(t) << " step " << step;
    }
    ASSERT_TRUE(p->consume_token(path[step]).has_value()) << "step " << step;
    ASSERT_TRUE(q->consume_token(path[step]).has_value()) << "step " << step;
  }
}

// Inside bounded repetitions every mask, from the whole trie and from slices, holds exactly the
// tokens that validate one by one.
TEST(MaskOracle, BoundedRepetitionsAgreeWithTokenValidation) {
  const auto env = bounded_env();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  for (const auto* ctx : {&whole, &sliced}) {
    (*ctx)->stderr_log_level = 0;
    for (const OracleCase& c : kOracleCases) {
      SCOPED_TRACE(std::string(c.name) + (ctx == &whole ? " whole" : " sliced"));
      auto grammar = top_level_from_constraint_type(c.type, c.text);
      ASSERT_TRUE(grammar.has_value()) << grammar.error().display();
      expect_masks_validate(env, **ctx, *grammar, c.path);
    }
  }
}

}  // namespace

namespace {

// With canonical tokenization the bytes forced after a key are walked as a prefix: the mask taken
// there holds the tokens that continue that prefix into a bounded string, down to the bound
// counted from the start of the token, and is exactly the tokens that validate.
TEST(MaskOracle, ForcedBytesBeforeABoundedString) {
  const lattix::TokenTrie& words = bounded_env()->trie();
  const auto env = std::make_shared<const lattix::TrieTokEnv>(words, true);
  const TokenId vocab = words.vocab_size();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  const char* schema =
      R"({"type":"object","properties":{"k":{"type":"string","maxLength":4}},"required":["k"],"additionalProperties":false})";
  const auto fused = *words.token_id("\":\"ab");
  // The second request of each context finds the lexer states of the first, whose known
  // transitions let the walk mark subtrees down to the bound without visiting their nodes.
  for (const auto* ctx : {&whole, &whole, &sliced, &sliced}) {
    SCOPED_TRACE(ctx == &whole ? "whole" : "sliced");
    (*ctx)->stderr_log_level = 0;
    auto grammar = top_level_from_constraint_type("json_schema", schema);
    ASSERT_TRUE(grammar.has_value());
    auto [p, q] = started_pair(**ctx, *grammar);
    ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
    bool below_prefix = false;
    for (const char* piece : {"{\"", "k", "\":\"ab"}) {
      auto mask = p->compute_mask();
      ASSERT_TRUE(mask.has_value()) << mask.error().display();
      if (mask->count() > 1) {
        below_prefix = below_prefix || mask->contains(fused);
        for (TokenId t = 0; t + 1 < vocab; ++t) {
          auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(mask->contains(t), *v == 1) << "token " << words.describe_token(t) << " before " << piece;
        }
      }
      const TokenId t = *words.token_id(piece);
      ASSERT_TRUE(mask->contains(t)) << piece;
      ASSERT_TRUE(p->consume_token(t).has_value()) << piece;
      ASSERT_TRUE(q->consume_token(t).has_value()) << piece;
    }
    EXPECT_TRUE(below_prefix);
  }
}

}  // namespace

namespace {

struct ReplayCase {
  const char* name;
  const char* type;
  const char* text;
  const char* first;   // the first request's path, which fills the lexer's memo
  const char* second;  // the next request's path, whose walks replay those entries
};

const ReplayCase kReplayCases[] = {
    {"two bounds and an open string", "json_schema",
     R"({"type":"object","properties":{"s":{"type":"string","maxLength":12},"t":{"type":"array","items":)"
     R"({"type":"string","maxLength":16}},"u":{"type":"string"}},"required":["s","t","u"],"additionalProperties":false})",
     R"({"s":"abc xyz","t":["aaaaaaaaaaaaaaaa","bx"],"u":"zzz yy x"})",
     R"({"s":"xyzab cab y","t":["cab","yyyyyyy xa","abcxyzabcxyzab"],"u":"a"})"},
    {"counted words", "regex", "([a-z]{2,12} ){1,3}[abxyz]{0,40}", "abc xyzab bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
     "ab cab xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
};

// A request whose walks replay the memo entries another request on the same grammar stored, from
// the whole trie and from slices, gets exactly the tokens that validate one by one.
TEST(MaskOracle, MemoEntriesReplayedAcrossRequests) {
  const auto env = bounded_env();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  for (const auto* ctx : {&whole, &sliced}) {
    (*ctx)->stderr_log_level = 0;
    for (const ReplayCase& c : kReplayCases) {
      auto grammar = top_level_from_constraint_type(c.type, c.text);
      ASSERT_TRUE(grammar.has_value()) << grammar.error().display();
      for (const char* path_text : {c.first, c.second}) {
        SCOPED_TRACE(std::string(c.name) + (ctx == &whole ? " whole " : " sliced ") + path_text);
        expect_masks_validate(env, **ctx, *grammar, path_text);
      }
    }
  }
}

}  // namespace

namespace {

// A trie whose "a" subtree holds "a\"" and words of b..e below "ab" with a control byte
// here and there (so neither subtree is accepted whole): below minLength the quote is refused
// and "a" walks lexer-only; from minLength on it ends the string, and only "ab" walks so.
lattix::TokEnvHandle nested_memo_env() {
  static const lattix::TokEnvHandle env = [] {
    test::WordList w;
    const std::string letters = "bcde";
    std::vector<std::string> level{"a"};
    for (int depth = 0; depth < 4; ++depth) {
      std::vector<std::string> next;
      for (const std::string& s : level)
        for (char c : letters) next.push_back(s + c);
      for (const std::string& s : next) w.add(s);
      for (std::size_t k = 0; k < next.size(); k += 5) w.add(next[k] + "\x01");
      level = std::move(next);
    }
    for (const char* t : {"a\"", "bbbb", "bbbbb", "bb"}) w.add(t);
    return std::move(w).env();
  }();
  return env;
}

// An entry stored below a subtree that ended a lexeme is replayed inside a walk of the enclosing
// subtree that ends none: the enclosing entry stored by that walk holds its positions too, so a
// later item served from it gets the tokens that validate.
TEST(MaskOracle, InnerMemoEntryInsideARecordedWalk) {
  const auto env = nested_memo_env();
  const lattix::TokenTrie& trie = env->trie();
  const TokenId vocab = trie.vocab_size();
  const auto [whole, sliced] = whole_and_sliced(env);
  ASSERT_TRUE(whole && sliced);
  // Five letters into the first item (the quote after "a" ends it), then four into the next two
  // (there it is refused).
  const std::vector<std::string> pieces = {"[", "\"", "bbbbb", "b", "\"", ",", "\"", "bbbb", "bb", "\"",
                                           ",", "\"", "bbbb", "bb", "\"", "]"};
  for (const auto* ctx : {&whole, &sliced}) {
    SCOPED_TRACE(ctx == &whole ? "whole" : "sliced");
    (*ctx)->stderr_log_level = 0;
    auto grammar = top_level_from_constraint_type(
        "json_schema", R"({"type":"array","items":{"type":"string","minLength":6,"maxLength":40}})");
    ASSERT_TRUE(grammar.has_value());
    auto [p, q] = started_pair(**ctx, *grammar);
    ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
    for (std::size_t step = 0; step < pieces.size(); ++step) {
      auto mask = p->compute_mask();
      ASSERT_TRUE(mask.has_value()) << mask.error().display();
      for (TokenId t = 0; t + 1 < vocab; ++t) {
        auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(mask->contains(t), *v == 1) << "token " << trie.describe_token(t) << " step " << step;
      }
      const TokenId t = *trie.token_id(pieces[step]);
      ASSERT_TRUE(p->consume_token(t).has_value()) << "step " << step;
      ASSERT_TRUE(q->consume_token(t).has_value()) << "step " << step;
    }
  }
}

}  // namespace

namespace {

// Keys, the bytes between a key and its value, and letters fused with both, so that the bytes a
// grammar forces can be written by several tokens, some of them reaching into the value.
lattix::TokEnvHandle forced_env() {
  static const lattix::TokEnvHandle env = [] {
    test::WordList w;
    for (const char* t :
         {"{\"", "{\"k", "{\"k\":\"", "\"k", "k\"", "k\":", "k\":\"", "k\":\"ab", "\":", "\":\"", ":\"", ":\"ab", "\"", "\"a",
          "\"ab", "\":\"a", "\":\"ab", "\":\"aba", "\":\"abab", "\":\"ababa", "\",\"", "\",\"v", "\",\"v\":\"", "v\":\"", "v\":\"ab",
          "\"}", "b\"}", "ab\"}", "ab\"", "ab", "ba", "aba", "abab", "ababa", "ababab", "bb", "bbbb", "xy", "xyz", "key=", "key=ab",
          "=ab", "ab;", ";", "\\n", "\\\"", "\xC3\xA9", "a\xC3\xA9"})
      w.add(t);
    // Runs of one letter below the forced bytes, deeper than the bounds of the values.
    for (std::size_t n = 1; n <= 9; ++n) {
      w.add(std::string(n + 1, 'a'));
      w.add("\":\"" + std::string(n, 'a'));
      w.add("k\":\"" + std::string(n, 'a'));
    }
    return std::move(w).env();
  }();
  return env;
}

struct ForcedCase {
  const char* name;
  const char* type;
  const char* text;
  std::vector<const char*> path;  // tokens consumed one after another
};

const ForcedCase kForcedCases[] = {
    {"forced key before a bounded string", "json_schema",
     R"({"type":"object","properties":{"k":{"type":"string","maxLength":4}},"required":["k"],"additionalProperties":false})",
     {"{\"", "k", "\":\"ab", "ab", "\"}"}},
    {"forced key fused with the value", "json_schema",
     R"({"type":"object","properties":{"k":{"type":"string","maxLength":4}},"required":["k"],"additionalProperties":false})",
     {"{\"k\":\"", "ab", "a", "b", "\"}"}},
    {"forced key before an unbounded string", "json_schema",
     R"({"type":"object","properties":{"k":{"type":"string"}},"required":["k"],"additionalProperties":false})",
     {"{\"", "k", "\":\"ab", "ababab", "\xC3\xA9", "ab\"}"}},
    {"string at its bound forces the next key", "json_schema",
     R"({"type":"object","properties":{"k":{"type":"string","maxLength":2},"v":{"type":"string","minLength":1,"maxLength":3}},)"
     R"("required":["k","v"],"additionalProperties":false})",
     {"{\"", "k", "\":\"ab", "\",\"", "v", "\":\"", "aba", "\"}"}},
    {"forced literal before a counted class", "regex", "key=[ab]{0,4};", {"key=", "ab", "ab", ";"}},
    {"forced literal before an open class", "regex", "key=[ab]*;", {"key=ab", "ababab", "ab;"}},
    {"forced quote before a bounded value", "lark", "start: \"{\\\"k\\\":\\\"\" /[ab]{1,4}/ \"\\\"}\"",
     {"{\"", "k", "\":\"ab", "ab", "\"}"}},
};

// At every step of a path, and at its end, a mask holds exactly the tokens that consume, and a
// token consumes exactly when it validates on its own, both on a parser that computed the mask
// (and so pushed the forced bytes) and on one that did not. Where the parser forces bytes under
// canonical tokenization the mask narrows to the canonical token of those bytes, which consumes.
// Validating a list counts its leading accepted tokens: the rest of the path and the
// end-of-sequence token, and nothing after that.
TEST(MaskOracle, ForcedBytesMasksAgreeWithValidationAndConsumption) {
  const lattix::TokenTrie& words = forced_env()->trie();
  const TokenId vocab = words.vocab_size();
  const TokenId eos = vocab - 1;
  for (const bool canonical : {false, true}) {
    const auto env = std::make_shared<const lattix::TrieTokEnv>(words, canonical);
    const auto [whole, sliced] = whole_and_sliced(env);
    ASSERT_TRUE(whole && sliced);
    for (const auto* ctx : {&whole, &sliced}) {
      (*ctx)->stderr_log_level = 0;
      for (const ForcedCase& c : kForcedCases) {
        SCOPED_TRACE(fmt::format("{}{}{}", c.name, canonical ? " canonical" : "", ctx == &whole ? " whole" : " sliced"));
        auto grammar = top_level_from_constraint_type(c.type, c.text);
        ASSERT_TRUE(grammar.has_value()) << grammar.error().display();
        auto [p, q] = started_pair(**ctx, *grammar);
        ASSERT_TRUE(p.has_value() && q.has_value()) << p.error().display();
        std::vector<TokenId> path;
        for (const char* piece : c.path) path.push_back(*words.token_id(piece));
        for (std::size_t step = 0; step <= path.size(); ++step) {
          SCOPED_TRACE(fmt::format("step {}", step));
          auto mask = p->compute_mask();
          ASSERT_TRUE(mask.has_value()) << mask.error().display();
          const bool narrowed = canonical && mask->count() == 1;
          for (TokenId t = 0; t < vocab; ++t) {
            const std::string token = words.describe_token(t);
            auto v = q->validate_tokens_raw(std::span<const TokenId>(&t, 1));
            auto w = p->validate_tokens_raw(std::span<const TokenId>(&t, 1));
            ASSERT_TRUE(v.has_value() && w.has_value());
            TokenParser r = q->deep_clone();
            TokenParser rp = p->deep_clone();
            const bool consumed = r.consume_token(t).has_value();
            ASSERT_EQ(rp.consume_token(t).has_value(), consumed) << "token " << token << " after the mask";
            ASSERT_EQ(*v, consumed ? 1u : 0u) << "token " << token;
            ASSERT_EQ(*w, consumed ? 1u : 0u) << "token " << token << " after the mask";
            if (narrowed && t != eos) {
              ASSERT_TRUE(!mask->contains(t) || consumed) << "token " << token;
            } else {
              ASSERT_EQ(mask->contains(t), consumed) << "token " << token;
            }
          }
          std::vector<TokenId> rest(path.begin() + static_cast<std::ptrdiff_t>(step), path.end());
          rest.push_back(eos);
          rest.push_back(path.empty() ? eos : path.front());
          for (TokenParser* x : {&*p, &*q}) {
            auto n = x->validate_tokens_raw(rest);
            ASSERT_TRUE(n.has_value());
            ASSERT_EQ(*n, rest.size() - 1);
          }
          if (step == path.size()) break;
          ASSERT_TRUE(mask->contains(path[step]));
          ASSERT_TRUE(p->consume_token(path[step]).has_value());
          ASSERT_TRUE(q->consume_token(path[step]).has_value());
        }
      }
    }
  }
}

}  // namespace
