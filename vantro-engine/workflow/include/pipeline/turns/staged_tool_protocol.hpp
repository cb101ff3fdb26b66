// The staged tool-call decoder: fed the generated token ids after every step, it keeps the whole
// decoded text, runs the package's envelope parser incrementally over it and, at a commit
// boundary, runs the final parse and enforces the request's tool policy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/values/text_pieces.hpp"
#include "pipeline/workflow/host.hpp"
#include "vantro/metadata/tool_protocol.hpp"

namespace vantro::engine::turns {

// What a request asks of the model's tool calls.
struct ToolPolicy {
  enum class Kind : std::uint8_t { None, AtLeastOne, Function };
  Kind kind = Kind::None;
  std::string function;  // Function

  static ToolPolicy none() { return {}; }
  static ToolPolicy at_least_one() { return {Kind::AtLeastOne, {}}; }
  static ToolPolicy require(std::string name) { return {Kind::Function, std::move(name)}; }
  bool operator==(const ToolPolicy&) const = default;
};

// A failure of the staged decoder, rendered with the protocol's name and version "v1".
struct StagedToolError {
  enum class Kind : std::uint8_t { DecodeFailure, Malformed, Incomplete, PolicyViolation, OutOfMemory };
  Kind kind = Kind::Malformed;
  metadata::ToolEnvelopeFormat protocol = metadata::ToolEnvelopeFormat::TaggedJson;
  std::string detail;    // tokenizer error text, parser message or policy message
  std::string boundary;  // Incomplete, PolicyViolation

  std::string display() const;
};

// "tagged-json" or "kelo-xml".
std::string_view tool_protocol_name(metadata::ToolEnvelopeFormat format);

using metadata::ToolParseOutcome;

class StagedToolDecoder final : public workflow::StagedToolProtocol {
 public:
  StagedToolDecoder(metadata::ToolEnvelopeFormat protocol, ToolPolicy policy);

  // Appends `ids`, decodes the whole list and parses what changed; the calls complete so far.
  std::expected<std::optional<workflow::ToolCalls>, StagedToolError> observe(const values::TokenTextDecoder& tokenizer,
                                                                         std::span<const TokenId> ids);
  // The final parse at the boundary `label`; on calls, they become the parsed calls.
  std::expected<std::optional<workflow::ToolCalls>, StagedToolError> finish_at(std::string_view label);

  // workflow::StagedToolProtocol
  std::unique_ptr<workflow::ToolDecoderSnapshot> snapshot() const override;
  void assign(const workflow::ToolDecoderSnapshot& snapshot) override;
  std::expected<void, workflow::ToolProtocolFailure> observe_tokens(const values::TokenTextDecoder& tokenizer,
                                                                std::span<const TokenId> ids) override;
  std::expected<std::optional<workflow::ToolCalls>, workflow::ToolProtocolFailure> finish(
      std::string_view context) override;

  const std::vector<TokenId>& token_ids() const { return state_.token_ids; }
  const std::string& text() const { return state_.text; }
  const metadata::ToolOutputBuffer& parser() const { return state_.parser; }
  const std::optional<workflow::ToolCalls>& parsed_calls() const { return state_.parsed_calls; }
  metadata::ToolEnvelopeFormat protocol() const { return state_.protocol; }
  const ToolPolicy& policy() const { return state_.policy; }

  struct State {
    std::vector<TokenId> token_ids;
    std::string text;
    metadata::ToolOutputBuffer parser;
    std::optional<workflow::ToolCalls> parsed_calls;
    ToolPolicy policy;
    metadata::ToolEnvelopeFormat protocol = metadata::ToolEnvelopeFormat::TaggedJson;
  };

 private:
  std::expected<std::optional<workflow::ToolCalls>, StagedToolError> parse_increment(std::string_view bytes);
  std::expected<void, StagedToolError> check_required_calls(const ToolParseOutcome& outcome,
                                                            std::string_view label) const;
  StagedToolError error(StagedToolError::Kind kind, std::string detail, std::string_view boundary = {}) const;

  State state_;
};

}  // namespace vantro::engine::turns
