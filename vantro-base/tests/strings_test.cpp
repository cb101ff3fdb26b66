#include <gtest/gtest.h>

#include <string>

#include "vantro/base/strings.hpp"

using namespace vantro;

TEST(Strings, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(strings::ascii_lower("CPU-Ep_9 \xC3\x84"), "cpu-ep_9 \xC3\x84");
  EXPECT_EQ(strings::ascii_lower(""), "");
}

TEST(Strings, LossyUtf8ReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA9" + fffd, "a\xC3\xA9" + fffd},           // a real U+FFFD stays one
      {"x\xFFy", "x" + fffd + "y"},
      {"\xE2\x82", fffd + fffd},                          // truncated: one per byte
      {"\xC0\xAF", fffd + fffd},                          // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},               // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},    // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Strings, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t gpu \n", "gpu"},
      {"\xC2\xA0\xE3\x80\x80npu\xE2\x80\xA8", "npu"},     // NBSP, ideographic space, line separator
      {"\xE2\x80\x8B" "cpu", "\xE2\x80\x8B" "cpu"},       // zero-width space is not White_Space
      {"   ", ""},
      {"\xFF a ", "\xFF a"},                              // stops at an invalid byte
      {" a \x85", "a \x85"},                              // a lone 0x85 byte is not NEL
      {" a \xC2\x85", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(strings::trim_unicode(c.in), c.out) << c.in;
}
