// YAML reader: parsing, buffering (with aliases and their limits) and record reading must fail
// cleanly on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "test_schema.hpp"

using namespace vantro::document;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_yaml<Value>(text);
  (void)read_yaml<testschema::Loose>(text);
  return 0;
}
