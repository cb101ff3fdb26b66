// Incremental UTF-8 decoding of a stream of byte pieces. A piece that ends inside a character keeps
// that character's bytes back until a later piece completes it. Invalid sequences become U+FFFD by
// the same rule as decoding the whole text at once, so the pieces' outputs concatenate to the
// decoding of the concatenated bytes.
#pragma once

#include <string>
#include <string_view>

namespace vantro::python {

class Utf8StreamDecoder {
 public:
  // The text completed by `bytes` (possibly empty).
  std::string feed(std::string_view bytes);
  // The text of any bytes still held back (an incomplete character becomes U+FFFD).
  std::string finish();

 private:
  std::string pending_;
};

// Decodes the whole of `bytes`, each maximal invalid subpart becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vantro::python
