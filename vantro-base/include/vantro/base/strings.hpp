// Small text helpers: ASCII case folding, lossy UTF-8 repair and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace vantro::strings {

// The text with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD (one per
// byte); valid sequences are copied as they are.
std::string lossy_utf8(std::string_view text);

// The text without leading and trailing Unicode White_Space characters. Trimming stops at the
// first invalid UTF-8 sequence from either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace vantro::strings
