/*
 * Tests for UTF-8 decoding and character classes. A table gives each input's strict error offset
 * and its texts under the replace-each-byte and replace-maximal-subpart policies; every decoder
 * (to_valid, next, decode, StreamDecoder, decode_valid) is checked against the same row. Further
 * tests cover encoding at length boundaries, character boundaries, character counts and white
 * space.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantro/base/text.hpp"
#include "vantro/base/utf8.hpp"

using namespace vantro;

namespace {

// '?' in an expected text stands for U+FFFD.
std::string replaced(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '?') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct PolicyCase {
  const char* name;
  std::string in;
  long strict_error;  // offset of the first ill-formed sequence, -1 when well-formed
  const char* each_byte;
  const char* maximal_subpart;
};

// Policies differ only on truncated sequences: "\xF0\x9F\x98" lacks 1 of 4 bytes, giving three
// replacements byte by byte but one as a maximal subpart.
const PolicyCase kPolicyCases[] = {
    {"empty", "", -1, "", ""},
    {"two_three_four_bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", -1, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"largest_scalar", "\xF4\x8F\xBF\xBF", -1, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"overlong_two_byte", "\xC0\xAF", 0, "??", "??"},
    {"overlong_three_byte", "x\xE0\x80\xAF", 1, "x???", "x???"},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF", 0, "????", "????"},
    {"surrogate", "\xED\xA0\x80z", 0, "???z", "???z"},
    {"above_10ffff", "\xF4\x90\x80\x80", 0, "????", "????"},
    {"lead_f5", "\xF5\x80\x80\x80", 0, "????", "????"},
    {"lone_continuation", "a\x80" "b\xBF", 1, "a?b?", "a?b?"},
    {"truncated_at_end", "ab\xF0\x9F\x98", 2, "ab???", "ab?"},
    {"truncated_then_char", "\xE2\x82x\xF0\x9F\x98\xC3\xA9", 0, "??x???\xC3\xA9", "?x?\xC3\xA9"},
    {"truncated_then_lead", "\xE2\xE2\x82\xAC", 0, "?\xE2\x82\xAC", "?\xE2\x82\xAC"},
    {"invalid_after_ascii_run", "abcdefghijkl\xFFmnopqrstuvwx", 12, "abcdefghijkl?mnopqrstuvwx",
     "abcdefghijkl?mnopqrstuvwx"},
};

}  // namespace

TEST(Utf8, InvalidBytePolicies) {
  using utf8::Policy;
  for (const auto& c : kPolicyCases) {
    SCOPED_TRACE(c.name);
    const auto strict = utf8::to_valid(c.in, Policy::Strict);
    EXPECT_EQ(utf8::is_valid(c.in), c.strict_error < 0);
    if (c.strict_error < 0) {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(*strict, c.in);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error(), static_cast<std::size_t>(c.strict_error));
    }
    EXPECT_EQ(utf8::to_valid(c.in, Policy::ReplaceEachByte).value(), replaced(c.each_byte));
    EXPECT_EQ(utf8::to_valid(c.in, Policy::ReplaceMaximalSubpart).value(), replaced(c.maximal_subpart));

    // Stepping with `next` gives the characters of the each-byte text.
    std::string stepped;
    // The loop has no increment: next moves i past what it returns.
    for (std::size_t i = 0; i < c.in.size();) utf8::append(stepped, utf8::next(c.in, i));
    EXPECT_EQ(stepped, replaced(c.each_byte));

    // Strict decoding stops at the first ill-formed sequence with length 0.
    std::size_t pos = 0;
    while (pos < c.in.size()) {
      const auto d = utf8::decode(c.in, pos, Policy::Strict);
      if (!d.valid) {
        // An invalid strict result has length 0, so pos stays on the bad offset and never reaches
        // the end.
        EXPECT_EQ(d.len, 0u);
        break;
      }
      pos += d.len;
    }
    EXPECT_EQ(pos == c.in.size(), c.strict_error < 0);

    // The byte-at-a-time decoder accepts exactly the well-formed texts, split anywhere.
    utf8::StreamDecoder stream;
    bool ok = true;
    std::u32string streamed;
    for (unsigned char b : c.in) {
      char32_t ch = 0;
      const auto step = stream.feed(b, ch);
      if (step == utf8::StreamDecoder::Step::Invalid) {
        ok = false;
        break;
      }
      if (step == utf8::StreamDecoder::Step::Char) streamed.push_back(ch);
    }
    // A text truncated at its end can leave the decoder mid-sequence with no Invalid step, which
    // at_boundary catches.
    EXPECT_EQ(ok && stream.at_boundary(), c.strict_error < 0);

    // On well-formed text the unchecked walk agrees with the checked decoders.
    if (c.strict_error < 0) {
      std::u32string unchecked;
      // decode_valid sets n to the length it consumed, which the loop adds to i.
      for (std::size_t i = 0, n = 0; i < c.in.size(); i += n) {
        unchecked.push_back(utf8::decode_valid(c.in, i, n));
        EXPECT_EQ(n, utf8::sequence_len_at(c.in, i));
      }
      EXPECT_EQ(unchecked, streamed);
    }
  }
}

TEST(Utf8, EncodeRoundTripsAtLengthBoundaries) {
  // Each pair straddles an encoded-length change: 0x7F/0x80 (1 to 2 bytes), 0x7FF/0x800 (2 to 3),
  // 0xFFFF/0x10000 (3 to 4), and 0x10FFFF is the largest scalar.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    utf8::append(s, c);
    EXPECT_EQ(s.size(), utf8::encoded_len(c));
    const auto d = utf8::decode(s, 0, utf8::Policy::Strict);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.c, c);
    EXPECT_EQ(d.len, s.size());
  }
}

TEST(Utf8, Boundaries) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  // Byte 0 is 'a', 1-2 é, 3-6 the four-byte emoji, 7 the end; position 8 is past the end and
  // false.
  const bool expected[] = {true, true, false, true, false, false, false, true, false};
  for (std::size_t pos = 0; pos < std::size(expected); ++pos) {
    EXPECT_EQ(utf8::is_boundary(s, pos), expected[pos]) << pos;
  }
}

TEST(Utf8, CharCountSkipsContinuationBytes) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"a\xC3\xA9\xF0\x9F\x98\x80", 3}, {"a\x80" "b", 2}, {"\xE2\x82", 1}, {"\xFF\xC0", 2}};
  for (const auto& [text, count] : cases) EXPECT_EQ(utf8::char_count(text), count) << text;
}

TEST(Text, WhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' '}) {
    EXPECT_TRUE(text::is_ascii_white_space(c));
    EXPECT_TRUE(text::is_white_space(c));
  }
  for (char32_t c : {U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A', U'\x2028', U'\x2029', U'\x202F',
                     U'\x205F', U'\x3000'}) {
    EXPECT_FALSE(text::is_ascii_white_space(c));
    EXPECT_TRUE(text::is_white_space(c));
  }
  // The zero-width space, U+180E and U+FEFF are not white space.
  for (char32_t c : {U'\x08', U'\x0E', U'\x1F', U'a', U'\x84', U'\x200B', U'\x180E', U'\xFEFF'}) {
    EXPECT_FALSE(text::is_white_space(c));
  }
}
