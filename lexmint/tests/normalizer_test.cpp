/*
 * Exercises the normalizers on fixed inputs and checks the text each one produces and, where it
 * matters, how normalized byte ranges map back to the input. A small helper runs one normalizer
 * over a fresh NormalizedString and returns its text. A charsmap builder writes double-array tries
 * byte by byte, so the precompiled normalizer can be given both valid tables and deliberately
 * broken ones. The last test runs every deleting normalizer through a whole Tokenizer with
 * whitespace splitting. It checks that each word's offsets slice the input back to the right text.
 */
#include <gtest/gtest.h>

#include <map>

#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/tokenizer.hpp"
#include "test_fixtures.hpp"

namespace lexmint {
namespace {

using namespace normalizers;
using namespace std::string_literals;

// Builds the string from text, requires normalize to report success and returns only the
// normalized text; the alignments are dropped, so tests that check offsets call normalize
// themselves.
std::string run(const NormalizerWrapper& n, const std::string& text) {
  auto s = NormalizedString::from_str(text);
  EXPECT_TRUE(n.normalize(s));
  return s.get();
}

TEST(Normalizers, BertNormalizer) {
  BertNormalizer all{true, true, std::nullopt, true};
  // With every option on, É loses its accent and its case, the tab becomes a space, and each CJK
  // character is wrapped in spaces, which leaves two spaces between the two CJK characters.
  EXPECT_EQ(run(all, "H\u00E9\tllo \u4E2D\u6587"), "he llo  \u4E2D  \u6587 ");
  EXPECT_EQ(run(BertNormalizer{false, false, std::nullopt, false}, "\u00C9"), "\u00C9");      // accents follow lowercase
  EXPECT_EQ(run(BertNormalizer{false, false, false, true}, "\u00C9"), "\u00E9");             // lowercase, keep accents
  // With cleaning alone, the seven control and format characters between a and b leave three
  // spaces, the private-use U+E000 disappears and the unassigned U+0378 stays.
  EXPECT_EQ(run(BertNormalizer{true, false, false, false}, "a\x0B\x0C\t\n\r\u00AD\u200Bb\u0378\uE000"),
            "a   b\u0378");
  // Nonspacing marks are those of Unicode 8.0: U+08E3 (8.0) goes, U+1DFA (14.0) stays.
  EXPECT_EQ(run(BertNormalizer{false, false, true, false}, "a\u08E3b\u1DFA"), "ab\u1DFA");
  // CJK characters keep their own span; the spaces around them share it.
  auto s = NormalizedString::from_str("a\u4E2D");
  all.normalize(s);
  EXPECT_EQ(s.get(), "a \u4E2D ");
  // In "a 中 " the range 1..6 covers the added space, the three bytes of 中 and the second added
  // space, and it maps back to 1..4, which is exactly the bytes of 中 in "a中".
  EXPECT_EQ(s.to_original_range(1, 6), (Offsets{1, 4}));
}

TEST(Normalizers, SimpleKinds) {
  // The precomposed é has no separate mark and stays as it is, while e followed by the combining
  // U+0301 loses the mark.
  EXPECT_EQ(run(StripAccents{}, "\u00E9e\u0301"), "\u00E9e");
  // The expected text keeps NUL and U+0080, drops the backspace and U+009F, and turns U+2581 into
  // a plain space; the s suffix keeps the embedded NUL inside the string.
  EXPECT_EQ(run(Nmt{}, "a\0b\u0080\x08\u009F\u2581"s), "a\0b\u0080 "s);
  EXPECT_EQ(run(Strip{false, false}, "  a  "), "  a  ");
  EXPECT_EQ(run(Strip{false, true}, "  a  "), "  a");
  // Prepend adds nothing to empty input.
  EXPECT_EQ(run(Prepend{"\u2581"}, ""), "");
  EXPECT_EQ(run(Prepend{"\u2581"}, "a"), "\u2581a");
  EXPECT_EQ(run(Sequence{}, "Ab"), "Ab");
  // The normalizers run in order: NFKD splits the ligature into "fi", then Lowercase turns X into
  // x.
  EXPECT_EQ(run(Sequence{{NFKD{}, Lowercase{}}}, "\uFB01X"), "fix");
  // Each UTF-8 byte becomes one printable code point: the two bytes of é give U+00C3 and U+00A9,
  // and the space gives U+0120.
  EXPECT_EQ(run(ByteLevel{}, "\u00E9 "), "\u00C3\u00A9\u0120");
}

TEST(Normalizers, ReplaceLiteralAndRegex) {
  auto literal = Replace::create(ReplacePattern::string("."), "_");
  auto regex = Replace::create(ReplacePattern::regex("."), "_");
  ASSERT_TRUE(literal && regex);
  EXPECT_EQ(run(*literal, "a.b"), "a_b");
  // As a regex, "." matches every character, so all three become "_", whereas the literal pattern
  // hits only the dot.
  EXPECT_EQ(run(*regex, "a.b"), "___");
  Replace copy = *literal;  // independent compiled pattern
  EXPECT_EQ(run(copy, "x.y"), "x_y");
  auto bad = Replace::create(ReplacePattern::regex("("), "_");
  ASSERT_FALSE(bad);
  // A broken regex comes back as an error value rather than an exception, and its message starts
  // with the parser's position.
  EXPECT_TRUE(bad.error().message.starts_with("Parsing error at position"));
}

// A double-array charsmap with one 256-unit block per trie node.
std::vector<std::uint8_t> charsmap(const std::vector<std::pair<std::string, std::string>>& entries,
                                   std::uint32_t bad_value = 0) {
  // blob holds each value followed by a NUL; a leaf points at its value's start in blob, or at
  // bad_value when that is nonzero.
  std::string blob;
  // Maps each key prefix to the number of its 256-unit block; the root (the empty prefix) is block
  // 1, because block 0 holds unit 0.
  std::map<std::string, std::uint32_t> block{{"", 1}};
  std::vector<std::uint32_t> units(512, 0);
  // Unit 0's offset field, bits 10 and up, is 256, which is where the root block starts.
  units[0] = 256u << 10;
  for (const auto& [key, value] : entries) {
    std::uint32_t value_at = bad_value ? bad_value : static_cast<std::uint32_t>(blob.size());
    blob += value;
    blob.push_back('\0');
    std::string prefix;
    for (std::size_t i = 0; i < key.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(key[i]);
      // parent is the start of the current prefix's block; byte b then selects unit parent + b
      // inside it.
      std::uint32_t parent = block[prefix] * 256;
      prefix.push_back(key[i]);
      // A prefix seen for the first time gets a new block appended to units, so blocks never
      // overlap and keys that share a prefix reuse its block.
      if (!block.contains(prefix)) {
        block[prefix] = static_cast<std::uint32_t>(units.size() / 256);
        units.resize(units.size() + 256, 0);
      }
      std::uint32_t child = block[prefix] * 256;
      std::uint32_t pos = parent + b;
      // Keeps a leaf flag that an earlier, shorter key ending at this node has already set.
      std::uint32_t leaf = units[pos] & (1u << 8);
      if (i + 1 == key.size()) {
        leaf = 1u << 8;
        // The value offset is stored in the first unit of the child block.
        units[child] = value_at;
      }
      // For the key "a" alone: parent is 256, the child block is 2 at 512, pos is 256 + 97 = 353,
      // and unit 353 becomes 97 | 256 | (353 ^ 512 = 865) << 10.
      units[pos] = b | leaf | ((pos ^ child) << 10);
    }
  }
  std::vector<std::uint8_t> out;
  auto put = [&](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  // The header is the trie's size in bytes, little-endian like every unit; the units follow it,
  // then the blob.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put(u);
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

TEST(Normalizers, PrecompiledParsing) {
  const std::string err = "Cannot parse precompiled_charsmap";
  // Three bytes are too few to hold the four-byte size header.
  EXPECT_EQ(precompiled_from_charsmap({1, 2, 3}).error().message, err);
  // A size of zero gives an empty trie and no blob, so lookups change nothing.
  auto empty = precompiled_from_charsmap({0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->trie().empty());
  EXPECT_EQ(run(*empty, "abc"), "abc");
  // The test expects a size of 6 to keep one whole unit and to take the bytes after it, "xy", as
  // the blob.
  auto six = precompiled_from_charsmap({6, 0, 0, 0, 1, 0, 0, 0, 'x', 'y'});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->trie().size(), 1u);
  EXPECT_EQ(six->normalized_blob(), "xy");
  // The header claims eight bytes, which is two units, but only four bytes follow.
  EXPECT_EQ(precompiled_from_charsmap({8, 0, 0, 0, 1, 0, 0, 0}).error().message, err);  // unit cut short
  EXPECT_EQ(precompiled_from_charsmap({0, 0, 0, 0, 0xC3}).error().message, err);        // blob not UTF-8
  // A leaf value pointing past the blob is refused at construction.
  EXPECT_EQ(precompiled_from_charsmap(charsmap({{"a", "b"}}, 9999)).error().message, err);
}

TEST(Normalizers, PrecompiledReplacements) {
  // The entries are two one-character replacements, a base letter with a combining mark mapped to
  // one letter, and q mapped to nothing.
  auto p = precompiled_from_charsmap(charsmap({{"a", "A"}, {"\uFB01", "fi"}, {"x\u0301", "X"}, {"q", ""}}));
  ASSERT_TRUE(p) << p.error().message;
  auto n = NormalizedString::from_str("a\uFB01x\u0301q!");
  p->normalize(n);
  EXPECT_EQ(n.get(), "Afi" "X!");
  EXPECT_EQ(n.alignments(),
            (std::vector<Offsets>{{0, 1}, {1, 4}, {1, 4}, {4, 5}, {8, 9}}));  // X absorbs the mark and the dropped q
  // A cluster of 6 bytes or more is looked up character by character; with no hit nothing changes.
  auto long_cluster = NormalizedString::from_str("\u00E9\u0301\u0301\u00E9");
  auto before = long_cluster;
  p->normalize(long_cluster);
  EXPECT_EQ(long_cluster, before);
}

// Every normalizer kind that deletes characters, deleting at the start, in the middle, at the end
// and several in a row: each word's offsets slice the input to the text the word stands for (the
// deleted characters outside the words, a composed character spanning its starter and marks).
TEST(Normalizers, DeletionsKeepTheOffsetsOfKeptCharacters) {
  // Deletes U+0001 and the soft hyphen and maps Q to q, so deletions can sit right next to a
  // replacement.
  auto deleting = precompiled_from_charsmap(charsmap({{"\x01", ""}, {"\u00AD", ""}, {"Q", "q"}}));
  ASSERT_TRUE(deleting) << deleting.error().message;
  auto replace = Replace::create(ReplacePattern::string("\x01"), "");
  ASSERT_TRUE(replace);
  struct Case {
    std::string name;
    NormalizerWrapper normalizer;
    std::string text;
    std::vector<std::string> slices;
  };
  // U+0001 appears at the start, in the middle (doubled, and once inside cd), at the end, and in
  // runs everywhere.
  const std::string lead = "\x01" "ab cd", mid = "ab\x01\x01 c\x01" "d", tail = "ab cd\x01",
                    runs = "\x01\x01\x01" "ab\x01\x01 cd\x01\x01";
  // The all-deleted input yields no words at all; the Sequence case shows that offsets survive a
  // later normalizer, and the NFKC case that the ligature's slice is the whole original character.
  const std::vector<Case> cases = {
      {"precompiled, first", *deleting, lead, {"ab", "cd"}},
      {"precompiled, middle", *deleting, mid, {"ab", "c\x01" "d"}},
      {"precompiled, last", *deleting, tail, {"ab", "cd"}},
      {"precompiled, runs", *deleting, runs, {"ab", "cd"}},
      {"precompiled, deletion after a replacement", *deleting, "\xC2\xADQ\x01\xC2\xAD b", {"Q", "b"}},
      {"precompiled, all deleted", *deleting, "\x01\x01", {}},
      {"precompiled in a sequence", Sequence{{*deleting, Lowercase{}}}, "\x01\x01" "AB CD", {"AB", "CD"}},
      {"nmt, first", Nmt{}, lead, {"ab", "cd"}},
      {"nmt, runs", Nmt{}, runs, {"ab", "cd"}},
      {"nmt, middle", Nmt{}, mid, {"ab", "c\x01" "d"}},
      {"bert clean text, first", BertNormalizer{true, false, false, false}, lead, {"ab", "cd"}},
      {"bert clean text, runs", BertNormalizer{true, false, false, false}, runs, {"ab", "cd"}},
      {"bert strip accents", BertNormalizer{false, false, true, false}, "\u0301\u0301ab c\u0301d\u0301",
       {"ab", "c\u0301d"}},
      {"strip accents, runs", StripAccents{}, "\u0301\u0301ab\u0301 cd\u0301\u0301", {"ab", "cd"}},
      {"strip", Strip{true, true}, "  ab cd \t", {"ab", "cd"}},
      {"replace by nothing, runs", *replace, runs, {"ab", "cd"}},
      {"replace by nothing, middle", *replace, mid, {"ab", "c\x01" "d"}},
      {"nfc keeps the starter's span", NFC{}, "e\u0301b c\u0327d", {"e\u0301b", "c\u0327d"}},
      {"nfkc after deletions", Sequence{{Nmt{}, NFKC{}}}, "\x01\x01" "e\u0301x \uFB01", {"e\u0301x", "\uFB01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tokenizer is built for each case, with a vocabulary of only "[UNK]", so every word
    // maps to the unknown token and only the offsets matter.
    Tokenizer t(ModelWrapper(models::WordLevel::builder().vocab(fixtures::vocab_of({"[UNK]"})).unk_token("[UNK]").build()));
    t.set_normalizer(c.normalizer);
    t.set_pre_tokenizer(pre_tokenizers::WhitespaceSplit{});
    auto enc = t.encode(c.text, false);
    ASSERT_TRUE(enc) << enc.error().message;
    std::vector<std::string> slices;
    // Each pair must be ordered and lie inside the input before substr can use it.
    for (auto [s, e] : enc->offsets()) {
      ASSERT_LE(s, e);
      ASSERT_LE(e, c.text.size());
      slices.push_back(c.text.substr(s, e - s));
    }
    EXPECT_EQ(slices, c.slices);
  }
}

}  // namespace
}  // namespace lexmint
