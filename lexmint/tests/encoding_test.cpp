/*
 * Tests Encoding::truncate, which cuts an encoding into a kept part and overflowing parts that
 * overlap by a stride, and merge_with, which appends a pair encoding and combines the overflowing
 * parts of both sides. The fixtures' make(n) gives ids 0..n-1 with offsets {i, i+1}, as the
 * assertions rely on; make(1, k) gives the single id k. Expected results are written as half-open
 * id ranges and rebuilt with range_ids.
 */
#include <gtest/gtest.h>

#include "test_fixtures.hpp"

#include "lexmint/encoding.hpp"

namespace lexmint {
namespace {

using fixtures::make;

// Builds the ids start..end-1. It matches make(n) only because make numbers its ids from zero.
std::vector<TokenId> range_ids(std::size_t start, std::size_t end) {
  std::vector<TokenId> ids;
  for (std::size_t i = start; i < end; ++i) ids.push_back(static_cast<TokenId>(i));
  return ids;
}

// Half-open id ranges, with the kept part first and then each overflowing part in the order
// truncate stores them.
struct TruncateCase {
  std::size_t len, max_len, stride;
  TruncationDirection direction;
  std::vector<TokenRange> parts;  // kept part first
};

// Each next part starts max_len - stride ids after the previous one, so it repeats stride ids.
// Example: len 10, max 4, stride 1, Right gives [0,4), [3,7), [6,10). Left takes the same steps
// from the end, and with stride 0 the last part is the short remainder [0,2). With len 5 and
// stride 3 the step is 1, and cutting stops once a part reaches the end, giving [0,4), [1,5).
TEST(EncodingTruncate, CutsPartsOverlappingByStride) {
  const std::vector<TruncateCase> cases = {
      {10, 4, 1, TruncationDirection::Right, {{0, 4}, {3, 7}, {6, 10}}},
      {10, 4, 1, TruncationDirection::Left, {{6, 10}, {3, 7}, {0, 4}}},
      {10, 4, 0, TruncationDirection::Right, {{0, 4}, {4, 8}, {8, 10}}},
      {10, 4, 0, TruncationDirection::Left, {{6, 10}, {2, 6}, {0, 2}}},
      {5, 4, 3, TruncationDirection::Right, {{0, 4}, {1, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " max " << c.max_len << " stride " << c.stride);
    Encoding e = make(c.len);
    e.set_sequence_id(0);
    // The older overflowing entry must not survive: the size check below expects exactly parts - 1
    // entries, so truncate replaces the list instead of appending to it.
    e.overflowing_mut().push_back(make(2));
    ASSERT_TRUE(e.truncate(c.max_len, c.stride, c.direction));
    EXPECT_EQ(e.ids(), range_ids(c.parts[0].first, c.parts[0].second));
    // The offsets move with the ids: part [s, e) starts with offset {s, s+1}.
    EXPECT_EQ(e.offsets().front(), (Offsets{c.parts[0].first, c.parts[0].first + 1}));
    // set_sequence_id(0) created a sequence range, and every part, kept or overflowing, must come
    // out without one.
    EXPECT_TRUE(e.sequence_ranges().empty());
    ASSERT_EQ(e.overflowing().size(), c.parts.size() - 1);
    for (std::size_t i = 1; i < c.parts.size(); ++i) {
      const Encoding& o = e.overflowing()[i - 1];
      EXPECT_EQ(o.ids(), range_ids(c.parts[i].first, c.parts[i].second));
      EXPECT_EQ(o.words().size(), o.size());
      EXPECT_TRUE(o.overflowing().empty());
      EXPECT_TRUE(o.sequence_ranges().empty());
    }
  }
}

// No cut is needed when max_len equals the size, so even a stride of 5 is accepted and nothing
// changes.
TEST(EncodingTruncate, NoCutAndZeroLimit) {
  Encoding e = make(3);
  e.set_sequence_id(0);
  e.overflowing_mut().push_back(make(1));
  const Encoding before = e;
  ASSERT_TRUE(e.truncate(3, 5, TruncationDirection::Right));
  EXPECT_EQ(e, before);

  Encoding empty;
  // A default encoding truncated to zero stays equal to a default encoding.
  ASSERT_TRUE(empty.truncate(0, 0, TruncationDirection::Right));
  EXPECT_EQ(empty, Encoding());

  // With max_len 0 the whole previous encoding, its own overflowing list and sequence range
  // included, becomes the single overflowing entry, and the kept part is empty. The stride of 7 is
  // not rejected here.
  ASSERT_TRUE(e.truncate(0, 7, TruncationDirection::Left));
  EXPECT_TRUE(e.empty());
  ASSERT_EQ(e.overflowing().size(), 1u);
  EXPECT_EQ(e.overflowing()[0], before);
}

// When a cut is needed, a stride not below max_len fails, and the encoding is left exactly as
// before. The message is compared word for word, including its unbalanced parenthesis.
TEST(EncodingTruncate, StrideNotBelowLimitFailsWithoutChange) {
  Encoding e = make(10);
  const Encoding before = e;
  auto r = e.truncate(4, 4, TruncationDirection::Right);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "`stride` must be strictly less than `max_len=4` (note that `max_len` may be shorter than the max length "
            "of the original model, as it subtracts the number of special characters");
  EXPECT_EQ(e, before);
}

// With growing offsets on, b's offsets are shifted by a's last end (7): {0,2} becomes {7,9} and
// {3,5} becomes {10,12}. b's sequence range {0,2} is shifted by a's size (2) to {2,4}.
TEST(EncodingMerge, GrowingOffsetsAndRanges) {
  Encoding a;
  a.push(1, 0, "a", 0, {0, 3}, 0, 1);
  a.push(2, 0, "b", 1, {4, 7}, 0, 1);
  a.set_sequence_id(0);
  Encoding b;
  b.push(3, 1, "c", 0, {0, 2}, 0, 1);
  b.push(4, 1, "d", 1, {3, 5}, 0, 1);
  b.set_sequence_id(0);

  Encoding grown = a;
  grown.merge_with(b, true);
  EXPECT_EQ(grown.offsets(), (std::vector<Offsets>{{0, 3}, {4, 7}, {7, 9}, {10, 12}}));
  EXPECT_EQ(grown.ids(), (std::vector<TokenId>{1, 2, 3, 4}));
  EXPECT_EQ(grown.type_ids(), (std::vector<std::uint32_t>{0, 0, 1, 1}));
  // The pair's shifted range replaces this encoding's range of the same id.
  EXPECT_EQ(grown.sequence_ranges(), (SequenceRanges{{0, {2, 4}}}));

  Encoding plain = a;
  plain.merge_with(b, false);
  // Without growing, b's offsets are appended unchanged.
  EXPECT_EQ(plain.offsets(), (std::vector<Offsets>{{0, 3}, {4, 7}, {0, 2}, {3, 5}}));

  Encoding empty;
  // An empty encoding has no last end, so the shift is zero and the offsets equal b's.
  empty.merge_with(b, true);
  EXPECT_EQ(empty.offsets(), b.offsets());
  // Merging an empty list gives a default Encoding.
  EXPECT_EQ(Encoding::merge({}, true), Encoding());
}

// The expected order is each own overflowing part plus the pair, then that part plus each of the
// pair's overflowing parts, and last self plus each of the pair's overflowing parts.
TEST(EncodingMerge, OverflowingCombinationsInOrder) {
  Encoding self = make(1, 10);
  self.overflowing_mut().push_back(make(1, 20));  // O1
  Encoding pair = make(1, 30);
  pair.overflowing_mut().push_back(make(1, 40));  // P1
  self.merge_with(pair, false);
  EXPECT_EQ(self.ids(), (std::vector<TokenId>{10, 30}));
  ASSERT_EQ(self.overflowing().size(), 3u);
  EXPECT_EQ(self.overflowing()[0].ids(), (std::vector<TokenId>{20, 30}));  // O1 + pair
  EXPECT_EQ(self.overflowing()[1].ids(), (std::vector<TokenId>{20, 40}));  // O1 + P1
  EXPECT_EQ(self.overflowing()[2].ids(), (std::vector<TokenId>{10, 40}));  // self + P1
  // O1 + pair carries the pair's own overflowing part merged in again.
  ASSERT_EQ(self.overflowing()[0].overflowing().size(), 1u);
  EXPECT_EQ(self.overflowing()[0].overflowing()[0].ids(), (std::vector<TokenId>{20, 40}));
}

}  // namespace
}  // namespace lexmint
