// genai_config.json text through both readings, the dropped-key walk and the synthesis (with an
// author that states every decoder as an empty workflow). Nothing may crash; a synthesised
// document must write canonical JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compatibility/keys.hpp"
#include "vantro/document/json.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/metadata.hpp"

namespace gc = vantro::genai_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = vantro::document::parse_json(text);
  if (raw) (void)gc::collect_dropped_genai_config_keys(*raw);
  auto config = gc::read_genai_config(text);
  if (!config) return 0;
  gc::DecoderWorkflowAuthor author = [](const vantro::metadata::DecoderAbi&, const std::string&,
                                        std::optional<std::uint64_t>,
                                        const std::map<std::string, vantro::metadata::TensorContract>&)
      -> std::expected<vantro::metadata::WorkflowSpecWire, std::string> { return vantro::metadata::WorkflowSpecWire{}; };
  auto m = gc::synthesize_inference_metadata(*config, nullptr, author);
  if (m && !vantro::metadata::write_metadata_json(*m)) __builtin_trap();
  return 0;
}
