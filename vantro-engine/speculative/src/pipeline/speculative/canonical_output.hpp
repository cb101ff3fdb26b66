// What connects multi-token speculative commits with the staged tool-call decoder and the output
// journal: the decoder's saved slot, the terminal tool-call observation, the early finish of a
// request whose prompt already fills the context, and the tokens a candidate-tree turn committed
// to its canonical generated-token output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/decode_core/decode_core.hpp"
#include "engine/errors/session_errors.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

// Replaces the protocol's saved slot with a copy of its current turn state.
void checkpoint_tool_protocol(workflow::StagedToolProtocol& protocol);

// The final parse of the protocol at a terminal boundary: its parsed calls when they are complete,
// none without a protocol or without calls.
std::expected<std::optional<workflow::ToolCalls>, EngineError> observe_terminal_tool_calls(
    workflow::StagedToolProtocol* protocol, std::string_view context);

struct InitialBoundaryFinish {
  FinishReason::Kind finish = FinishReason::Kind::Length;
  std::string text;             // always empty
  std::vector<TokenId> tokens;  // always empty
  workflow::ToolCalls tool_calls;
};

// Finishes a request before its first step. A failed observation leaves the protocol's turn state
// as it was; the saved slot is empty on both exits.
std::expected<InitialBoundaryFinish, EngineError> finish_at_initial_boundary(workflow::StagedToolProtocol* protocol,
                                                                             std::string_view context,
                                                                             FinishReason::Kind default_finish);

// A committed journal entry as the canonical-output reader sees it: a publication with its value,
// or a revision with an operation and an optional payload.
using engine::RevisionOperation;
using engine::revision_operation_name;

struct JournalRevision {
  RevisionOperation operation = RevisionOperation::Append;
  const ort::OrtTensor* payload = nullptr;
};
struct CanonicalJournalEntry {
  std::string output;
  std::variant<const ort::OrtTensor*, JournalRevision> content;  // a publication's value, or a revision
};

// The token ids committed to `output`, in journal order.
std::expected<std::vector<TokenId>, EngineError> collect_canonical_tokens(std::span<const CanonicalJournalEntry> entries,
                                                                          std::string_view output);

}  // namespace vantro::engine::speculative
