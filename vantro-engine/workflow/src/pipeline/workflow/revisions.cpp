/*
 * Validates typed revision envelopes against a cursor kept per output and stream, and advances
 * that cursor when an envelope passes. The checks run in a fixed order: protocol version, an
 * output declared as a revisions family at the same version, a non-empty stream, provisional
 * finality, strict succession of sequence and revision, base lineage, and payload and lineage
 * consistency. Any failure returns a RevisionEnvelopeError case and leaves the cursors unchanged.
 * A pair with no cursor yet reads as a default RevisionCursor.
 */
#include "pipeline/workflow/revisions.hpp"

#include <limits>

namespace vantro::engine::workflow {
namespace {

// A counter at this value has no successor, so it is refused before cursor + 1 could wrap to zero.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
using R = RevisionEnvelopeError;

template <class Case>
std::unexpected<EngineError> refuse(Case value) {
  return std::unexpected(EngineError(R{std::move(value)}));
}

OutputFamily family_record(const metadata::WorkflowOutputFamily& family) {
  if (std::holds_alternative<metadata::EventsFamily>(family)) return {OutputFamily::Kind::Events, {}};
  if (const auto* revisions = std::get_if<metadata::RevisionsFamily>(&family)) {
    return {OutputFamily::Kind::Revisions, revisions->version};
  }
  return {OutputFamily::Kind::Materialized, {}};
}

// Only Append and Replace bring a payload; Retract and Finalize must arrive without one.
bool carries_payload(RevisionOperation op) { return op == RevisionOperation::Append || op == RevisionOperation::Replace; }

}  // namespace

std::string output_family_text(const metadata::WorkflowOutputFamily& family) { return family_record(family).debug(); }

RevisionCursor revision_cursor_of(const RevisionCursors& cursors, std::string_view output, std::string_view stream) {
  auto it = cursors.find({std::string(output), std::string(stream)});
  return it == cursors.end() ? RevisionCursor{} : it->second;
}

std::expected<void, EngineError> advance_revision_cursor(
    const std::map<std::string, metadata::WorkflowOutputFamily>& families, RevisionCursors& cursors,
    const TypedRevisionEnvelope& e) {
  if (e.version != kRevisionProtocolVersion) return refuse(R::UnknownVersion{e.output, e.stream, e.version});
  auto family = families.find(e.output);
  if (family == families.end()) return refuse(R::UnknownOutput{e.output});
  const auto* revisions = std::get_if<metadata::RevisionsFamily>(&family->second);
  if (!revisions) return refuse(R::FamilyMismatch{e.output, family_record(family->second)});
  if (revisions->version != kRevisionProtocolVersion) return refuse(R::UnknownVersion{e.output, e.stream, revisions->version});
  if (e.stream.empty()) return refuse(R::EmptyStream{e.output});
  if (e.finality != RevisionFinality::Provisional) return refuse(R::Finality{e.output, e.stream, e.finality});
  const RevisionCursor cursor = revision_cursor_of(cursors, e.output, e.stream);
  if (cursor.closed) return refuse(R::Closed{e.output, e.stream});
  if (cursor.sequence == kExhausted) return refuse(R::Exhausted{e.output, e.stream, "sequence"});
  // Succession is strict, with no gaps or repeats: a cursor at sequence 4 admits only sequence 5.
  if (e.sequence != cursor.sequence + 1) return refuse(R::Sequence{e.output, e.stream, e.sequence, cursor.sequence + 1});
  if (cursor.revision == kExhausted) return refuse(R::Exhausted{e.output, e.stream, "revision"});
  if (e.revision != cursor.revision + 1) return refuse(R::Revision{e.output, e.stream, e.revision, cursor.revision + 1});
  if (e.base_lineage != cursor.lineage) return refuse(R::Base{e.output, e.stream, e.base_lineage, cursor.lineage});
  if (carries_payload(e.operation) != e.payload.has_value()) return refuse(R::Payload{e.output, e.stream, e.operation});
  // Example: a Replace at revision 7 must declare lineage 7, while a Retract on base lineage 7
  // must declare lineage 7 as well.
  const std::uint64_t expected = carries_payload(e.operation) ? e.revision : e.base_lineage;
  if (e.lineage != expected) return refuse(R::Lineage{e.output, e.stream, e.operation, e.lineage, expected});
  RevisionCursor next = cursor;
  next.sequence = e.sequence;
  next.revision = e.revision;
  switch (e.operation) {
    case RevisionOperation::Append:
    case RevisionOperation::Replace: next.lineage = e.revision; break;
    // Retract resets lineage to 0, so the next envelope must name base 0. Finalize keeps the
    // lineage and closes the stream to every later envelope.
    case RevisionOperation::Retract: next.lineage = 0; break;
    case RevisionOperation::Finalize: next.closed = true; break;
  }
  // The write happens only after every check has passed, so a refused envelope changes nothing.
  cursors.insert_or_assign({e.output, e.stream}, next);
  return {};
}

}  // namespace vantro::engine::workflow
