#include "vantro/python/utf8_stream.hpp"

#include <cstddef>

namespace vantro::python {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid prefix of a character starting at `s[0]` (at most the full character), and
// whether that prefix is the whole character. A result of 0 means `s[0]` cannot start one.
struct Scan {
  std::size_t valid;
  bool complete;
};

Scan scan_char(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {i, false};
  }
  return {i, i == need};
}

// Decodes `bytes`; with `hold_tail`, an incomplete character at the very end is left unconsumed.
// Returns the number of bytes consumed.
std::size_t decode_into(std::string_view bytes, bool hold_tail, std::string& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Scan scan = scan_char(bytes.substr(pos));
    if (scan.complete) {
      out.append(bytes.substr(pos, scan.valid));
      pos += scan.valid;
      continue;
    }
    if (hold_tail && scan.valid > 0 && pos + scan.valid == bytes.size()) break;
    out.append(kReplacement);
    pos += scan.valid == 0 ? 1 : scan.valid;
  }
  return pos;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  pending_.erase(0, decode_into(pending_, true, out));
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  decode_into(pending_, false, out);
  pending_.clear();
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  decode_into(bytes, false, out);
  return out;
}

}  // namespace vantro::python
