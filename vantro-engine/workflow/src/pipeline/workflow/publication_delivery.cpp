/*
 * Forwards the typed revisions that a turn's journal logged past its delivery cursor to the host
 * as one batch. This happens only while the journal is open and in provisional-revisions mode.
 * Records without a revision are passed over but still counted as delivered.
 */
#include "pipeline/workflow/publication_delivery.hpp"

#include <vector>

namespace vantro::engine::workflow {

std::expected<void, EngineError> deliver_provisional_publications(OutputPublicationJournal* journal, WorkflowHost* host) {
  if (!journal || !host) return {};
  if (journal->status() != TurnStatus::Open) {
    return std::unexpected(journal_resolution_error(journal->transaction(), journal->status(), "deliver provisional publications"));
  }
  if (journal->mode() != metadata::WorkflowPublicationMode::ProvisionalRevisions) return {};
  const auto& log = journal->publications();
  const auto end = static_cast<std::uint64_t>(log.size());
  if (journal->delivered() >= end) return {};
  std::vector<ProvisionalRevision> batch;
  batch.reserve(end - journal->delivered());
  for (auto i = journal->delivered(); i < end; ++i) {
    const auto& record = log[i];
    // Provisional admission makes every output a typed-revision output; other records carry no
    // revision lineage a consumer could reconcile.
    if (!record.revision) continue;
    const auto& e = *record.revision;
    // The payload pointer refers into the journal's own log record, so the batch borrows from the
    // journal rather than owning the payload.
    batch.push_back(ProvisionalRevision{e.output, OutputStreamId{e.stream}, e.sequence, e.revision, e.lineage,
                                        e.base_lineage, e.operation, e.transaction,
                                        e.payload ? &*e.payload : nullptr});
  }
  // Example: with the cursor at 2 and five records, indices 2 to 4 are scanned and the cursor
  // becomes 5, even if the batch is empty or the host then fails.
  journal->set_delivered(end);
  if (batch.empty()) return {};
  return host->publish_provisional_revision(batch);
}

}  // namespace vantro::engine::workflow
