// Fuzz target: pattern text through the parser and the front end in both modes; accepted patterns
// are compiled under fuel and run on a few inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexil/builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  vexil::RegexBuilder b;
  for (bool search : {false, true}) {
    auto e = search ? b.mk_regex_pattern_mode(pattern) : b.mk_regex(pattern);
    if (!e) continue;
    auto rx = b.to_regex_limited(*e, 10000);
    if (!rx) continue;
    rx->is_match(pattern);
    rx->is_match("");
    rx->is_match("abc\n\xC3\xA9\xFF");
    std::string shown;
    b.exprset().expr_to_string(*e, shown, 200);
  }
  return 0;
}
