/*
 * Stages workflow emit operations into an open output publication journal. publish_emit resolves
 * the output's family, with legacy taking precedence over the declared family, and routes the emit
 * mode through the family table. An event emit appends a record with the stream's next sequence
 * number. A materialized emit advances the stream's head and sequence and stores its payload.
 * emit_mode_name and family_name give the text of the refusal errors.
 */
#include "pipeline/turns/emit_publication.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/decode_core/tensor_values.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::turns {

namespace {

using Mode = metadata::WorkflowEmitMode;
// Cursor value at which no further head or sequence number can be issued.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

enum class Family : std::uint8_t { Legacy, Materialized, Events, Revisions };
enum class Route : std::uint8_t { Materialized, Event, Refused };

std::string_view family_name(Family f) {
  switch (f) {
    case Family::Legacy: return "Legacy";
    case Family::Materialized: return "Materialized";
    case Family::Events: return "Events";
    case Family::Revisions: return "Revisions";
  }
  return "Legacy";
}

// Legacy outputs take Replace and Append as materialized and Event as an event; the Materialized
// and Events families take only their own modes. Retract and Finalize are refused for every
// family.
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
      // Typed revision envelopes need a revision transport this journal does not stage.
      return Route::Refused;
  }
  return Route::Refused;
}

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

}  // namespace

std::string_view emit_mode_name(Mode mode) {
  switch (mode) {
    case Mode::Replace: return "Replace";
    case Mode::Append: return "Append";
    case Mode::Event: return "Event";
    case Mode::Retract: return "Retract";
    case Mode::Finalize: return "Finalize";
  }
  return "Replace";
}

std::expected<void, EngineError> publish_emit(workflow::OutputPublicationJournal& journal, std::string_view output,
                                              std::optional<std::string_view> stream_name, Mode mode,
                                              std::optional<workflow::WorkflowValue> payload) {
  // Any status other than Open refuses publication before the output is looked up.
  if (journal.status() != workflow::TurnStatus::Open)
    return std::unexpected(workflow::journal_resolution_error(journal.transaction(), journal.status(), "publish output"));
  const metadata::WorkflowOutputFamily* declared = journal.declared_family(output);
  if (!declared) return fail(fmt::format("workflow emit {} targets undeclared output '{}'", emit_mode_name(mode), output));
  // With no stream name the output's own name is used; an explicitly empty name is refused.
  const std::string_view stream = stream_name.value_or(output);
  if (stream.empty())
    return fail(fmt::format("workflow emit {} at output '{}' names an empty stream", emit_mode_name(mode), output));
  Family family = Family::Materialized;
  // Legacy takes precedence; a declared family that is neither events nor revisions counts as
  // materialized.
  if (journal.is_legacy_output(output)) family = Family::Legacy;
  else if (std::holds_alternative<metadata::EventsFamily>(*declared)) family = Family::Events;
  else if (std::holds_alternative<metadata::RevisionsFamily>(*declared)) family = Family::Revisions;

  const workflow::StreamKey key{std::string(output), std::string(stream)};
  switch (route(family, mode)) {
    case Route::Refused:
      return fail(fmt::format(
          "workflow emit {} targets output '{}' with family {}; select an operation legal for that output family",
          emit_mode_name(mode), output, family_name(family)));
    case Route::Event: {
      auto& cursors = journal.event_cursors();
      const auto it = cursors.find(key);
      // The exhausted check comes before the payload check, and the cursor is stored only after
      // both pass, so either failure leaves the stream's cursor as it was.
      if (it != cursors.end() && it->second == kExhausted)
        return fail(fmt::format("workflow event output '{}' stream '{}' exhausted its sequence cursor", output, stream));
      // A stream's first event gets sequence 1, and each later one gets the stored value plus one.
      const std::uint64_t sequence = it == cursors.end() ? 1 : it->second + 1;
      if (!payload) return fail(fmt::format("workflow emit Event for output '{}' has no payload", output));
      cursors.insert_or_assign(key, sequence);
      workflow::OutputPublication record{key.first, key.second, sequence, false};
      record.event = true;
      journal.append_publication(std::move(record));
      return {};
    }
    case Route::Materialized:
      break;
  }
  // Materialized outputs publish only on their default stream, whose name is the output's own.
  if (stream != output)
    return fail(fmt::format("materialized output '{}' cannot publish a named stream '{}'", output, stream));
  if (!payload)
    return fail(fmt::format("workflow emit {} for materialized output '{}' has no payload", emit_mode_name(mode), output));
  // operator[] creates a value-initialized state on a stream's first use, so a new stream starts
  // from its default cursors.
  auto& state = journal.materialized_streams()[key];
  if (state.head == kExhausted) return fail(fmt::format("materialized output '{}' exhausted its head cursor", output));
  state.head += 1;
  if (state.sequence == kExhausted)
    return fail(fmt::format("materialized output '{}' exhausted its sequence cursor", output));
  state.sequence += 1;
  state.lineage = state.head;
  state.payload = std::move(*payload);
  workflow::OutputPublication record{key.first, key.second, state.sequence, false};
  // replace is set only for Replace, so Append records carry false.
  record.replace = mode == Mode::Replace;
  journal.append_publication(std::move(record));
  return {};
}

// Adds the mode and output of the emit whose envelope could not be published to the error's
// context.
EngineError context_emit_envelope(EngineError error, Mode mode, std::string_view output) {
  return std::move(error).with_context(
      fmt::format("workflow emit {} at output '{}' cannot publish its output envelope", emit_mode_name(mode), output));
}

}  // namespace vantro::engine::turns
