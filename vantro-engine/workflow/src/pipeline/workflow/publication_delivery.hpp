// Provisional delivery: hands the typed revisions a turn's journal logged since the last
// delivery to a transaction-aware host while the turn still runs.
#pragma once

#include <expected>

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/turn_transaction.hpp"

namespace vantro::engine::workflow {

// Nothing without a host or journal, or in commit-only mode. Moves the journal's delivery cursor
// to its end before the host is called; the host's error is returned.
std::expected<void, EngineError> deliver_provisional_publications(OutputPublicationJournal* journal, WorkflowHost* host);

}  // namespace vantro::engine::workflow
