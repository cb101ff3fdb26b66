/*
 * Checks the UTF-8 helpers. is_valid_utf8 must give the same verdict for each sample byte sequence
 * wherever it sits inside ASCII padding. encode_utf8 and append_utf8 must produce the bytes ICU
 * produces for boundary and random code points.
 */
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>
#include <string>

#include "lexmint/unicode.hpp"

namespace lexmint::unicode {
namespace {

// Validity does not depend on where a sequence sits among ASCII runs of any length (the scan
// steps over ASCII in words).
TEST(Unicode, ValidityOfSequencesAmongAsciiRuns) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},           {"\xC3\xA9", true},      {"\xE4\xBD\xA0", true}, {"\xF0\x9F\x98\x80", true},
      {"\x80", false},      {"\xC3", false},         {"\xC0\xAF", false},    {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false},  {"\xE4\xBD", false},    {"\xC3\xA9\xA9", false},
  };
  for (const auto& c : cases) {
    // Padding of 0 to 17 bytes before and 0, 1, 7, 8 or 9 bytes after places each sequence just
    // below, on and past multiples of 8. For example, before = 8 starts it exactly at the second
    // word.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " + " << c.bytes.size() << " + " << after;
      }
    }
  }
}

TEST(Unicode, EncodingAgreesWithIcu) {
  std::vector<char32_t> points = {0, 0x41, 0x7F, 0x80, 0x120, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
                                  0x10000, 0x1F600, 0x10FFFF};
  // A fixed seed keeps the random code points the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const char32_t c = rng() % 0x110000;
    // Surrogates U+D800 to U+DFFF are skipped, so only Unicode scalar values are compared.
    if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
  }
  for (char32_t c : points) {
    std::string want;
    icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(want);
    // Four bytes hold the longest UTF-8 form.
    char buf[4];
    const std::size_t len = encode_utf8(c, buf);
    ASSERT_EQ(std::string(buf, len), want) << static_cast<std::uint32_t>(c);
    std::string appended;
    append_utf8(appended, c);
    EXPECT_EQ(appended, want);
  }
}

}  // namespace
}  // namespace lexmint::unicode
