// Fuzz target: arbitrary bytes as a manifest, a component file and an executor file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantro/package/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = vantro::package::parse_manifest(text)) {
    (void)vantro::package::check_manifest_schema_version(m->schema_version, "package");
  } else {
    (void)m.error().text();
  }
  (void)vantro::package::parse_component(text);
  if (auto e = vantro::package::parse_executor_info(text); e && e->schema_version)
    (void)vantro::package::check_manifest_schema_version(*e->schema_version, "executor");
  return 0;
}
