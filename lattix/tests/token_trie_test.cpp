#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "lattix/tok_env.hpp"
#include "lattix/token_trie.hpp"

using namespace lattix;

namespace {

TokenTrie build(std::vector<Bytes> words, std::uint32_t eos = 0) {
  TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = eos;
  auto t = TokenTrie::from_words(info, words);
  EXPECT_TRUE(t.has_value()) << t.error().display();
  return std::move(*t);
}

// A linear walker that enters every node: the byte path at each node is rebuilt from the layout
// alone (num_parents closes levels at leaves). Returns id -> bytes for every token met.
std::multimap<TokenId, Bytes> full_walk(const TokenTrie& t) {
  std::multimap<TokenId, Bytes> met;
  Bytes path;
  for (std::size_t i = 1; i < t.nodes().size(); ++i) {
    const TrieNode& n = t.node(i);
    path.push_back(static_cast<char>(n.byte()));
    if (auto tok = n.token_id()) met.emplace(*tok, path);
    if (n.size() == 1) path.resize(path.size() - std::min(path.size(), n.num_parents()));
  }
  EXPECT_TRUE(path.empty());
  return met;
}

// Duplicates (1 and 4), an empty token (3), prefix chains (a, ab, abc), bytes >= 0x80.
const std::vector<Bytes> kVocab = {"a", "ab", "abc", "", "ab", "b", "\xC3\xA9", "\xFF<|end|>", "zz", "z"};

TEST(TokenTrie, FullWalkMeetsEveryNonEmptyIdOnce) {
  auto t = build(kVocab);
  auto met = full_walk(t);
  for (TokenId id = 0; id < kVocab.size(); ++id) {
    EXPECT_EQ(met.count(id), kVocab[id].empty() ? 0u : 1u) << id;
    if (!kVocab[id].empty()) {
      EXPECT_EQ(met.find(id)->second, kVocab[id]);
    }
  }
  EXPECT_EQ(t.node(0).size(), t.nodes().size());
  EXPECT_EQ(t.max_token_len(), 8u);
  EXPECT_EQ(t.sorted_token_ids().size(), kVocab.size());
}

// The per-node index of what lies below a node: its bytes (ASCII one by one, every byte from
// 0x7F up as bit 127), its depth and its tokens in node order, also after filtering.
TEST(TokenTrie, IndexOfWhatLiesBelowANode) {
  auto whole = build(kVocab);
  auto half = whole.filter_by_token_set([&] {
    auto s = TokenSet::alloc(static_cast<std::uint32_t>(kVocab.size()));
    for (TokenId id : {0u, 2u, 6u, 9u}) s.allow(id);
    return s;
  }());
  ASSERT_TRUE(half.has_value());
  for (const TokenTrie* t : {&whole, &*half}) {
    for (std::size_t i = 0; i < t->nodes().size(); ++i) {
      std::array<std::uint64_t, 2> bytes{0, 0};
      std::size_t height = 0;
      std::vector<TokenId> tokens;
      // Rebuild from the layout: depth of each node below i, by a stack of subtree ends.
      std::vector<std::size_t> ends{i + t->node(i).size()};
      for (std::size_t j = i + 1; j < ends.front(); ++j) {
        while (j >= ends.back()) ends.pop_back();
        const unsigned b = std::min<unsigned>(t->node(j).byte(), 127);
        bytes[b / 64] |= std::uint64_t{1} << (b % 64);
        height = std::max(height, ends.size());
        ends.push_back(j + t->node(j).size());
        if (auto tok = t->node(j).token_id()) tokens.push_back(*tok);
      }
      EXPECT_EQ(t->bytes_below(i), bytes) << i;
      EXPECT_EQ(t->height_below(i), height) << i;
      const auto got = t->tokens_of_nodes(i + 1, i + t->node(i).size());
      EXPECT_EQ(std::vector<TokenId>(got.begin(), got.end()), tokens) << i;
    }
  }
  // "abc" below "a": two levels; the 0xFF and 0xC3 lead bytes share bit 127.
  const std::size_t a = *whole.child_at_bytes(0, "a");
  EXPECT_EQ(whole.height_below(a), 2u);
  EXPECT_NE(whole.bytes_below(0)[1] >> 63, 0u);
}

TEST(TokenTrie, Lookups) {
  auto t = build(kVocab);
  EXPECT_EQ(t.token_id("ab"), 1u);  // the lower of the duplicate ids
  EXPECT_EQ(t.token_id("abc"), 2u);
  EXPECT_EQ(t.token_id(""), std::nullopt);
  EXPECT_EQ(t.token_id("abcd"), std::nullopt);
  EXPECT_EQ(t.token_id("c"), std::nullopt);
  EXPECT_EQ(t.child_at_bytes(5, ""), 5u);
  EXPECT_EQ(t.token_bytes(3), "");
  EXPECT_EQ(t.token_bytes(4), "ab");
  EXPECT_EQ(t.token_bytes(100), "");
}

TEST(TokenTrie, GreedyTokenize) {
  auto t = build(kVocab);
  struct Case {
    Bytes in;
    std::vector<TokenId> out;
  } cases[] = {
      {"", {}},
      {"abcab", {2, 1}},           // longest match first
      {"abd", {1}},                // 'd' begins no token and is dropped
      {"qab", {1}},
      {"zzz", {8, 9}},
      {"\xC3\xA9\xC3", {6}},       // a lone lead byte is dropped
      {"ba", {5, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.greedy_tokenize(c.in), c.out) << c.in;
}

TEST(TokenTrie, LongestClosingChainLimit) {
  // The last token in byte order ends a chain of last children: its num_parents is its length.
  for (std::size_t len : {1024u, 1025u}) {
    std::vector<Bytes> words = {"a", Bytes(len, 'z')};
    TrieInfo info;
    info.vocab_size = 2;
    auto t = TokenTrie::from_words(info, words);
    if (len == 1024) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(full_walk(*t).size(), 2u);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().kind(), TrieError::Kind::InvalidVocabulary);
      EXPECT_EQ(t.error().display(), "assertion failed: num_parents <= (1 << PARENT_BITS) as usize");
    }
  }
}

TEST(TokenTrie, DeepTokenIsRefusedWithoutRecursion) {
  // A 100,000-byte token: refused by the closing-level limit, without exhausting the stack.
  std::vector<Bytes> words = {Bytes(100000, 'a'), "b"};
  TrieInfo info;
  info.vocab_size = 2;
  auto t = TokenTrie::from_words(info, words);
  ASSERT_FALSE(t.has_value());
}

TEST(TokenTrie, ConstructionRefusals) {
  std::vector<Bytes> words = {"a", "b"};
  TrieInfo info;
  info.vocab_size = 3;
  auto t = TokenTrie::from_words(info, words);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(), "assertion failed: info.vocab_size == words.len() as u32");
}

TEST(TokenTrie, EosTokens) {
  auto t = build(kVocab);
  std::vector<TokenId> eos = {7, 2};
  auto r = t.set_eos_tokens(eos);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->info().eos_id, 7u);
  EXPECT_EQ(std::vector<TokenId>(r->eos_tokens().begin(), r->eos_tokens().end()), eos);
  auto set = r->token_set_from_ids();
  EXPECT_EQ(set.count(), 2u);
  EXPECT_EQ(t.set_eos_tokens({}).error().display(), "eos_tokens must not be empty");
  std::vector<TokenId> bad = {10};
  EXPECT_EQ(t.set_eos_tokens(bad).error().display(), "EOS token ID 10 is out of range (vocab_size=10)");
}

TEST(TokenTrie, FilterByTokenSet) {
  auto t = build(kVocab);
  auto all = t.alloc_token_set();
  all.set_all(true);
  auto same = t.filter_by_token_set(all);
  ASSERT_TRUE(same.has_value());
  for (const char* s : {"a", "ab", "abc", "zz", "abd", "", "\xFF<|end|>"}) EXPECT_EQ(same->token_id(s), t.token_id(s)) << s;
  EXPECT_EQ(full_walk(*same), full_walk(t));

  auto none = t.filter_by_token_set(t.alloc_token_set());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->nodes().size(), 1u);
  for (TokenId id = 0; id < kVocab.size(); ++id) EXPECT_EQ(none->token_bytes(id), "");
  EXPECT_EQ(none->token_display(5, true), "\u227AEMPTY[5]\u227B");

  auto some = t.alloc_token_set();
  some.allow(4);  // the duplicate "ab" alone
  some.allow(2);
  auto f = t.filter_by_token_set(some);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->token_id("ab"), 4u);
  EXPECT_EQ(f->token_id("abc"), 2u);
  EXPECT_EQ(f->token_id("a"), std::nullopt);
}

}  // namespace

namespace {

// Random words over a small alphabet (deep shared prefixes, a few long words and bytes from 0x80
// up), `n` of them with every seventh left empty so the trie holds fewer tokens than the
// vocabulary; `n` is no multiple of 32, so the masks end in a partial word.
TokenTrie random_trie(std::size_t n) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::vector<Bytes> words;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes w;
    if (i % 7 != 3) {
      const std::size_t len = next() % 16 == 0 ? 20 + next() % 300 : 1 + next() % 9;
      for (std::size_t k = 0; k < len; ++k) w.push_back("abcde \xC3\xA9"[next() % 8]);
    }
    words.push_back(std::move(w));
  }
  return build(std::move(words));
}

// The mask a bit at a time: `before` plus the tokens at the chosen positions.
TokenSet expected_mask(const TokenTrie& t, const TokenSet& before, std::uint32_t base, const std::vector<bool>& chosen) {
  TokenSet want = before;
  const auto order = t.tokens_of_nodes(0, t.nodes().size());
  for (std::size_t k = 0; k < chosen.size(); ++k)
    if (chosen[k]) want.allow(order[base + k]);
  return want;
}

// Marking tokens by node-order position, through the block sets or one by one, sets exactly the
// tokens at those positions and keeps the bits already set: whole ranges and marked subsets that
// start and end on, beside and between block boundaries, at the last positions and in the
// vocabulary's last partial word.
TEST(TokenTrie, MarkingByPositionSetsTheTokensThere) {
  const TokenTrie t = random_trie(3001);
  const auto n = static_cast<std::uint32_t>(t.tokens_of_nodes(0, t.nodes().size()).size());
  const std::uint32_t block = 256;  // the smallest block below 64 * 256 tokens
  ASSERT_GT(n, 8 * block);
  ASSERT_GT(t.position_blocks_bytes(), 0u);
  EXPECT_LE(t.position_blocks_bytes(), 128 * (3001 / 32 + 1) * 4);
  for (std::uint32_t p = 0; p < n; ++p) {
    const std::size_t len = t.token_bytes(t.tokens_of_nodes(0, t.nodes().size())[p]).size();
    ASSERT_EQ(t.position_fits(p, len), true) << p;
    ASSERT_EQ(t.position_fits(p, len - 1), false) << p;
  }
  // Bits set before: every fifth id, and the spare bit past the vocabulary.
  TokenSet before = t.alloc_token_set();
  for (TokenId id = 0; id < 3001; id += 5) before.allow(id);
  before.allow(3001);

  struct Range {
    std::uint32_t begin, end;
  };
  const Range ranges[] = {
      {0, n},          {0, block},          {block - 1, block + 1}, {block, 2 * block}, {1, n - 1},
      {n - block - 1, n}, {3 * block - 5, 7 * block + 9}, {2 * block, 6 * block}, {5, 5}, {n - 3, n},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message() << "range " << r.begin << ".." << r.end);
    TokenSet got = before;
    t.allow_positions(got, r.begin, r.end);
    std::vector<bool> chosen(r.end - r.begin, true);
    EXPECT_EQ(got, expected_mask(t, before, r.begin, chosen));
  }

  // Marked subsets: everything, all but a few (the block path), half, a few (one by one), blocks
  // dense and sparse in turn; from starts on and off word and block boundaries.
  struct Marked {
    const char* name;
    std::uint32_t base, len;
    std::uint64_t keep_one_in;  // a position is unmarked when its hash % keep_one_in == 0; 1: none marked
    bool invert;
    bool alternate = false;  // inverted in every other smallest block
  };
  const Marked cases[] = {
      {"all of the trie", 0, n, 0, false},
      {"all but a few", 0, n, 97, false},
      {"all but a few, unaligned", block + 3, n - block - 3, 61, false},
      {"all but a few, from a word inside a block", block + 64, n - block - 64, 61, false},
      {"dense across blocks, ending in the last word", 2 * block - 1, n - 2 * block + 1, 13, false},
      {"dense across blocks from a word, ending in the last word", 2 * block - 64, n - 2 * block + 64, 13, false},
      {"half", 7, n - 20, 2, false},
      {"a few", 0, n, 31, true},
      {"dense and sparse blocks in turn", 64, n - 64, 23, false, true},
      {"dense and sparse blocks in turn, ending mid-block", 0, 7 * block + 100, 9, false, true},
      {"dense, shorter than a block", block - 40, 100, 17, false},
      {"dense, between two blocks", 3 * block - 64, block + 128, 29, false},
      {"none", 0, n, 1, false},
  };
  for (const Marked& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> chosen(c.len);
    std::vector<std::uint64_t> words((c.len + 63) / 64, 0);
    for (std::uint32_t k = 0; k < c.len; ++k) {
      const std::uint64_t h = (std::uint64_t{c.base + k} * 0x9E3779B97F4A7C15ull) >> 40;
      bool on = c.keep_one_in == 0 || h % c.keep_one_in != 0;
      if (c.invert != (c.alternate && (c.base + k) / block % 2 == 1)) on = !on;
      chosen[k] = on;
      if (on) words[k / 64] |= std::uint64_t{1} << (k % 64);
    }
    TokenSet got = before;
    t.allow_marked_positions(got, c.base, words);
    EXPECT_EQ(got, expected_mask(t, before, c.base, chosen));
  }
}

}  // namespace
