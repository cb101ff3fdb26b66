/*
 * Tests the byte-level layer. The byte table must map the 256 bytes to 256 distinct characters and
 * back. The one-pass mapping must equal the traced change-list path, and slice_map_bytes must
 * equal slice followed by map_bytes on random inputs. Pre-tokenization is checked for splitting
 * and prefix-space handling, decoding for U+FFFD on invalid bytes, and trim_byte_level_offsets for
 * its offset adjustment. run() returns the normalized text of each split after pre_tokenize.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>

#include "lexmint/byte_level.hpp"
#include "vantro/base/diagnostics.hpp"

namespace lexmint {
namespace {

using Pieces = std::vector<std::string>;

Pieces run(const ByteLevel& b, const std::string& text) {
  auto p = PreTokenizedString::from_str(text);
  EXPECT_TRUE(b.pre_tokenize(p));
  Pieces out;
  for (const auto& s : p.splits()) out.push_back(s.normalized.get());
  return out;
}

TEST(ByteLevel, AllBytesMapAndComeBack) {
  std::set<char32_t> seen;
  // Every byte must map into a fixed code point range, hit a distinct character, and come back
  // through char_to_byte.
  for (int b = 0; b < 256; ++b) {
    char32_t c = byte_to_char()[b];
    EXPECT_GE(c, 0x21u);
    EXPECT_LE(c, 0x143u);
    seen.insert(c);
    EXPECT_EQ(char_to_byte(c), std::optional<std::uint8_t>(static_cast<std::uint8_t>(b)));
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(byte_to_char()[0x20], 0x120u);
  EXPECT_EQ(byte_to_char()[0x0A], 0x10Au);
  EXPECT_EQ(byte_to_char()[0xAD], 0x143u);
  EXPECT_EQ(byte_to_char()[0x41], 0x41u);
  // The space character itself is not an image of any byte, so it has no inverse.
  EXPECT_FALSE(char_to_byte(0x20));
  // Text mapped byte by byte decodes back to itself, whatever the characters' lengths.
  std::string text = "a\x00 \t\x7F\u00AD\u00E9\u4F60\U0001F600";
  text[1] = '\0';
  auto n = NormalizedString::from_str(text);
  byte_level_map(n);
  std::vector<std::string> per_char;
  // Walks the mapped text one UTF-8 character at a time. Each input byte becomes one character, so
  // the count must equal the input's byte length.
  for (std::size_t i = 0, len = 0; i < n.get().size(); i += len) {
    unicode::decode(n.get(), i, len);
    per_char.push_back(n.get().substr(i, len));
  }
  EXPECT_EQ(per_char.size(), text.size());
  EXPECT_EQ(ByteLevel{}.decode_chain(per_char)[0], text);
}

TEST(ByteLevel, OnePassMappingEqualsTheChangeProtocol) {
  for (std::string text : {"", "a b", "\u00E9\u4F60x\U0001F600 ", "\r\n\t\u00AD"}) {
    auto fast = NormalizedString::from_str(text);
    byte_level_map(fast);
    auto traced = NormalizedString::from_str(text);
    {
      vantro::diag::ScopedSubscriber guard(std::make_shared<vantro::diag::CapturingSubscriber>());
      byte_level_map(traced);  // takes the change-list path to write its trace lines
    }
    EXPECT_EQ(fast, traced) << text;
  }
}

// The one-pass cut and map agrees with slice followed by map_bytes on random texts, alignments
// that earlier changes made uneven, and random ranges (also ones off boundaries or reversed).
TEST(ByteLevel, SliceAndMapInOnePassEqualsSliceThenMap) {
  // The four ranges give characters whose UTF-8 forms take 1, 2, 3 and 4 bytes.
  std::array<char32_t, 256> wide{};  // characters of every UTF-8 length
  for (std::size_t b = 0; b < 256; ++b) wide[b] = b < 0x40 ? b : b < 0x80 ? 0x100 + b : b < 0xC0 ? 0x4E00 + b : 0x1F300 + b;
  const std::array<char32_t, 256>* tables[] = {&byte_to_char(), &wide};
  const std::vector<std::string> pool = {"a", "Z", " ", "  ", "\n", "'s", "7", "\u00E9", "e\u0301", "\u00C5", "\u4F60",
                                         "\U0001F600", "\u0130", "\u00DF", "\t"};
  // The fixed seed makes the 2000 random cases repeat exactly on every run.
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string text;
    for (int k = static_cast<int>(rng() % 10); k > 0; --k) text += pool[rng() % pool.size()];
    auto n = NormalizedString::from_str(text);
    // A prepend, NFD, lowercase or strip leaves alignments that no longer map one to one onto the
    // original bytes.
    switch (rng() % 5) {
      case 0: n.prepend(" "); break;
      case 1: n.nfd(); break;
      case 2: n.lowercase(); break;
      case 3: n.strip(true, true); break;
      default: break;
    }
    for (int r = 0; r < 6; ++r) {
      // Drawing up to len + 1 produces ranges past the end and reversed ranges. Both paths must
      // then agree, including when slice returns nothing.
      const std::size_t start = rng() % (n.len() + 2), end = rng() % (n.len() + 2);
      const auto& table = *tables[rng() % 2];
      auto want = n.slice(start, end);
      if (want) want->map_bytes(table);
      ASSERT_EQ(n.slice_map_bytes(start, end, table), want) << text << " " << start << ".." << end;
    }
  }
}

TEST(ByteLevel, PreTokenize) {
  ByteLevel b{true, true, true};
  EXPECT_EQ(run(b, "Hello world"), (Pieces{"\u0120Hello", "\u0120world"}));
  // Of two spaces in a row, the first stays a piece of its own and the second joins the next word.
  EXPECT_EQ(run(b, "Hello  world"), (Pieces{"\u0120Hello", "\u0120", "\u0120world"}));
  EXPECT_EQ(run(b, "hi  "), (Pieces{"\u0120hi", "\u0120\u0120"}));
  EXPECT_EQ(run(b, "I'm"), (Pieces{"\u0120I", "'m"}));
  EXPECT_EQ(run(b, "don't"), (Pieces{"\u0120don", "'t"}));
  EXPECT_EQ(run(b, " x"), (Pieces{"\u0120x"}));
  EXPECT_EQ(run(ByteLevel{false, true, true}, "\u00E9\n"), (Pieces{"\u00C3\u00A9", "\u010A"}));
  EXPECT_EQ(run(ByteLevel{true, true, false}, " Hello world"), (Pieces{"\u0120Hello\u0120world"}));
  auto p = PreTokenizedString::from_str("\U0001F600");
  ASSERT_TRUE((ByteLevel{false, true, true}.pre_tokenize(p)));
  const auto& n = p.splits()[0].normalized;
  EXPECT_EQ(unicode::char_count(n.get()), 4u);
  // The four-byte emoji becomes four mapped characters, and each one aligns to the whole original
  // range 0..4.
  for (const auto& a : n.alignments()) EXPECT_EQ(a, (Offsets{0, 4}));
}

TEST(ByteLevel, Decode) {
  using V = std::vector<std::string>;
  ByteLevel b;
  EXPECT_EQ(b.decode_chain({"\u0120Hello", "\u0120world"}), (V{" Hello world"}));
  EXPECT_EQ(b.decode_chain({"\u00C3", "\u00A9"}), (V{"\u00E9"}));
  // A lone lead byte decodes to U+FFFD; a character outside the table passes through unchanged.
  EXPECT_EQ(b.decode_chain({"\u00C3"}), (V{"\uFFFD"}));
  EXPECT_EQ(b.decode_chain({"\u4F60"}), (V{"\u4F60"}));
  EXPECT_EQ(b.decode_chain({}), (V{""}));
  // Maximal subparts: F0 9F 98 is one invalid subpart, then "a".
  EXPECT_EQ(unicode::from_utf8_lossy("\xF0\x9F\x98" "a\xC0\xAF"), "\uFFFD" "a\uFFFD\uFFFD");
}

TEST(ByteLevel, TrimOffsets) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<Offsets> offsets;
    bool add_prefix_space;
    std::vector<Offsets> expected;
  };
  // With add_prefix_space the first token keeps its offsets, while later tokens drop their leading
  // mapped space. Without it the first token also moves from 0 to 1. A token made only of spaces
  // collapses to an empty range at its end, 5..5.
  const std::vector<Case> cases = {
      {{"\u0120Hello", "\u0120world"}, {{0, 5}, {5, 11}}, true, {{0, 5}, {6, 11}}},
      {{"\u0120Hello"}, {{0, 5}}, false, {{1, 5}}},
      {{"a", "\u0120\u0120"}, {{0, 3}, {3, 5}}, false, {{0, 3}, {5, 5}}},
      // A kept white-space character moves the offset by its bytes, not by one.
      {{"\u3000<t>"}, {{0, 6}}, false, {{3, 6}}},
      {{"x\u3000", "y"}, {{0, 4}, {4, 5}}, false, {{0, 1}, {4, 5}}},
  };
  for (const auto& c : cases) {
    auto offsets = c.offsets;
    trim_byte_level_offsets(c.tokens, offsets, c.add_prefix_space);
    EXPECT_EQ(offsets, c.expected);
  }
}

}  // namespace
}  // namespace lexmint
