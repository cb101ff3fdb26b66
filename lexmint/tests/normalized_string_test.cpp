/*
 * Tests NormalizedString, which keeps the original text, the normalized text and, for each
 * normalized byte, a pair of original byte offsets. Every edit (transform with a list of changes,
 * range transforms, filter, lowercase, strip, prepend, replace, normal forms, split and slice)
 * must keep these pairs. A Change pairs a character with a size delta: 0 replaces one character,
 * +n inserts n new characters, and -n also removes the n characters that follow. expect_consistent
 * checks the pair invariants after the edits, and normal forms and lowercasing are compared with
 * ICU over random or exhaustive input.
 */
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <random>

#include "lexmint/normalized_string.hpp"
#include "vantro/base/diagnostics.hpp"

namespace lexmint {
namespace {

using Aligns = std::vector<Offsets>;

// Every normalized byte has a pair; all bytes of a character share it; pairs are non-decreasing and
// lie on character boundaries of the original.
void expect_consistent(const NormalizedString& n) {
  const std::string& t = n.get();
  ASSERT_EQ(n.alignments().size(), t.size());
  // Steps one character at a time, with decode setting len to the character's byte count.
  for (std::size_t i = 0, len = 0; i < t.size(); i += len) {
    unicode::decode(t, i, len);
    // Each continuation byte must carry its lead byte's pair.
    for (std::size_t k = 1; k < len; ++k) EXPECT_EQ(n.alignments()[i + k], n.alignments()[i]);
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto [s, e] = n.alignments()[i];
    EXPECT_LE(s, e);
    EXPECT_LE(e, n.len_original());
    EXPECT_TRUE(unicode::is_char_boundary(n.get_original(), s));
    EXPECT_TRUE(unicode::is_char_boundary(n.get_original(), e));
    // Both ends of the pairs must be non-decreasing from byte to byte.
    if (i > 0) {
      EXPECT_LE(n.alignments()[i - 1].first, s);
      EXPECT_LE(n.alignments()[i - 1].second, e);
    }
  }
}

TEST(NormalizedString, FromStrAlignsEveryByteToItsCharacter) {
  auto n = NormalizedString::from_str("aé");
  // 'a' is one byte mapping to {0,1}, and both bytes of é map to {1,3}.
  EXPECT_EQ(n.alignments(), (Aligns{{0, 1}, {1, 3}, {1, 3}}));
  auto empty = NormalizedString::from_str("");
  EXPECT_TRUE(empty.is_empty());
  // A +1 change on empty text inserts 'x' with the empty pair {0,0}, because nothing in the
  // original lies behind it.
  empty.transform(std::vector<Change>{{U'x', 1}}, 0);
  EXPECT_EQ(empty.get(), "x");  // an insertion into nothing has no original text behind it
  EXPECT_EQ(empty.alignments(), (Aligns{{0, 0}}));
}

struct TransformCase {
  const char* name;
  std::string text;
  std::vector<Change> changes;
  std::size_t initial_offset;
  std::string expected;
  Aligns aligns;
};

TEST(NormalizedString, TransformChangeLists) {
  // Worked case: on "abcd", {x,0} replaces a and {y,-2} replaces b and removes c and d, so y keeps
  // b's pair {1,2}. An insertion before any character gets {0,0}, while one after a character
  // shares that character's pair. A change list that runs past the text reuses the last pair,
  // {1,2}.
  const std::vector<TransformCase> cases = {
      {"replace multibyte by one byte", "é", {{U'e', 0}}, 0, "e", {{0, 2}}},
      {"insert at start gets empty pair", "ab", {{U'x', 1}, {U'a', 0}, {U'b', 0}}, 0, "xab", {{0, 0}, {0, 1}, {1, 2}}},
      {"insert after first char shares its pair", "ab", {{U'a', 0}, {U'x', 1}, {U'b', 0}}, 0, "axb",
       {{0, 1}, {0, 1}, {1, 2}}},
      {"replace and remove", "abcd", {{U'x', 0}, {U'y', -2}}, 0, "xy", {{0, 1}, {1, 2}}},
      {"initial offset drops leading chars", "abc", {{U'c', 0}}, 2, "c", {{2, 3}}},
      {"short list removes the rest", "abc", {{U'a', 0}}, 0, "a", {{0, 1}}},
      {"over-long list stays in bounds", "ab", {{U'a', 0}, {U'b', 0}, {U'c', 0}}, 0, "abc", {{0, 1}, {1, 2}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NormalizedString::from_str(c.text);
    n.transform(c.changes, c.initial_offset);
    EXPECT_EQ(n.get(), c.expected);
    EXPECT_EQ(n.alignments(), c.aligns);
    // The original text never changes, whatever the change list.
    EXPECT_EQ(n.get_original(), c.text);
  }
}

// Only the normalized bytes in [start, end) are rewritten, and the bytes around them keep their
// pairs.
TEST(NormalizedString, TransformRangeInsideTheText) {
  struct RangeCase {
    const char* name;
    std::string text;
    std::size_t start, end;
    std::vector<Change> changes;
    std::string expected;
    Aligns aligns;
  };
  const std::vector<RangeCase> cases = {
      {"grows", "abcd", 1, 2, {{U'b', 0}, {U'y', 1}}, "abycd", {{0, 1}, {1, 2}, {1, 2}, {2, 3}, {3, 4}}},
      {"shrinks", "abcd", 1, 3, {{U'x', -1}}, "axd", {{0, 1}, {1, 2}, {3, 4}}},
      {"multibyte shrinks", "a\u00E9b", 1, 3, {{U'e', 0}}, "aeb", {{0, 1}, {1, 3}, {3, 4}}},
      {"same size", "abc", 1, 2, {{U'x', 0}}, "axc", {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NormalizedString::from_str(c.text);
    ASSERT_TRUE(n.transform_range(c.start, c.end, c.changes, 0));
    EXPECT_EQ(n.get(), c.expected);
    EXPECT_EQ(n.alignments(), c.aligns);
  }
}

// Byte 2 lies inside é and 9 is past the end. Both calls fail and leave the text unchanged.
TEST(NormalizedString, TransformRangeRefusesRangesOffBoundaries) {
  auto n = NormalizedString::from_str("aé");
  EXPECT_FALSE(n.transform_range(2, 3, std::vector<Change>{{U'x', 0}}, 0));
  EXPECT_FALSE(n.transform_range(0, 9, std::vector<Change>{{U'x', 0}}, 0));
  EXPECT_EQ(n.get(), "aé");
}

// The capturing subscriber records every event sent while the guard is alive. The é→e replacement
// must produce exactly these trace lines: the call covers the whole text 0..2, and the size change
// is -1 because é takes two bytes and e one.
TEST(NormalizedString, TraceLinesOfTheChangeProtocol) {
  auto sub = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber guard(sub);
  auto n = NormalizedString::from_str("é");
  n.transform(std::vector<Change>{{U'e', 0}}, 0);
  std::vector<std::string> lines;
  for (const auto& e : sub->events()) {
    EXPECT_EQ(e.target, "lexmint::tokenizer::normalizer");
    EXPECT_EQ(e.level, vantro::diag::Level::Trace);
    lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "===== transform_range call with 0..2 (initial_offset: 0) =====",
                       "=> Applying transformations",
                       "### 'e' with size 1: Replacing with offset 0 ###",
                       "Replacing char 'é' - with a change in size: -1",
                       "Total bytes to remove: 0",
                       "New offset: 2",
                       "New normalized alignment: 1x (0, 2)",
                   }));
  // clear() empties the captured events, so the next check counts only events from the second
  // transform.
  sub->clear();
  auto m = NormalizedString::from_str("abc");
  m.transform(std::vector<Change>{{U'x', -2}}, 0);
  // A negative change logs its own "removing" line with the count.
  EXPECT_EQ(sub->matching("Replacing + removing -2 following chars").size(), 1u);
}

TEST(NormalizedString, Slices) {
  auto n = NormalizedString::from_str("aé");
  // Slice bounds are normalized byte offsets. The slice's pairs are relative to its own original,
  // and original_start records where that original begins in the parent.
  auto s = n.slice(1, 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_original(), "é");
  EXPECT_EQ(s->get(), "é");
  EXPECT_EQ(s->alignments(), (Aligns{{0, 2}, {0, 2}}));
  EXPECT_EQ(s->original_start(), 1u);
  // Byte 2 lies inside é and 4 is past the end, so both slices fail. The empty slice at the end,
  // 3..3, is allowed.
  EXPECT_FALSE(n.slice(2, 3));
  EXPECT_FALSE(n.slice(0, 4));
  auto e = n.slice(3, 3);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_empty());
  EXPECT_EQ(e->original_start(), 3u);
  EXPECT_EQ(n.to_original_range(2, 2), (Offsets{2, 2}));
  // A reversed range has no original range.
  EXPECT_FALSE(n.to_original_range(2, 1));
}

TEST(NormalizedString, CharacterOperations) {
  auto f = NormalizedString::from_str("a\x07" "b");
  f.filter([](char32_t c) { return c >= 0x20; });
  EXPECT_EQ(f.get(), "ab");
  // Filtering removes the control character along with its pair, and the kept characters keep
  // their original pairs.
  EXPECT_EQ(f.alignments(), (Aligns{{0, 1}, {2, 3}}));

  auto lead = NormalizedString::from_str("\x07\x07" "ab");
  lead.filter([](char32_t c) { return c >= 0x20; });
  EXPECT_EQ(lead.get(), "ab");
  // After leading removals, the kept characters still point at original bytes 2 and 3.
  EXPECT_EQ(lead.alignments(), (Aligns{{2, 3}, {3, 4}}));

  auto all = NormalizedString::from_str("\x07\x07");
  all.filter([](char32_t) { return false; });
  EXPECT_TRUE(all.is_empty());
  // Removing every character leaves no pairs at all.
  EXPECT_TRUE(all.alignments().empty());

  auto lower = NormalizedString::from_str("İ");
  lower.lowercase();
  EXPECT_EQ(lower.get(), "i\xCC\x87");
  // One character lowercases to three bytes, and all three take the source character's pair {0,2}.
  EXPECT_EQ(lower.alignments(), (Aligns{{0, 2}, {0, 2}, {0, 2}}));

  auto strip = NormalizedString::from_str("  a b  ");
  strip.strip(true, true);
  EXPECT_EQ(strip.get(), "a b");
  // After stripping both ends, normalized 0..3 maps back to original 2..5.
  EXPECT_EQ(strip.to_original_range(0, 3), (Offsets{2, 5}));
  auto spaces = NormalizedString::from_str("   ");
  spaces.strip(true, true);
  EXPECT_TRUE(spaces.is_empty());
  auto right = NormalizedString::from_str("  a  ");
  right.strip(false, true);
  EXPECT_EQ(right.get(), "  a");

  auto pre = NormalizedString::from_str("hello");
  pre.prepend("▁");
  EXPECT_EQ(pre.get(), "▁hello");
  // The three bytes of the prepended mark take the first character's pair {0,1}, so the first four
  // bytes (the mark and 'h') all carry {0,1}.
  EXPECT_EQ(std::vector<Offsets>(pre.alignments().begin(), pre.alignments().begin() + 4), (Aligns(4, {0, 1})));
  auto none = NormalizedString::from_str("");
  none.prepend("▁");
  // With no first character to align to, prepending to empty text does nothing.
  EXPECT_TRUE(none.is_empty());
}

TEST(NormalizedString, EmptyPrependIsANoOp) {
  auto n = NormalizedString::from_str("ab");
  n.prepend("");
  EXPECT_EQ(n, NormalizedString::from_str("ab"));
  // Lowercase rewrites the whole text, and the pairs must stay as from_str built them.
  n.lowercase();  // a whole-text change after it stays in bounds and keeps the text
  EXPECT_EQ(n.get(), "ab");
  EXPECT_EQ(n.alignments(), (Aligns{{0, 1}, {1, 2}}));
}

TEST(NormalizedString, WholeTextChangeAfterInsertionAtOffsetZero) {
  auto re = SysRegex::create("^");
  ASSERT_TRUE(re);
  auto n = NormalizedString::from_str("AB");
  // "^" matches the empty string at offset 0, so the mark is inserted before 'A' with the pair
  // {0,0} on all three of its bytes.
  ASSERT_TRUE(n.replace(Pattern::regex(*re), "▁"));
  EXPECT_EQ(n.get(), "▁AB");
  EXPECT_EQ(n.alignments()[0], (Offsets{0, 0}));
  n.lowercase();
  EXPECT_EQ(n.get(), "▁ab");  // no duplicated text, no read past the end
  // Lowercasing then rewrites the whole text, keeps the inserted bytes at {0,0}, and moves only
  // the letters' bytes.
  EXPECT_EQ(n.alignments(), (Aligns{{0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 2}}));
  expect_consistent(n);
}

struct FormCase {
  const char* name;
  std::string text;
  unicode::NormalForm form;
  std::string expected;
  Aligns aligns;
};

TEST(NormalizedString, NormalFormAlignments) {
  using F = unicode::NormalForm;
  // Decomposition gives every output byte the source character's span. Composition in the "nfc
  // drops the mark's span" case gives {0,1}, not {0,3}, so the mark's original bytes no longer
  // appear in any pair.
  const std::vector<FormCase> cases = {
      {"nfd precomposed", "é", F::NFD, "e\xCC\x81", {{0, 2}, {0, 2}, {0, 2}}},
      {"nfc drops the mark's span", "e\xCC\x81", F::NFC, "é", {{0, 1}, {0, 1}}},
      {"nfc keeps precomposed", "é", F::NFC, "é", {{0, 2}, {0, 2}}},
      {"nfkd ligature", "ﬁ", F::NFKD, "fi", {{0, 3}, {0, 3}}},
      {"nfkc ligature", "xﬁ", F::NFKC, "xfi", {{0, 1}, {1, 4}, {1, 4}}},
      {"nfd hangul", "한", F::NFD, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", Aligns(9, {0, 3})},
      {"nfc hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", F::NFC, "한", Aligns(3, {0, 3})},
      // a + acute (230) + dot below (220): reordered, each mark keeps one input slot.
      {"nfd reordering", "a\xCC\x81\xCC\xA3", F::NFD, "a\xCC\xA3\xCC\x81", {{0, 1}, {1, 3}, {1, 3}, {3, 5}, {3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = NormalizedString::from_str(c.text);
    switch (c.form) {
      case F::NFD: n.nfd(); break;
      case F::NFKD: n.nfkd(); break;
      case F::NFC: n.nfc(); break;
      case F::NFKC: n.nfkc(); break;
    }
    EXPECT_EQ(n.get(), c.expected);
    EXPECT_EQ(n.alignments(), c.aligns);
  }
}

TEST(NormalizedString, NormalFormsAgreeWithIcuOnRandomText) {
  const std::vector<char32_t> pool = {
      U'a', U'e', U'o', U'A', U' ', 0xE9, 0xC5, 0x1E69, 0x1EC7, 0x0301, 0x0323, 0x0308, 0x0344, 0x0345,
      0x0F73, 0x0F75, 0x0F81, 0x05B0, 0x0591, 0x1100, 0x1161, 0x11A8, 0xAC00, 0xD55C, 0xFB01, 0x2460,
      0x3392, 0x1D15E, 0x2126, 0x212B, 0x0958, 0x2ADC, 0x0CCB, 0x0CC6, 0x0CD5, 0x0CC2, 0xFF21, 0x00BD,
      0x03D3, 0x1F80, 0x0399, 0x0313, 0x0342, 0x1E9B, 0x0CCA, 0x09CB, 0x09C7, 0x09BE, 0x3099, 0x304B, 0x1D160,
  };
  // Fixed seed. Each text has 0 to 11 code points, and for each one all four forms are checked
  // against ICU and against the pair invariants.
  std::mt19937 rng(12345);
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* icu_forms[4] = {icu::Normalizer2::getNFDInstance(st), icu::Normalizer2::getNFKDInstance(st),
                                          icu::Normalizer2::getNFCInstance(st), icu::Normalizer2::getNFKCInstance(st)};
  ASSERT_TRUE(U_SUCCESS(st));
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      // One time in four a code point in 0xA0..0x2F9F is drawn; that range lies below the
      // surrogates, so every draw is valid. Otherwise the character comes from the fixed pool.
      char32_t c = rng() % 4 == 0 ? static_cast<char32_t>(0xA0 + rng() % 0x2F00) : pool[rng() % pool.size()];
      unicode::append_utf8(text, c);
    }
    for (int f = 0; f < 4; ++f) {
      auto n = NormalizedString::from_str(text);
      switch (f) {
        case 0: n.nfd(); break;
        case 1: n.nfkd(); break;
        case 2: n.nfc(); break;
        case 3: n.nfkc(); break;
      }
      UErrorCode s2 = U_ZERO_ERROR;
      std::string want;
      // ICU takes UTF-16, so the text is converted from UTF-8 and the result converted back before
      // comparing.
      icu_forms[f]->normalize(icu::UnicodeString::fromUTF8(text), s2).toUTF8String(want);
      ASSERT_EQ(n.get(), want) << "form " << f << " text " << text;
      expect_consistent(n);
    }
  }
}

TEST(NormalizedString, LowercaseMatchesFullDefaultMapping) {
  std::u32string got;
  // Every code point below 0x20000 except the surrogates is checked against ICU's root-locale
  // toLower, which can map one character to several.
  for (char32_t c = 0; c < 0x20000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    got.clear();
    unicode::lowercase_into(c, got);
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toLower(icu::Locale::getRoot());
    std::u32string want;
    // Walks the UTF-16 result by code point, with U16_LENGTH stepping over surrogate pairs.
    for (int32_t i = 0; i < s.length(); i += U16_LENGTH(s.char32At(i))) want.push_back(static_cast<char32_t>(s.char32At(i)));
    ASSERT_EQ(got, want) << std::hex << static_cast<std::uint32_t>(c);
    (void)st;
  }
}

TEST(NormalizedString, Replace) {
  auto n = NormalizedString::from_str("a b");
  ASSERT_TRUE(n.replace(Pattern::character(U' '), "▁"));
  EXPECT_EQ(n.get(), "a▁b");
  // The space becomes a three-byte mark, and each of its bytes takes the space's pair {1,2}.
  EXPECT_EQ(n.alignments(), (Aligns{{0, 1}, {1, 2}, {1, 2}, {1, 2}, {2, 3}}));

  auto re = SysRegex::create("ab");
  ASSERT_TRUE(re);
  auto m = NormalizedString::from_str("abc");
  ASSERT_TRUE(m.replace(Pattern::regex(*re), "x"));
  EXPECT_EQ(m.get(), "xc");
  EXPECT_EQ(m.alignments(), (Aligns{{1, 2}, {2, 3}}));

  auto gone = NormalizedString::from_str("abc");
  // An empty replacement deletes the match, leaving only "c".
  ASSERT_TRUE(gone.replace(Pattern::regex(*re), ""));
  EXPECT_EQ(gone.get(), "c");
}

std::vector<std::string> texts(const std::vector<NormalizedString>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.get());
  return out;
}

TEST(NormalizedString, SplitBehaviours) {
  using B = SplitDelimiterBehavior;
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    B behavior;
    V pieces;
  };
  // Contiguous joins a run of delimiters into one piece. MergedWithPrevious attaches a delimiter
  // to the piece before it, so the second of two delimiters in a row stands alone ("a-b--c" gives
  // "a-", "b-", "-", "c"). MergedWithNext mirrors this to the right.
  const std::vector<Case> cases = {
      {"a b", B::Removed, {"a", "b"}},
      {"a b", B::Isolated, {"a", " ", "b"}},
      {"a b", B::MergedWithPrevious, {"a ", "b"}},
      {"a b", B::MergedWithNext, {"a", " b"}},
      {"a b", B::Contiguous, {"a", " ", "b"}},
      {"a  b", B::Contiguous, {"a", "  ", "b"}},
      {"a  b", B::MergedWithPrevious, {"a ", " ", "b"}},
      {"a-b--c", B::Removed, {"a", "b", "c"}},
      {"a-b--c", B::Isolated, {"a", "-", "b", "-", "-", "c"}},
      {"a-b--c", B::MergedWithPrevious, {"a-", "b-", "-", "c"}},
      {"a-b--c", B::MergedWithNext, {"a", "-b", "-", "-c"}},
      {"a-b--c", B::Contiguous, {"a", "-", "b", "--", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(static_cast<int>(c.behavior)));
    // Cases with '-' split on '-' and the rest split on a space.
    char32_t sep = c.text.find('-') != std::string::npos ? U'-' : U' ';
    auto pieces = NormalizedString::from_str(c.text).split(Pattern::character(sep), c.behavior);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(texts(*pieces), c.pieces);
  }
  auto pieces = NormalizedString::from_str("a b").split(Pattern::character(U' '), B::Removed);
  // A piece keeps its own original text and where that text starts in the parent's original.
  EXPECT_EQ((*pieces)[1].get_original(), "b");
  EXPECT_EQ((*pieces)[1].original_start(), 2u);
  auto empty = NormalizedString::from_str("").split(Pattern::character(U' '), B::Removed);
  // Splitting empty text gives one empty piece, not zero pieces.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE((*empty)[0].is_empty());
}

}  // namespace
}  // namespace lexmint
