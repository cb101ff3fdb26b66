// Record reader: the test schema read from JSON and YAML text and from buffered values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "test_schema.hpp"

using namespace vantro::document;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)read_yaml<testschema::Doc>(text);
  } else {
    (void)read_json<testschema::Doc>(text);
    if (auto v = parse_json(text)) (void)read_from_value<testschema::Doc>(*v, Syntax::Json);
  }
  return 0;
}
