/*
 * Decodes generated tokens step by step into tool calls for a declared envelope protocol, and
 * enforces the request's tool policy when finishing. observe appends ids, decodes the whole id
 * list again and feeds only the new text to the parser, or resets and reparses when the earlier
 * text changed. finish_at runs the final parse on a copy of the parser, checks the policy and
 * stores the calls. All decoding state lives in one State value, so snapshot and assign can save
 * and restore it. observe_tokens and finish turn StagedToolError into the workflow's
 * ToolProtocolFailure.
 */
#include "pipeline/turns/staged_tool_protocol.hpp"

#include <fmt/format.h>

#include <set>

#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::turns {

namespace {

using Kind = StagedToolError::Kind;
using Outcome = metadata::ToolParseOutcome;

// Holds a full copy of the decoder state for a later assign.
class StagedToolSnapshot final : public workflow::ToolDecoderSnapshot {
 public:
  explicit StagedToolSnapshot(StagedToolDecoder::State state) : state(std::move(state)) {}
  StagedToolDecoder::State state;
};

workflow::ToolCalls engine_calls(const std::vector<metadata::ToolCall>& calls) {
  workflow::ToolCalls out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(ToolCall{c.id, c.name, c.arguments});
  return out;
}

}  // namespace

std::string_view tool_protocol_name(metadata::ToolEnvelopeFormat format) {
  // Any format other than KeloXml is named tagged-json.
  return format == metadata::ToolEnvelopeFormat::KeloXml ? "kelo-xml" : "tagged-json";
}

// Only the Incomplete and PolicyViolation messages use the boundary.
std::string StagedToolError::display() const {
  const auto name = tool_protocol_name(protocol);
  switch (kind) {
    case Kind::DecodeFailure:
      return fmt::format("failed to decode staged generated tokens for tool protocol {}@v1: {}", name, detail);
    case Kind::Malformed:
      return fmt::format("declared tool protocol {}@v1 produced malformed staged output: {}", name, detail);
    case Kind::Incomplete:
      return fmt::format("declared tool protocol {}@v1 produced incomplete staged output at {}", name, boundary);
    case Kind::PolicyViolation:
      return fmt::format("declared tool protocol {}@v1 violated the request tool policy at {}: {}", name, boundary,
                         detail);
    case Kind::OutOfMemory:
      return fmt::format("tool protocol {}@v1 ran out of memory while staging generated output", name);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

StagedToolDecoder::StagedToolDecoder(metadata::ToolEnvelopeFormat protocol, ToolPolicy policy) {
  state_.protocol = protocol;
  state_.policy = std::move(policy);
}

StagedToolError StagedToolDecoder::error(Kind kind, std::string detail, std::string_view boundary) const {
  return StagedToolError{kind, state_.protocol, std::move(detail), std::string(boundary)};
}

std::expected<std::optional<workflow::ToolCalls>, StagedToolError> StagedToolDecoder::observe(
    const values::TokenTextDecoder& tokenizer, std::span<const TokenId> ids) {
  // A base::Failure raised during staging is reported as OutOfMemory.
  const auto on_failure = [this](const base::Failure&) { return std::unexpected(error(Kind::OutOfMemory, {})); };
  return base::guard(on_failure, [&]() -> std::expected<std::optional<workflow::ToolCalls>, StagedToolError> {
    state_.token_ids.insert(state_.token_ids.end(), ids.begin(), ids.end());
    // The full id list is decoded every time, so text that spans token boundaries comes out whole.
    auto decoded = tokenizer.decode_token_ids(state_.token_ids);
    if (!decoded) return std::unexpected(error(Kind::DecodeFailure, decoded.error().display()));
    std::string text = std::move(*decoded);
    // If the old text is still a prefix, only the new bytes are parsed: old "<to" and new "<tool"
    // feed "ol".
    if (text.starts_with(state_.text)) {
      const std::size_t old_size = state_.text.size();
      state_.text = std::move(text);
      return parse_increment(std::string_view(state_.text).substr(old_size));
    }
    // A later token changed how earlier bytes decode: parse the whole text again.
    state_.text = std::move(text);
    // The parser is reset because the text it already consumed no longer matches.
    state_.parser = metadata::ToolOutputBuffer{};
    return parse_increment(state_.text);
  });
}

std::expected<std::optional<workflow::ToolCalls>, StagedToolError> StagedToolDecoder::parse_increment(
    std::string_view bytes) {
  // NoToolCall and Incomplete are not errors here, since more tokens may still arrive.
  Outcome outcome = metadata::check_tool_output_limit(state_.parser, state_.protocol, bytes);
  switch (outcome.kind) {
    case Outcome::Kind::NoToolCall:
    case Outcome::Kind::Incomplete:
      return std::nullopt;
    case Outcome::Kind::Calls:
    case Outcome::Kind::FinalCalls:
      return engine_calls(outcome.calls);
    case Outcome::Kind::Error:
      break;
  }
  return std::unexpected(error(Kind::Malformed, std::move(outcome.message)));
}

std::expected<std::optional<workflow::ToolCalls>, StagedToolError> StagedToolDecoder::finish_at(
    std::string_view label) {
  const auto on_failure = [this](const base::Failure&) { return std::unexpected(error(Kind::OutOfMemory, {})); };
  return base::guard(on_failure, [&]() -> std::expected<std::optional<workflow::ToolCalls>, StagedToolError> {
    // The final parse runs on a copy, so the live parser state is kept.
    metadata::ToolOutputBuffer copy = state_.parser;
    Outcome outcome = metadata::parse_tool_calls_final(std::move(copy), state_.protocol);
    switch (outcome.kind) {
      case Outcome::Kind::NoToolCall:
        // The policy is checked even when no call was parsed, so a required call that never
        // appeared is reported.
        VANTRO_TRY(check_required_calls(outcome, label));
        return std::nullopt;
      // Text still incomplete at finish is an error, tagged with the caller's label as its
      // boundary.
      case Outcome::Kind::Incomplete:
        return std::unexpected(error(Kind::Incomplete, {}, label));
      case Outcome::Kind::Calls:
      case Outcome::Kind::FinalCalls: {
        VANTRO_TRY(check_required_calls(outcome, label));
        state_.parsed_calls = engine_calls(outcome.calls);
        return state_.parsed_calls;
      }
      case Outcome::Kind::Error:
        break;
    }
    return std::unexpected(error(Kind::Malformed, std::move(outcome.message)));
  });
}

std::expected<void, StagedToolError> StagedToolDecoder::check_required_calls(const Outcome& outcome,
                                                                             std::string_view label) const {
  const bool none = outcome.kind == Outcome::Kind::NoToolCall;
  switch (state_.policy.kind) {
    case ToolPolicy::Kind::None:
      return {};
    case ToolPolicy::Kind::AtLeastOne:
      if (none)
        return std::unexpected(
            error(Kind::PolicyViolation, "the model produced no tool call, but at least one was required", label));
      return {};
    case ToolPolicy::Kind::Function: {
      const std::string& f = state_.policy.function;
      if (none)
        return std::unexpected(error(
            Kind::PolicyViolation, fmt::format("the model produced no tool call, but function {} was required", f),
            label));
      // The set sorts and dedupes the parsed names: calls b, a, b render as {"a", "b"} through
      // display::quoted.
      std::set<std::string> names;
      for (const auto& call : outcome.calls) names.insert(call.name);
      if (names.contains(f)) return {};
      std::string rendered = "{";
      for (const auto& n : names) {
        if (rendered.size() > 1) rendered += ", ";
        rendered += display::quoted(n);
      }
      rendered += "}";
      return std::unexpected(error(
          Kind::PolicyViolation, fmt::format("function {} was required, but parsed function name(s) were {}", f, rendered),
          label));
    }
  }
  return {};
}

std::unique_ptr<workflow::ToolDecoderSnapshot> StagedToolDecoder::snapshot() const {
  return std::make_unique<StagedToolSnapshot>(state_);
}

void StagedToolDecoder::assign(const workflow::ToolDecoderSnapshot& snapshot) {
  // Only this decoder's own snapshots carry a state to restore.
  if (const auto* own = dynamic_cast<const StagedToolSnapshot*>(&snapshot)) state_ = own->state;
}

std::expected<void, workflow::ToolProtocolFailure> StagedToolDecoder::observe_tokens(
    const values::TokenTextDecoder& tokenizer, std::span<const TokenId> ids) {
  auto observed = observe(tokenizer, ids);
  // Only the displayed text of the staged error is carried over.
  if (!observed) return std::unexpected(ToolProtocolError{observed.error().display()});
  return {};
}

std::expected<std::optional<workflow::ToolCalls>, workflow::ToolProtocolFailure> StagedToolDecoder::finish(
    std::string_view context) {
  auto finished = finish_at(context);
  if (!finished) return std::unexpected(ToolProtocolError{finished.error().display()});
  return std::move(*finished);
}

}  // namespace vantro::engine::turns
