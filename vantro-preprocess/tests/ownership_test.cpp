/*
 * Tests building packed ownership chains from per-parent child counts and the error text of
 * validate_ownership_offsets. Offsets are exclusive prefix sums of child counts, and each owner
 * map gives the parent index of every child.
 */
#include <gtest/gtest.h>

#include "vantro/preprocess/grouped.hpp"

using namespace vantro::preprocess;
using V = std::vector<std::int64_t>;

TEST(Ownership, Chains) {
  auto none = one_level_ownership_chain({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->levels[0].offsets, V{0});
  EXPECT_EQ(none->leaves, 0u);
  const std::uint64_t items[] = {2, 0, 1};
  // Counts 2, 0, 1 give offsets 0, 2, 2, 3; parent 1 owns nothing, so children 0 and 1 belong to
  // parent 0 and child 2 to parent 2.
  auto one = one_level_ownership_chain(items);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->levels[0].offsets, (V{0, 2, 2, 3}));
  EXPECT_EQ(one->levels[0].owner, (V{0, 0, 2}));
  const std::vector<std::uint64_t> parts[] = {{1, 3}, {0}};
  // Inner level first: flattened counts 1, 3, 0 give the leaf offsets, and the outer level counts
  // two groups for parent 0 and one for parent 1.
  auto two = two_level_ownership_chain(parts);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->levels[0].offsets, (V{0, 1, 4, 4}));
  EXPECT_EQ(two->levels[0].owner, (V{0, 1, 1, 1}));
  EXPECT_EQ(two->levels[1].offsets, (V{0, 2, 3}));
  EXPECT_EQ(two->levels[1].owner, (V{0, 0, 1}));
  EXPECT_EQ(two->leaves, 4u);
}

TEST(Ownership, ValidationFailures) {
  struct Case {
    std::uint64_t parents;
    std::vector<OwnershipLevelValues> levels;
    const char* message;
  };
  // One parent owning one child: offsets {0, 1}, owner {0}.
  const OwnershipLevelValues ok{{0, 1}, {0}};
  const Case cases[] = {
      {1, {ok, ok, ok}, "expected one or two levels, got 3; levels are ordered innermost first"},
      {2, {{{0, 1, 2}, {0, 0}}}, "level 0 owner at child 1 is 0, but offsets assign that child to parent 1"},
      {2, {{{0, 3, 2}, {0, 0, 0}}}, "level 0 offsets are not monotonic at index 1: 3 then 2"},
      {2, {{{0, 1}, {0}}}, "level 0 has 2 offsets for 2 parents; expected 3"},
      {1, {{{1, 1}, {0}}}, "level 0 offset 0 is 1; exclusive-prefix offsets must start at 0"},
      {1, {{{0, 2}, {0}}}, "level 0 final offset is 2, but its owner map has 1 entries"},
  };
  for (const auto& c : cases) {
    auto r = validate_ownership_offsets(c.parents, c.levels);
    ASSERT_FALSE(r) << c.message;
    // Every message must come back prefixed by the display form of the error.
    EXPECT_EQ(r.error().display(), std::string("invalid packed ownership: ") + c.message);
  }
}
