// The tool-call envelope parsers over arbitrary text, whole and in chunks. Invariants: the
// incremental and whole parses agree once the text is complete, accepted calls respect the limits
// and their arguments are a JSON object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantro/document/json.hpp"
#include "vantro/metadata/tool_protocol.hpp"

using namespace vantro::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto format = data[0] % 2 == 0 ? ToolEnvelopeFormat::TaggedJson : ToolEnvelopeFormat::KeloXml;
  const std::size_t chunk = 1 + data[1] % 16;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  const ToolParseOutcome whole = parse_tool_call_envelopes(format, text);
  if (whole.kind == ToolParseOutcome::Kind::Calls) {
    if (whole.calls.empty() || whole.calls.size() > kMaxToolCalls) __builtin_trap();
    for (const auto& c : whole.calls) {
      if (c.name.empty() || c.name.size() > kMaxToolNameBytes || c.id.empty() || c.id.size() > kMaxToolIdBytes) {
        __builtin_trap();
      }
      auto args = vantro::document::parse_json(c.arguments);
      if (!args || args->kind() != vantro::document::Value::Kind::Map) __builtin_trap();
    }
  }

  ToolOutputBuffer buffer;
  ToolParseOutcome last;
  for (std::size_t i = 0; i < text.size(); i += chunk) last = check_tool_output_limit(buffer, format, text.substr(i, chunk));
  const ToolParseOutcome final_parse = parse_tool_calls_final(std::move(buffer), format);
  // Without an error on the way, the final parse sees what the whole parse saw.
  if (last.kind != ToolParseOutcome::Kind::Error && whole.kind == ToolParseOutcome::Kind::Calls) {
    if (final_parse.kind != ToolParseOutcome::Kind::FinalCalls || final_parse.calls != whole.calls) __builtin_trap();
  }
  return 0;
}
