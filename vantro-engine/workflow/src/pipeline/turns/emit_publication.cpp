/*
 * Validates one workflow emit and publishes it into a turn's OutputPublicationJournal. family_of
 * classifies the output as Legacy, Materialized, Events or Revisions, and route pairs that family
 * with the emit mode to pick the materialized, event or typed-revision path, or a refusal.
 * validate_emit runs checks that change nothing. publish_emit calls validate_emit first and then
 * advances the journal's cursors: per-key event sequence numbers, or head and sequence for
 * materialized streams. Revisions are handed to the journal to stage. The context_emit functions
 * wrap an EngineError with the emit's mode and output.
 */
#include "pipeline/turns/emit_publication.hpp"

#include <fmt/format.h>

#include <limits>

#include "pipeline/values/tensor_values.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::engine::turns {

namespace {

using Mode = metadata::WorkflowEmitMode;
// Largest uint64. A cursor already at this value cannot be advanced, so the emit fails instead of
// wrapping to zero.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

enum class Family : std::uint8_t { Legacy, Materialized, Events, Revisions };
enum class Route : std::uint8_t { Materialized, Event, Revision, Refused };

// The journal's legacy mark is checked first and overrides the declared family. Any declared
// family other than events or revisions counts as materialized.
Family family_of(const workflow::OutputPublicationJournal& journal, std::string_view output,
                 const metadata::WorkflowOutputFamily& declared) {
  if (journal.is_legacy_output(output)) return Family::Legacy;
  if (std::holds_alternative<metadata::EventsFamily>(declared)) return Family::Events;
  if (std::holds_alternative<metadata::RevisionsFamily>(declared)) return Family::Revisions;
  return Family::Materialized;
}

// Legacy outputs take Replace and Append as materialized and Event as an event. Materialized
// outputs take only Replace and Append, event outputs only Event, and revision outputs every mode
// except Event. Every other pairing is refused.
Route route(Family family, Mode mode) {
  switch (family) {
    case Family::Legacy:
      if (mode == Mode::Replace || mode == Mode::Append) return Route::Materialized;
      return mode == Mode::Event ? Route::Event : Route::Refused;
    case Family::Materialized:
      return mode == Mode::Replace || mode == Mode::Append ? Route::Materialized : Route::Refused;
    case Family::Events:
      return mode == Mode::Event ? Route::Event : Route::Refused;
    case Family::Revisions:
      return mode == Mode::Event ? Route::Refused : Route::Revision;
  }
  // Reached only for a family value outside the four enumerators.
  return Route::Refused;
}

// Append, Retract and Finalize map to themselves; every other mode, Replace included, stages a
// Replace revision.
RevisionOperation revision_operation(Mode mode) {
  switch (mode) {
    case Mode::Append: return RevisionOperation::Append;
    case Mode::Retract: return RevisionOperation::Retract;
    case Mode::Finalize: return RevisionOperation::Finalize;
    default: return RevisionOperation::Replace;
  }
}

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

}  // namespace

std::string declared_family_text(const workflow::OutputPublicationJournal& journal, std::string_view output) {
  const auto* declared = journal.declared_family(output);
  // Undeclared and legacy outputs both read Legacy, which follows the same precedence as
  // family_of.
  if (!declared || journal.is_legacy_output(output)) return "Legacy";
  return fmt::format("Declared({})", workflow::output_family_text(*declared));
}

std::expected<void, EngineError> validate_emit(const workflow::OutputPublicationJournal& journal, std::string_view output,
                                               std::optional<std::string_view> stream_name, Mode mode) {
  // Emits are only accepted while the turn is Open; any other status returns the journal's
  // resolution error for that transaction.
  if (journal.status() != workflow::TurnStatus::Open) {
    return std::unexpected(
        workflow::journal_resolution_error(journal.transaction(), journal.status(), "validate an output emission"));
  }
  const metadata::WorkflowOutputFamily* declared = journal.declared_family(output);
  if (!declared) return fail(fmt::format("workflow emit targets undeclared output '{}'", output));
  // With no stream name, the output name serves as the stream, so an empty output name with no
  // stream is refused here as well.
  const std::string_view stream = stream_name.value_or(output);
  if (stream.empty()) return fail(fmt::format("workflow emit targets output '{}' with an empty stream identity", output));
  switch (route(family_of(journal, output, *declared), mode)) {
    case Route::Materialized:
      if (stream != output)
        return fail(fmt::format("materialized output '{}' cannot publish a named stream '{}'", output, stream));
      return {};
    case Route::Event:
      return {};
    case Route::Revision: {
      const auto cursor = workflow::revision_cursor_of(journal.revision_cursors(), output, stream);
      // A closed cursor marks a finalized stream, so no revision of any mode may follow.
      if (cursor.closed)
        return fail(fmt::format("workflow emit {} targets finalized output '{}' stream '{}'",
                                metadata::display_name(mode), output, stream));
      // Retract needs an active lineage to withdraw, and a lineage of 0 means there is none.
      if (mode == Mode::Retract && cursor.lineage == 0) {
        return fail(fmt::format("workflow emit Retract targets output '{}' stream '{}' with no active revision lineage",
                                output, stream));
      }
      return {};
    }
    case Route::Refused:
      break;
  }
  return fail(fmt::format(
      "workflow emit {} targets output '{}' with family {}; select an operation legal for that output family",
      metadata::display_name(mode), output, declared_family_text(journal, output)));
}

std::expected<void, EngineError> publish_emit(workflow::OutputPublicationJournal& journal, std::string_view output,
                                              std::optional<std::string_view> stream_name, Mode mode,
                                              std::optional<workflow::WorkflowValue> payload) {
  // Validation runs first; it refuses an undeclared output, which is what lets declared_family be
  // dereferenced on the next lines.
  VANTRO_TRY(validate_emit(journal, output, stream_name, mode));
  const std::string_view stream = stream_name.value_or(output);
  const Family family = family_of(journal, output, *journal.declared_family(output));
  const workflow::StreamKey key{std::string(output), std::string(stream)};
  switch (route(family, mode)) {
    // Validation has already refused every pairing that routes here.
    case Route::Refused:
      return fail(fmt::format(
          "workflow emit {} targets output '{}' with family {}; select an operation legal for that output family",
          metadata::display_name(mode), output, declared_family_text(journal, output)));
    case Route::Revision:
      return journal.stage_typed_revision(output, stream, revision_operation(mode), std::move(payload));
    case Route::Event: {
      auto& cursors = journal.event_cursors();
      const auto it = cursors.find(key);
      if (it != cursors.end() && it->second == kExhausted)
        return fail(fmt::format("workflow event output '{}' stream '{}' exhausted its sequence cursor", output, stream));
      // A key with no cursor starts at sequence 1, and an existing cursor of 4 gives 5.
      const std::uint64_t sequence = it == cursors.end() ? 1 : it->second + 1;
      // Both this check and the exhausted check come before insert_or_assign, so a refused event
      // leaves the stream's cursor unchanged.
      if (!payload) return fail(fmt::format("workflow emit Event for output '{}' has no payload", output));
      cursors.insert_or_assign(key, sequence);
      workflow::OutputPublication record{key.first, key.second, sequence, false, false, true, std::nullopt};
      record.event = true;
      journal.append_publication(std::move(record));
      return {};
    }
    case Route::Materialized:
      break;
  }
  if (stream != output)
    return fail(fmt::format("materialized output '{}' cannot publish a named stream '{}'", output, stream));
  if (!payload)
    return fail(fmt::format("workflow emit {} for materialized output '{}' has no payload",
                            metadata::display_name(mode), output));
  auto& state = journal.materialized_streams()[key];
  // Head and sequence advance separately. For example, head 3 and sequence 7 become head 4 and
  // sequence 8, lineage takes the new head 4, and the publication carries sequence 8.
  if (state.head == kExhausted) return fail(fmt::format("materialized output '{}' exhausted its head cursor", output));
  state.head += 1;
  if (state.sequence == kExhausted)
    return fail(fmt::format("materialized output '{}' exhausted its sequence cursor", output));
  state.sequence += 1;
  state.lineage = state.head;
  state.payload = std::move(*payload);
  workflow::OutputPublication record{key.first, key.second, state.sequence, false, false, false, std::nullopt};
  // Only Replace sets the replace flag; Append stores the new payload and publishes with the flag
  // left false.
  record.replace = mode == Mode::Replace;
  journal.append_publication(std::move(record));
  return {};
}

// The three context helpers differ only in the phrase added; each consumes the error and returns
// it with the emit's mode and output in front.
EngineError context_emit_protocol(EngineError error, Mode mode, std::string_view output) {
  return std::move(error).with_context(
      fmt::format("workflow emit {} at output '{}' cannot enter its declared output protocol",
                  metadata::display_name(mode), output));
}

EngineError context_emit_revision(EngineError error, Mode mode, std::string_view output) {
  return std::move(error).with_context(fmt::format("workflow emit {} at output '{}' cannot publish its typed revision envelope",
                                                   metadata::display_name(mode), output));
}

EngineError context_emit_envelope(EngineError error, Mode mode, std::string_view output) {
  return std::move(error).with_context(
      fmt::format("workflow emit {} at output '{}' cannot publish its output envelope",
                  metadata::display_name(mode), output));
}

}  // namespace vantro::engine::turns
