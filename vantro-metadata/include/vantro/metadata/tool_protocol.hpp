// Tool calls written by a model into its generated text: the envelope formats "tagged-json@v1"
// (`<tool_call>{json}</tool_call>`) and "kelo-xml@v1" (`<kelo:invoke name="f">` holding
// `<kelo:parameter name="x">value</kelo:parameter>`), parsed whole or incrementally, and the
// validation of the parsed calls.
//
// Text before the first envelope is the model's plain answer and is passed over; the output
// limit counts from the first envelope on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/value.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

enum class ToolEnvelopeFormat : std::uint8_t { TaggedJson, KeloXml };

// "tagged-json@v1" or "kelo-xml@v1".
std::string_view tool_protocol_label(ToolEnvelopeFormat f);

inline constexpr std::size_t kToolOutputLimit = 65536;
inline constexpr std::size_t kMaxToolCalls = 32;
inline constexpr std::size_t kMaxToolNameBytes = 256;
inline constexpr std::size_t kMaxToolIdBytes = 256;
inline constexpr std::size_t kMaxToolArgumentBytes = 65536;

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // compact JSON object
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolParseOutcome {
  enum class Kind : std::uint8_t { NoToolCall, Incomplete, Calls, FinalCalls, Error };
  Kind kind = Kind::NoToolCall;
  std::vector<ToolCall> calls;  // Calls, FinalCalls
  std::string message;          // Error

  static ToolParseOutcome none() { return {}; }
  static ToolParseOutcome incomplete() { return {Kind::Incomplete, {}, {}}; }
  static ToolParseOutcome error(std::string m) { return {Kind::Error, {}, std::move(m)}; }
};

// The incremental state of one staged decoder. Plain text before the first envelope is not kept
// beyond the few bytes that may still begin an opening tag.
class ToolOutputBuffer {
 public:
  const std::optional<std::string>& sticky_error() const { return error_; }
  // The buffered text from the first envelope on (or the held-back tail of plain text).
  std::string_view text() const { return text_; }
  bool in_envelopes() const { return in_envelopes_; }

 private:
  friend ToolParseOutcome check_tool_output_limit(ToolOutputBuffer&, ToolEnvelopeFormat, std::string_view);
  friend ToolParseOutcome parse_tool_calls_final(ToolOutputBuffer&&, ToolEnvelopeFormat);
  std::string text_;
  bool in_envelopes_ = false;
  std::optional<std::string> error_;
};

namespace tool_protocol {
// The format of a declared pair, admitted through the extension registry; the error is the
// registry's message for the path "{subject}.package.tool_protocol".
std::expected<ToolEnvelopeFormat, std::string> resolve(const ToolProtocolDeclaration& declaration,
                                                       std::string_view subject);
}  // namespace tool_protocol

std::expected<ToolEnvelopeFormat, std::string> resolve_supplied_tool_protocol(const ToolProtocolDeclaration& d);

// Parses a whole text (never FinalCalls).
ToolParseOutcome parse_tool_call_envelopes(ToolEnvelopeFormat format, std::string_view text);
// Appends a chunk and reparses; an error is sticky (never FinalCalls).
ToolParseOutcome check_tool_output_limit(ToolOutputBuffer& buffer, ToolEnvelopeFormat format, std::string_view chunk);
// The last parse at the end of the output: FinalCalls in place of Calls; a text that never
// opened an envelope is NoToolCall.
ToolParseOutcome parse_tool_calls_final(ToolOutputBuffer&& buffer, ToolEnvelopeFormat format);

ToolParseOutcome validate_tool_calls(std::string_view label, const std::vector<document::JsonValue>& calls);

// The value of the attribute `name="…"` (entity-decoded, 1 to 256 bytes), or absent.
std::optional<std::string> parse_quoted_name(std::string_view attributes);
std::string xml_unescape(std::string_view text);

}  // namespace vantro::metadata
