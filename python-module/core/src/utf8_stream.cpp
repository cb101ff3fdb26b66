/*
 * Decodes every piece with one loop. For streaming, the loop stops before an incomplete character
 * at the end and keeps those bytes in pending_ for the next piece.
 */
#include "vantro/python/utf8_stream.hpp"

#include <cstddef>

#include "vantro/base/utf8.hpp"

namespace vantro::python {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes `bytes`; with `hold_tail`, an incomplete character at the very end is left unconsumed.
// Returns the number of bytes consumed.
std::size_t decode_into(std::string_view bytes, bool hold_tail, std::string& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const utf8::CharScan scan = utf8::scan_char(bytes.substr(pos));
    if (scan.complete) {
      out.append(bytes.substr(pos, scan.valid));
      pos += scan.valid;
      continue;
    }
    // Only an incomplete prefix that reaches the end can still be completed by later bytes. A
    // prefix cut off mid-input, or a byte with no valid prefix, is replaced at once.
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
