// JSON text reader: whole-value reading, the syntax-only skip and the value tree conversions must
// agree and never crash on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vantro/document/json.hpp"

using namespace vantro::document;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) (void)skipper.finish();
  if (parsed) {
    // A document that reads also passes the syntax check, and the value tree converts both ways.
    if (!skipped) std::abort();
    JsonValue tree = to_value_tree(*parsed);
    if (!(to_value_tree(to_buffered(tree)) == tree)) std::abort();
  }
  return 0;
}
