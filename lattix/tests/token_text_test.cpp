/*
 * Tests how a token trie measures and decodes ids, parses bracketed ids, and renders single
 * tokens, token lists and token sets for display. The last two tests use the default trie
 * environment to check tokenization of marker-prefixed special text and plain special text.
 */
#include <gtest/gtest.h>

#include "lattix/tok_env.hpp"
#include "lattix/token_trie.hpp"

using namespace lattix;

namespace {

// The vocabulary size is the word count, and the result is dereferenced on the assumption that
// construction succeeded.
TokenTrie build(std::vector<Bytes> words, std::uint32_t eos) {
  TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = eos;
  return std::move(*TokenTrie::from_words(info, words));
}

TEST(TokenText, LengthsAndDecoders) {
  std::vector<Bytes> words(200, "x");
  words[0] = "a";
  words[5] = "\xFF<|end|>";
  words[12] = "\xFF<|u|>";
  words[13] = "";
  auto t = build(words, 199);
  // Special, empty and out-of-range ids are measured by their marker-plus-"[id]" form: id 5 gives
  // "\xFF[5]", 4 bytes; id 13 gives 5 bytes; id 123456 gives 9 bytes. Ordinary tokens use their
  // byte length, so "a" gives 1.
  EXPECT_EQ(t.token_len(5), 4u);
  EXPECT_EQ(t.token_len(12), 5u);
  EXPECT_EQ(t.token_len(123456), 9u);
  EXPECT_EQ(t.token_len(0), 1u);
  EXPECT_EQ(t.token_len(13), 5u);
  std::vector<TokenId> ids = {0, 5, 13, 500};
  // Raw decoding writes every special, empty or unknown id as the marker followed by "[id]". With
  // specials enabled, specials print their text and the rest print "<[id]>"; with specials
  // disabled, all of them are dropped.
  EXPECT_EQ(t.decode_raw(ids), "a\xFF[5]\xFF[13]\xFF[500]");
  EXPECT_EQ(t.decode_with_specials(ids, true), "a<|end|><[13]><[500]>");
  EXPECT_EQ(t.decode_with_specials(ids, false), "a");
  EXPECT_TRUE(t.is_special_token(5));
  EXPECT_FALSE(t.is_special_token(0));
  // Special ids are looked up by the text after the marker byte.
  EXPECT_EQ(t.special_token_id("<|u|>"), 12u);
  EXPECT_EQ(t.special_token_id("<|v|>"), std::nullopt);
}

// The first value counts the bytes consumed, both brackets included. A '+' is accepted but '-' is
// not, empty digits are refused, and values over 4294967295 are refused. The digit count is
// limited no matter what the value is: 18 digits parse, 19 do not.
TEST(TokenText, ParseBracketedTokenId) {
  using R = std::optional<std::pair<std::size_t, TokenId>>;
  struct Case {
    Bytes in;
    R out;
  } cases[] = {
      {"[12]x", R({4, 12})}, {"[+7]", R({4, 7})},   {"[-7]", std::nullopt},
      {"[]", std::nullopt},  {"[+]", std::nullopt}, {"[4294967296]", std::nullopt},
      {"[4294967295]", R({12, 4294967295u})},       {"12]", std::nullopt},
      {"[0000000000000000001]", std::nullopt},  // "]" at byte 21
      {"[000000000000000001]", R({20, 1})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bracketed_token_id(c.in), c.out) << c.in;
}

// Quoting wraps only ordinary tokens. Specials show their text without the marker either way. A
// lone invalid byte shows as HEX, an empty token as EMPTY[id], the eos id as EOS and an id past
// the vocabulary as OOB[id]. Newlines and backslashes are escaped; quote characters are left as
// they are.
TEST(TokenText, DisplayForms) {
  std::vector<Bytes> words = {"hello", "a\"b", "line\n", "\xFF", "\xFF<|end|>", "", "\xC3", "back\\slash", "\xFF<|eos|>", "'q'"};
  auto t = build(words, 8);
  struct Case {
    TokenId id;
    bool quoted;
    std::string out;
  } cases[] = {
      {0, true, "\u27E8hello\u27E9"},
      {0, false, "hello"},
      {1, true, "\u27E8a\"b\u27E9"},
      {2, false, "line\\n"},
      {3, false, "\u227AHEX[ff]\u227B"},
      {4, true, "<|end|>"},
      {5, true, "\u227AEMPTY[5]\u227B"},
      {6, true, "\u227AHEX[c3]\u227B"},
      {7, false, "back\\\\slash"},
      {8, true, "\u227AEOS\u227B"},
      {9, false, "'q'"},
      {10, true, "\u227AOOB[10]\u227B"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.token_display(c.id, c.quoted), c.out) << c.id;
  // After the special marker, each byte that starts no character becomes one U+FFFD.
  EXPECT_EQ(build({"\xFF<|\xE2\x82|>"}, 1).token_display(0, true), "<|\uFFFD\uFFFD|>");
}

// A list of 201 tokens keeps only its tail, after a leading ellipsis, so the first token 7 is not
// shown. Sets print "count/vocab;" followed by their members, with EOS named as such. Nearly full
// sets print "ALL EXCEPT" and the missing ids. At most 50 members are listed before " ...".
TEST(TokenText, DescribeTokensAndSets) {
  std::vector<Bytes> words;
  for (int i = 0; i < 1000; ++i) words.push_back("t" + std::to_string(i));
  auto t = build(words, 999);
  std::vector<TokenId> two = {1, 2};
  EXPECT_EQ(t.describe_tokens(two, true), "\u27E6t1\u2027t2\u27E7");
  std::vector<TokenId> many(201, 3);
  many[0] = 7;
  auto d = t.describe_tokens(many, false);
  EXPECT_EQ(d.rfind("\u2026t3\u2027", 0), 0u);
  EXPECT_EQ(d.find("t7"), std::string::npos);

  auto three = t.alloc_token_set();
  for (TokenId id : {4, 5, 6}) three.allow(id);
  EXPECT_EQ(t.describe_token_set(three), "TokenSet: 3/1000; \u27E8t4\u27E9 \u27E8t5\u27E9 \u27E8t6\u27E9");
  auto all_but = t.alloc_token_set();
  all_but.set_all(true);
  all_but.disallow(17);
  EXPECT_EQ(t.describe_token_set(all_but), "TokenSet: 999/1000; ALL EXCEPT \u27E8t17\u27E9");
  auto full = t.alloc_token_set();
  full.set_all(true);
  EXPECT_EQ(t.describe_token_set(full), "TokenSet: 1000/1000; ALL EXCEPT ");
  auto sixty = t.alloc_token_set();
  sixty.allow_range(0, 59);
  auto s = t.describe_token_set(sixty);
  EXPECT_EQ(s.substr(s.size() - 4), " ...");
  EXPECT_EQ(std::count(s.begin(), s.end(), ' '), 2 + 50);  // "TokenSet: 60/1000; " + 50 separators
  auto with_eos = t.alloc_token_set();
  with_eos.allow(999);
  with_eos.allow(0);
  EXPECT_EQ(t.describe_token_set(with_eos), "TokenSet: 2/1000; EOS \u27E8t0\u27E9");
}

// The second value is the number of leading ids up to and including the last resolved marker
// token: 3 for "ab" plus the user token, 1 when "x" follows the end token. An unresolved marker
// byte is dropped and the bytes after it become one token per byte.
TEST(TokEnv, MarkerTokenization) {
  auto env = default_trie_tokenizer();
  ASSERT_TRUE(env.has_value());
  using Out = std::pair<std::vector<TokenId>, std::size_t>;
  const Bytes far = "\xFF<" + Bytes(100, 'x') + ">";
  struct Case {
    Bytes in;
    Out out;
  } cases[] = {
      {"", Out({}, 0)},
      {"ab\xFF<|user|>", Out({97, 98, 258}, 3)},
      {"\xFF[7]", Out({7}, 1)},
      {"\xFF[7]a", Out({7, 97}, 1)},
      {"\xFF[999]", Out({'[', '9', '9', '9', ']'}, 0)},
      {"\xFF<|nope|>", Out({'<', '|', 'n', 'o', 'p', 'e', '|', '>'}, 0)},
      {"\xFF[7", Out({'[', '7'}, 0)},
      {"a\xFF", Out({'a'}, 0)},
      {"\xFF<|end|>\xFF<|end|>", Out({261, 261}, 2)},
      {"\xFF<|end|>x", Out({261, 'x'}, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(env->tokenize_bytes_marker(c.in), c.out) << c.in;
  // A ">" more than 100 bytes after the marker is not seen.
  auto [ids, fixed] = env->tokenize_bytes_marker(far);
  EXPECT_EQ(ids.size(), far.size() - 1);
  EXPECT_EQ(fixed, 0u);
}

// In the default vocabulary, ids 0 to 255 are the single bytes, 260 is assistant, 261 is both end
// and eos, and there are six special ids. tokenize_special_text finds special texts without a
// marker and sends the pieces between them to the callback, whose ids 1000+n record the order of
// the pieces.
TEST(TokEnv, DefaultVocabularyAndSpecialText) {
  auto handle = default_trie_tok_env();
  ASSERT_TRUE(handle.has_value());
  const TokEnv& env = **handle;
  EXPECT_EQ(env.eos_token(), 261u);
  EXPECT_TRUE(env.canonical_tokenization());
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  auto ids = env.tokenize_bytes(all);
  ASSERT_EQ(ids.size(), 256u);
  for (TokenId i = 0; i < 256; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(env.tokenize_bytes("\xFF<|assistant|>"), std::vector<TokenId>{260});

  std::vector<Bytes> pieces;
  auto tok = [&](BytesView p) {
    pieces.emplace_back(p);
    return std::vector<TokenId>{static_cast<TokenId>(1000 + pieces.size())};
  };
  const TokenTrie& trie = env.trie();
  EXPECT_EQ(trie.tokenize_special_text("a<|user|>b", tok), (std::vector<TokenId>{1001, 258, 1002}));
  EXPECT_EQ(pieces, (std::vector<Bytes>{"a", "b"}));
  pieces.clear();
  EXPECT_EQ(trie.tokenize_special_text("a<x>b", tok), (std::vector<TokenId>{1001, 1002}));
  EXPECT_EQ(pieces, (std::vector<Bytes>{"a<x>", "b"}));
  pieces.clear();
  EXPECT_EQ(trie.tokenize_special_text("<<|end|>>", tok), (std::vector<TokenId>{1001, 261, 1002}));
  EXPECT_EQ(pieces, (std::vector<Bytes>{"<", ">"}));
  auto special = trie.special_token_ids();
  ASSERT_TRUE(special.has_value());
  EXPECT_EQ(special->size(), 6u);
}

}  // namespace
