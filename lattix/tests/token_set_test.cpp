/*
 * Tests TokenSet's 32-bit-word storage: how allocation sizes it, filling and complementing that
 * must leave bits past size() clear, inclusive range insertion, union with a smaller set,
 * subtraction, first-member lookup and trimming of trailing zero words.
 */
#include <gtest/gtest.h>

#include "lattix/token_set.hpp"

using lattix::TokenSet;

namespace {

// Probes every bit of every word, including bits at or past size(), so any stray bit a method
// leaves behind also shows up as a member.
std::vector<lattix::TokenId> members(const TokenSet& s) {
  std::vector<lattix::TokenId> out;
  for (lattix::TokenId t = 0; t < s.word_count() * 32; ++t)
    if (s.contains(t)) out.push_back(t);
  return out;
}

// Words hold 32 tokens: 32 fit one word, 33 need two, and alloc_with_capacity sizes its storage by
// the second argument.
TEST(TokenSet, AllocationWordCounts) {
  EXPECT_EQ(TokenSet::alloc(0).word_count(), 0u);
  EXPECT_EQ(TokenSet::alloc(32).word_count(), 1u);
  EXPECT_EQ(TokenSet::alloc(33).word_count(), 2u);
  EXPECT_EQ(TokenSet::alloc_with_capacity(32, 33).word_count(), 2u);
}

// With size 100 in a 101-bit capacity, bit 100 set by allow must not survive negation, so the
// complement counts exactly 100.
TEST(TokenSet, FillAndComplementClearSpareBits) {
  auto s = TokenSet::alloc_with_capacity(100, 101);
  s.set_all(true);
  EXPECT_EQ(s.count(), 100u);
  EXPECT_TRUE(s.contains(99));
  EXPECT_FALSE(s.contains(100));
  auto e = TokenSet::alloc_with_capacity(100, 101);
  e.allow(100);  // a spare bit set by a walker
  auto n = e.negated();
  EXPECT_EQ(n.count(), 100u);
  EXPECT_FALSE(n.contains(100));
}

TEST(TokenSet, AllowRange) {
  struct Case {
    lattix::TokenId start, end;
    std::size_t size;
    bool ok;
  } cases[] = {{5, 5, 100, true}, {3, 20, 100, true}, {30, 97, 100, true}, {0, 99, 100, true},
               {31, 32, 64, true}, {10, 9, 100, true}, {0, 100, 100, false}};
  for (const auto& c : cases) {
    auto s = TokenSet::alloc(c.size);
    EXPECT_EQ(s.allow_range(c.start, c.end), c.ok);
    std::vector<lattix::TokenId> want;
    if (c.ok)
      for (auto t = c.start; t <= c.end; ++t) want.push_back(t);
    EXPECT_EQ(members(s), want) << c.start << ".." << c.end;
  }
}

TEST(TokenSet, OrSubFirstAndTrim) {
  auto big = TokenSet::alloc(100);
  auto small = TokenSet::alloc(40);
  small.allow(1);
  small.allow(39);
  big.allow(99);
  big.or_with(small);
  EXPECT_EQ(members(big), (std::vector<lattix::TokenId>{1, 39, 99}));
  auto minus = TokenSet::alloc(100);
  minus.allow(39);
  big.sub(minus);
  EXPECT_EQ(members(big), (std::vector<lattix::TokenId>{1, 99}));

  auto only = TokenSet::alloc(100);
  only.allow(37);
  EXPECT_EQ(only.first_set(), 37u);
  EXPECT_EQ(TokenSet::alloc(100).first_set(), std::nullopt);

  auto t = TokenSet::alloc(128);
  t.allow(3);
  // Trimming drops trailing all-zero words and shrinks size() to the kept words times 32: 128 bits
  // holding only bit 3 become one word of size 32, while bit 99 keeps all 4 words and size 100.
  t.trim_trailing_zero_words();
  EXPECT_EQ(t.word_count(), 1u);
  EXPECT_EQ(t.size(), 32u);
  auto u = TokenSet::alloc(100);
  u.allow(99);
  u.trim_trailing_zero_words();
  EXPECT_EQ(u.word_count(), 4u);
  EXPECT_EQ(u.size(), 100u);
}

}  // namespace
