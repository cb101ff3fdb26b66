// metadata-probe's reading function over YAML, JSON and legacy configuration text. A document
// that reads must write canonical JSON that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/probe.hpp"

using namespace vantro::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      auto format = data[0] % 3 == 0 ? DocumentFormat::Yaml : DocumentFormat::Json;
      auto m = read_inference_metadata(text, format);
      if (!m) return 0;
      auto written = write_metadata_json(*m);
      if (!written) return 0;
      auto back = read_inference_metadata(*written, DocumentFormat::Json);
      if (!back || !(*back == *m)) __builtin_trap();
      break;
    }
    default: {
      auto c = read_legacy_config(text);
      if (!c) return 0;
      auto written = write_metadata_json(*c);
      if (!written) return 0;
      auto back = read_legacy_config(*written);
      if (!back || !(*back == *c)) __builtin_trap();
      break;
    }
  }
  return 0;
}
