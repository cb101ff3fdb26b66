/*
 * Connects speculative commits to the staged tool-call protocol and to the output journal.
 * Finishing at the initial boundary saves the protocol's turn state, runs the terminal parse, and
 * puts the saved state back if the parse fails. On success it clears the saved slot and switches
 * the finish reason to tool calls when calls were parsed. Collecting canonical tokens walks the
 * journal entries for one output and appends the token ids of publications and Append revisions.
 */
#include "pipeline/speculative/canonical_output.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/list_conversions.hpp"

namespace vantro::engine::speculative {

// Overwrites any earlier saved slot with the current state, so it can be restored if the following
// observation fails.
void checkpoint_tool_protocol(workflow::StagedToolProtocol& protocol) { protocol.turn_baseline = protocol.snapshot(); }

std::expected<std::optional<workflow::ToolCalls>, EngineError> observe_terminal_tool_calls(
    workflow::StagedToolProtocol* protocol, std::string_view context) {
  // Without a protocol there are no calls to observe; this is not an error.
  if (!protocol) return std::nullopt;
  auto parsed = protocol->finish(context);
  if (!parsed) {
    return std::unexpected(workflow::tool_protocol_error_with_context(
        std::move(parsed.error()), "validate candidate-tree tool protocol before semantic commit"));
  }
  return std::move(*parsed);
}

std::expected<InitialBoundaryFinish, EngineError> finish_at_initial_boundary(workflow::StagedToolProtocol* protocol,
                                                                             std::string_view context,
                                                                             FinishReason::Kind default_finish) {
  // The checkpoint must come before the observation so the pre-parse state is still available if
  // the parse fails.
  if (protocol) checkpoint_tool_protocol(*protocol);
  auto observed = observe_terminal_tool_calls(protocol, context);
  if (!observed) {
    // Puts back the turn state saved just before the observation, then passes the parse error on.
    if (protocol && protocol->turn_baseline) {
      const auto saved = std::move(protocol->turn_baseline);
      protocol->assign(*saved);
    }
    return std::unexpected(std::move(observed.error()));
  }
  InitialBoundaryFinish finish;
  finish.finish = default_finish;
  // Clears the saved slot only after the observation succeeded.
  if (protocol) protocol->turn_baseline.reset();
  // An engaged inner optional means calls were parsed; they replace the default finish with
  // ToolCalls.
  if (*observed) {
    finish.finish = FinishReason::Kind::ToolCalls;
    finish.tool_calls = std::move(**observed);
  }
  return finish;
}

namespace {

// Reads the tensor as int64 and converts it to u32 token ids. If either step fails, the function
// returns before `out` is touched.
std::expected<void, EngineError> append_tokens(const ort::OrtTensor& value, std::vector<TokenId>& out) {
  VANTRO_TRY_ASSIGN(const auto values, value.to_vec_i64());
  VANTRO_TRY_ASSIGN(const auto ids, values::collect_candidate_tree_tokens_u32(values));
  out.insert(out.end(), ids.begin(), ids.end());
  return {};
}

}  // namespace

std::expected<std::vector<TokenId>, EngineError> collect_canonical_tokens(std::span<const CanonicalJournalEntry> entries,
                                                                          std::string_view output) {
  std::vector<TokenId> tokens;
  // Keeps journal order and reads only entries for `output`. For example, a publication [5,6], an
  // Append [7] and a Finalize give [5,6,7].
  for (const auto& entry : entries) {
    if (entry.output != output) continue;
    if (const auto* value = std::get_if<const ort::OrtTensor*>(&entry.content)) {
      // A publication may carry a null value pointer; it adds nothing.
      if (*value) VANTRO_TRY(append_tokens(**value, tokens));
      continue;
    }
    const auto& revision = std::get<JournalRevision>(entry.content);
    switch (revision.operation) {
      case RevisionOperation::Append:
        if (revision.payload) VANTRO_TRY(append_tokens(*revision.payload, tokens));
        break;
      // Finalize closes the output but carries no tokens.
      case RevisionOperation::Finalize:
        break;
      // Replace and Retract are refused rather than applied, so the returned ids come only from
      // publications and appends.
      case RevisionOperation::Replace:
      case RevisionOperation::Retract:
        return std::unexpected(
            EngineError::message(fmt::format("candidate-tree canonical output '{}' committed unexpected {} revision "
                                             "operation",
                                             output, revision_operation_name(revision.operation))));
    }
  }
  return tokens;
}

}  // namespace vantro::engine::speculative
