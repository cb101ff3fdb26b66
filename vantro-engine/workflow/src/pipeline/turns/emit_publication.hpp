// One executed Emit step published into the turn's output journal: materialized streams keep the
// current value with head and sequence cursors, event streams number their events, typed-revision
// streams stage numbered revision envelopes; by the output's declared family and the emit's mode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/workflow/turn_transaction.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// Checks an emit against the output's declared family and its stream's revision cursor; changes
// nothing. An absent stream is the output's own.
std::expected<void, EngineError> validate_emit(const workflow::OutputPublicationJournal& journal, std::string_view output,
                                               std::optional<std::string_view> stream, metadata::WorkflowEmitMode mode);

// `Legacy`, or `Declared(...)` around the family's debug form.
std::string declared_family_text(const workflow::OutputPublicationJournal& journal, std::string_view output);

// Validates, then writes materialized and event publications and stages typed revisions.
// An absent stream is the output's own. The payload is dropped on every failure; a failure leaves
// the journal's log unchanged.
std::expected<void, EngineError> publish_emit(workflow::OutputPublicationJournal& journal, std::string_view output,
                                              std::optional<std::string_view> stream, metadata::WorkflowEmitMode mode,
                                              std::optional<workflow::WorkflowValue> payload);

// "workflow emit {mode} at output '{output}' cannot enter its declared output protocol", around `error`.
EngineError context_emit_protocol(EngineError error, metadata::WorkflowEmitMode mode, std::string_view output);
// "workflow emit {mode} at output '{output}' cannot publish its typed revision envelope", around `error`.
EngineError context_emit_revision(EngineError error, metadata::WorkflowEmitMode mode, std::string_view output);
// "workflow emit {mode} at output '{output}' cannot publish its output envelope", around `error`.
EngineError context_emit_envelope(EngineError error, metadata::WorkflowEmitMode mode, std::string_view output);

}  // namespace vantro::engine::turns
