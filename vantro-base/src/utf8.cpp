/*
 * Implements the out-of-line UTF-8 functions. decode and the two whole-string passes share
 * scan_char for the strict well-formedness check, and invalid_len picks how many bytes a bad
 * sequence takes under each policy. The whole-string passes first skip ASCII one word at a time.
 * to_valid copies well-formed stretches in bulk and inserts U+FFFD only where a sequence fails.
 */
#include "vantro/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vantro::utf8 {
namespace {

// Value of the well-formed sequence of `len` bytes at `s`.
char32_t value_of(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1:
      return s[0];
    case 2:
      return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3:
      return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
  }
}

// Bytes an ill-formed sequence whose strict scan is `scan` takes under `policy`.
std::size_t invalid_len(CharScan scan, Policy policy) {
  switch (policy) {
    case Policy::Strict:
      return 0;
    case Policy::ReplaceEachByte:
      return 1;
    case Policy::ReplaceMaximalSubpart:
      // Example: E2 82 41 scans as valid 2, so E2 82 becomes one U+FFFD and 41 is read next; a
      // lone 80 scans as valid 0 and takes one byte.
      return scan.valid == 0 ? 1 : scan.valid;
  }
  return 1;
}

// Length of the run of ASCII bytes at the start of `s`, stepped over eight bytes at a time.
std::size_t ascii_run(const unsigned char* s, std::size_t left) {
  std::size_t i = 0;
  while (left - i >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    // A word holding any byte with its high bit set ends the fast run, and that word's bytes, like
    // any final stretch shorter than eight bytes, are left to scan_char one character at a time.
    if ((word & 0x8080808080808080ull) != 0) break;
    i += sizeof word;
  }
  return i;
}

}  // namespace

Decoded decode(std::string_view text, std::size_t pos, Policy policy) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  // ASCII bytes are answered without a scan.
  if (s[0] < 0x80) return {s[0], 1, true};
  const CharScan scan = scan_char(text.substr(pos));
  if (scan.complete) return {value_of(s, scan.valid), scan.valid, true};
  return {kReplacement, invalid_len(scan, policy), false};
}

char32_t next(std::string_view text, std::size_t& i) {
  const Decoded d = decode(text, i, Policy::ReplaceEachByte);
  i += d.len;
  return d.c;
}

bool is_valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    i += ascii_run(s + i, text.size() - i);
    if (i == text.size()) break;
    const CharScan scan = scan_char(text.substr(i));
    if (!scan.complete) return false;
    i += scan.valid;
  }
  return true;
}

std::expected<std::string, std::size_t> to_valid(std::string_view bytes, Policy policy) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  for (std::size_t i = 0; i < bytes.size();) {
    i += ascii_run(s + i, bytes.size() - i);
    if (i == bytes.size()) break;
    const CharScan scan = scan_char(bytes.substr(i));
    if (scan.complete) {
      i += scan.valid;
      continue;
    }
    // Strict stops at the first ill-formed sequence and returns its offset, discarding what was
    // built.
    if (policy == Policy::Strict) return std::unexpected(i);
    // Flushes the well-formed bytes since the last replacement before appending U+FFFD.
    out.append(bytes.substr(run, i - run));
    append(out, kReplacement);
    i += invalid_len(scan, policy);
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace vantro::utf8
