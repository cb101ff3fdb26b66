/*
 * Runs one workflow turn as a transaction over durable session state. TurnTransaction keeps two
 * snapshots of every semantic state cell, effect cursor and output stream: admitted, the baseline
 * at admission, and staged, what the turn will write. It then either commits the staged sets into
 * DurableStores in build, reserve and apply phases, or aborts and reports the admitted baselines
 * of the streams. OutputPublicationJournal is seeded by admit_publication_mode from the turn's
 * admitted streams and declared output families; it records publications and typed revisions, and
 * publication_state feeds the result back for staging. Once a turn or journal leaves Open, each
 * mutating call fails with a resolution error.
 */
#include "pipeline/workflow/turn_transaction.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "vantro/base/hash.hpp"

namespace vantro::engine::workflow {
namespace {

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// An absent value stays absent; a present one is cloned with clone_ort_value, so a clone failure
// surfaces as an error rather than a shared value.
std::expected<std::optional<WorkflowValue>, EngineError> copy_optional(const std::optional<WorkflowValue>& value) {
  if (!value) return std::optional<WorkflowValue>();
  VANTRO_TRY_ASSIGN(auto copy, values::clone_ort_value(*value));
  return std::optional<WorkflowValue>(std::move(copy));
}

// Only the payload needs cloning; head, sequence, lineage and closed are copied as plain fields.
std::expected<OutputStreamState, EngineError> copy_stream(const OutputStreamState& state) {
  VANTRO_TRY_ASSIGN(auto payload, copy_optional(state.payload));
  return OutputStreamState{std::move(payload), state.head, state.sequence, state.lineage, state.closed};
}

// Reserves room for extra more entries, an upper bound since some keys may already exist, and
// turns bad_alloc or length_error into an out_of_memory error with context. When fault is set a
// bad_alloc is thrown on purpose, exercising the same failure path.
template <class Store>
std::expected<void, EngineError> reserve_store(Store& store, std::size_t extra, bool fault, std::string_view what) {
  try {
    if (fault) throw std::bad_alloc();
    store.reserve(store.size() + extra);
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::out_of_memory().with_context(std::string(what)));
  } catch (const std::length_error&) {
    return std::unexpected(EngineError::out_of_memory().with_context(std::string(what)));
  }
  return {};
}

// Applies prepared nodes into a store whose buckets are reserved: no allocation, no throw.
template <class Store, class Nodes>
void apply_nodes(Store& store, Nodes& nodes) noexcept {
  // A key already in the store gets the node's mapped value moved in and the node is discarded;
  // otherwise the extracted node is inserted, which needs no new allocation. This relies on
  // reserve_store having run so no rehash happens.
  for (auto& node : nodes) {
    auto it = store.find(node.key());
    if (it != store.end()) {
      it->second = std::move(node.mapped());
    } else {
      store.insert(std::move(node));
    }
  }
}

}  // namespace

std::size_t PairHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
  return base::Hasher().add_bytes(key.first).add_bytes(key.second).finish();
}

std::size_t TripleHash::operator()(const std::tuple<std::string, std::string, std::string>& key) const noexcept {
  return base::Hasher().add_bytes(std::get<0>(key)).add_bytes(std::get<1>(key)).add_bytes(std::get<2>(key)).finish();
}

// Open breaks out to the final return, which also covers any value outside the three enumerators.
std::string_view resolution_word(TurnStatus status) {
  switch (status) {
    case TurnStatus::Committed: return "committed";
    case TurnStatus::Aborted: return "aborted";
    case TurnStatus::Open: break;
  }
  return "open";
}

std::string transaction_text(TurnTransactionId id) { return fmt::format("TurnTransactionId({})", id.value); }

EngineError turn_resolution_error(TurnTransactionId id, TurnStatus status, std::string_view operation) {
  return msg(fmt::format(
      "turn transaction {} is already {}; cannot {}. Admit a new turn before staging or resolving more work",
      transaction_text(id), resolution_word(status), operation));
}

EngineError journal_resolution_error(TurnTransactionId id, TurnStatus status, std::string_view operation) {
  return msg(fmt::format(
      "output publication journal for transaction {} is already {}; cannot {}. Admit a new turn before publishing "
      "or resolving more output",
      transaction_text(id), resolution_word(status), operation));
}

// Admits a cell with two independent clones, one baseline and one working copy, so later staging
// never alters the baseline. Both clones are made before either map is touched, so a failed clone
// leaves the transaction unchanged. A null committed admits the cell as absent in both maps.
std::expected<void, EngineError> TurnTransaction::admit_semantic_state(std::string cell, const WorkflowValue* committed) {
  std::optional<WorkflowValue> admitted;
  std::optional<WorkflowValue> staged;
  if (committed) {
    auto first = values::clone_ort_value(*committed);
    if (!first) return std::unexpected(std::move(first.error()).with_context("failed to snapshot a semantic state participant"));
    auto second = values::clone_ort_value(*committed);
    if (!second) return std::unexpected(std::move(second.error()).with_context("failed to snapshot a semantic state participant"));
    admitted.emplace(std::move(*first));
    staged.emplace(std::move(*second));
  }
  // cell is copied here and moved only into the second map, which is why staged is written first.
  staged_state_.insert_or_assign(cell, std::move(staged));
  admitted_state_.insert_or_assign(std::move(cell), std::move(admitted));
  return {};
}

// Seeds staged and admitted with the same cursor; only the staged copy moves later, via
// stage_effect_cursors.
void TurnTransaction::admit_effect_cursor(std::string effect, std::uint64_t cursor) {
  staged_effects_.insert_or_assign(effect, cursor);
  admitted_effects_.insert_or_assign(std::move(effect), cursor);
}

// Both stream copies are made before either map changes; key is copied for the staged map and
// moved into the admitted one.
std::expected<void, EngineError> TurnTransaction::admit_output_stream(StreamKey key, const OutputStreamState& state) {
  auto admitted = copy_stream(state);
  if (!admitted) {
    return std::unexpected(std::move(admitted.error()).with_context(fmt::format("output '{}' stream '{}'", key.first, key.second)));
  }
  VANTRO_TRY_ASSIGN(auto staged, copy_stream(state));
  staged_streams_.insert_or_assign(key, std::move(staged));
  admitted_streams_.insert_or_assign(std::move(key), std::move(*admitted));
  return {};
}

// An empty optional stages the cell's removal; commit_durable_state erases such keys from the
// state store.
std::expected<void, EngineError> TurnTransaction::stage_semantic_state(std::string name, std::optional<WorkflowValue> value) {
  if (status_ != TurnStatus::Open) return std::unexpected(turn_resolution_error(transaction_, status_, "stage semantic state"));
  staged_state_.insert_or_assign(std::move(name), std::move(value));
  return {};
}

// Each staged cursor advances by one and saturates at the uint64 maximum: 5 becomes 6, while the
// maximum stays put. Admitted cursors keep their admission values.
std::expected<void, EngineError> TurnTransaction::stage_effect_cursors() {
  if (status_ != TurnStatus::Open) return std::unexpected(turn_resolution_error(transaction_, status_, "stage effect cursors"));
  for (auto& [name, cursor] : staged_effects_) {
    if (cursor != std::numeric_limits<std::uint64_t>::max()) ++cursor;
  }
  return {};
}

// Replaces the whole staged stream map, so streams absent from state are no longer written at
// commit.
std::expected<void, EngineError> TurnTransaction::stage_output_publication_state(std::map<StreamKey, OutputStreamState> state) {
  if (status_ != TurnStatus::Open) {
    return std::unexpected(turn_resolution_error(transaction_, status_, "stage output publication state"));
  }
  staged_streams_ = std::move(state);
  return {};
}

// Without a session there is nowhere to write, so the turn is marked committed and nothing is
// stored. With a session, every clone and allocation happens first on detached nodes, then all
// three stores are reserved, and only then applied. A failure before the apply phase therefore
// leaves every store unchanged and the turn still Open.
std::expected<TurnOutcome, EngineError> TurnTransaction::commit_durable_state(DurableStores& stores,
                                                                              const CommitFaults* faults) {
  if (status_ != TurnStatus::Open) return std::unexpected(turn_resolution_error(transaction_, status_, "commit durable state"));
  if (!session_) {
    status_ = TurnStatus::Committed;
    return TurnCommitted{transaction_, baseline_};
  }
  return base::guard(values::engine_failure, [&]() -> std::expected<TurnOutcome, EngineError> {
    const std::string& session = *session_;
    // Write sets as detached nodes, built before any store is touched.
    DurableStores::StateStore state_nodes;
    std::vector<DurableStores::StateStore::node_type> state_set;
    std::size_t entry = 0;
    for (const auto& [cell, value] : staged_state_) {
      // Starts as an error only so the expected has a value; one of the two branches below always
      // overwrites it.
      std::expected<std::optional<WorkflowValue>, EngineError> copy = std::unexpected(EngineError::out_of_memory());
      // fail_clone is asked per entry index, counting from 0 in staged_state_ order, to force a
      // clone failure at that entry.
      if (faults && faults->fail_clone && faults->fail_clone(entry)) {
        copy = std::unexpected(EngineError::out_of_memory());
      } else {
        copy = copy_optional(value);
      }
      ++entry;
      if (!copy) return std::unexpected(std::move(copy.error()).with_context("failed to snapshot a semantic state participant"));
      // Emplacing into a scratch map and extracting the node gives a node that owns its
      // allocation, so applying it later allocates nothing. The scratch map is empty for each key,
      // so the emplace always inserts.
      auto [it, inserted] = state_nodes.try_emplace({session, cell}, std::move(*copy));
      (void)inserted;
      state_set.push_back(state_nodes.extract(it));
    }
    DurableStores::EffectStore effect_nodes;
    std::vector<DurableStores::EffectStore::node_type> effect_set;
    for (const auto& [effect, cursor] : staged_effects_) {
      auto [it, inserted] = effect_nodes.try_emplace({session, effect}, cursor);
      (void)inserted;
      effect_set.push_back(effect_nodes.extract(it));
    }
    DurableStores::OutputStore output_nodes;
    std::vector<DurableStores::OutputStore::node_type> output_set;
    for (const auto& [key, stream] : staged_streams_) {
      VANTRO_TRY_ASSIGN(auto copy, copy_stream(stream));
      auto [it, inserted] = output_nodes.try_emplace({session, key.first, key.second}, std::move(copy));
      (void)inserted;
      output_set.push_back(output_nodes.extract(it));
    }
    // fail_reserve picks which store's reservation is forced to fail.
    auto fault = [&](CommitFaults::Store store) { return faults && faults->fail_reserve && faults->fail_reserve(store); };
    VANTRO_TRY(reserve_store(stores.state, state_set.size(), fault(CommitFaults::Store::State),
                             "failed to reserve the atomic turn state write set"));
    VANTRO_TRY(reserve_store(stores.effects, effect_set.size(), fault(CommitFaults::Store::Effect),
                             "failed to reserve the atomic turn effect write set"));
    VANTRO_TRY(reserve_store(stores.outputs, output_set.size(), fault(CommitFaults::Store::Output),
                             "failed to reserve the atomic turn output write set"));
    // Apply: an absent state value removes its key; nothing below allocates or throws.
    for (auto& node : state_set) {
      // An absent staged value deletes the key from the durable store; erase does not allocate, so
      // this stays inside the no-throw phase.
      if (!node.mapped()) {
        stores.state.erase(node.key());
      }
    }
    // Those deletion nodes are dropped so apply_nodes writes only present values.
    std::erase_if(state_set, [](const auto& node) { return !node.mapped(); });
    apply_nodes(stores.state, state_set);
    apply_nodes(stores.effects, effect_set);
    apply_nodes(stores.outputs, output_set);
    status_ = TurnStatus::Committed;
    return TurnCommitted{transaction_, baseline_};
  });
}

// Builds the baseline a stream is restored to on abort; a stream that was never admitted keeps
// OutputStreamBaseline's default head, sequence, lineage and closed values.
OutputStreamBaseline TurnTransaction::admitted_stream_baseline(const StreamKey& key) const {
  OutputStreamBaseline baseline{key.first, OutputStreamId{key.second}};
  if (auto it = admitted_streams_.find(key); it != admitted_streams_.end()) {
    baseline.head = it->second.head;
    baseline.sequence = it->second.sequence;
    baseline.lineage = it->second.lineage;
    baseline.closed = it->second.closed;
  }
  return baseline;
}

// Reports a baseline for every admitted stream, sorted with OutputStreamBaseline's ordering, then
// marks the turn aborted; no stored state is changed here.
std::expected<TurnOutcome, EngineError> TurnTransaction::abort_to_baseline(AbortReason reason) {
  if (status_ != TurnStatus::Open) {
    return std::unexpected(turn_resolution_error(transaction_, status_, "abort to the admitted baseline"));
  }
  std::vector<OutputStreamBaseline> streams;
  streams.reserve(admitted_streams_.size());
  for (const auto& [key, state] : admitted_streams_) streams.push_back(admitted_stream_baseline(key));
  std::sort(streams.begin(), streams.end());
  status_ = TurnStatus::Aborted;
  return TurnAbortToBaseline{transaction_, baseline_, reason, std::move(streams)};
}

// nullptr means the cell was never admitted; a pointer to an empty optional means it was admitted
// as absent.
const std::optional<WorkflowValue>* TurnTransaction::lookup_workflow_value(std::string_view name) const {
  auto it = admitted_state_.find(name);
  return it == admitted_state_.end() ? nullptr : &it->second;
}

// The first publish on a stream creates a default state through operator[]. Each publish moves
// head and sequence on by one and starts a new lineage at the new head: from head 2, sequence 2,
// the next publish gives head 3, sequence 3, lineage 3.
std::expected<void, EngineError> OutputPublicationJournal::publish(std::string_view output, std::string_view stream,
                                                                   std::optional<WorkflowValue> payload) {
  if (status_ != TurnStatus::Open) return std::unexpected(journal_resolution_error(transaction_, status_, "publish output"));
  auto& state = streams_[StreamKey{std::string(output), std::string(stream)}];
  state.head += 1;
  state.sequence += 1;
  state.lineage = state.head;
  state.payload = std::move(payload);
  publications_.push_back(OutputPublication{std::string(output), std::string(stream), state.sequence, false, false, false, std::nullopt});
  return {};
}

// Builds an envelope from the stream's cursor. Sequence and revision each move on by one, and
// Append or Replace opens a new lineage at the new revision, while other operations keep the
// current lineage. With cursor sequence 4, revision 4, lineage 2, an Append yields sequence 5,
// revision 5, lineage 5 with prior lineage 2, and a Finalize keeps lineage 2.
std::expected<void, EngineError> OutputPublicationJournal::stage_typed_revision(std::string_view output,
                                                                                std::string_view stream,
                                                                                RevisionOperation operation,
                                                                                std::optional<WorkflowValue> payload) {
  if (status_ != TurnStatus::Open) return std::unexpected(journal_resolution_error(transaction_, status_, "stage a typed revision"));
  const RevisionCursor cursor = revision_cursor_of(revision_cursors_, output, stream);
  constexpr auto kExhausted = std::numeric_limits<std::uint64_t>::max();
  // Both cursors are checked against the maximum so the increments below cannot wrap.
  if (cursor.sequence == kExhausted) {
    return std::unexpected(msg(fmt::format("workflow revision output '{}' stream '{}' exhausted its sequence cursor", output, stream)));
  }
  if (cursor.revision == kExhausted) {
    return std::unexpected(msg(fmt::format("workflow revision output '{}' stream '{}' exhausted its revision cursor", output, stream)));
  }
  const bool opens_lineage = operation == RevisionOperation::Append || operation == RevisionOperation::Replace;
  TypedRevisionEnvelope envelope{std::string(kRevisionProtocolVersion),
                                 std::string(output),
                                 std::string(stream),
                                 std::move(payload),
                                 transaction_,
                                 cursor.sequence + 1,
                                 cursor.revision + 1,
                                 opens_lineage ? cursor.revision + 1 : cursor.lineage,
                                 cursor.lineage,
                                 RevisionFinality::Provisional,
                                 operation};
  // The payload copy runs before the cursor moves; a refused envelope changes nothing.
  std::optional<std::optional<WorkflowValue>> lineage_payload;
  // Append or Replace with a payload stores a copy as the lineage payload and Retract stores an
  // empty one. Finalize, or an Append or Replace without a payload, leaves the stored payload
  // unchanged.
  if (opens_lineage && envelope.payload) {
    VANTRO_TRY_ASSIGN(auto copy, copy_optional(envelope.payload));
    lineage_payload.emplace(std::move(copy));
  } else if (operation == RevisionOperation::Retract) {
    lineage_payload.emplace();
  }
  // If advancing the cursor fails, nothing has been recorded yet: no publication, no stored
  // payload.
  VANTRO_TRY(advance_revision_cursor(families_, revision_cursors_, envelope));
  StreamKey key{envelope.output, envelope.stream};
  OutputPublication record{key.first, key.second, envelope.sequence, false, false, false, std::nullopt};
  record.replace = operation == RevisionOperation::Replace;
  record.revision.emplace(std::move(envelope));
  if (lineage_payload) revision_payloads_.insert_or_assign(std::move(key), std::move(*lineage_payload));
  publications_.push_back(std::move(record));
  return {};
}

// Collects the open revision streams first because each Finalize below advances revision_cursors_,
// the map being walked. In CommitOnly mode every recorded publication, including these Finalize
// records, is then marked final.
std::expected<void, EngineError> OutputPublicationJournal::stage_commit_finalization() {
  if (status_ != TurnStatus::Open) {
    return std::unexpected(journal_resolution_error(transaction_, status_, "stage commit finalization"));
  }
  std::vector<StreamKey> open_streams;
  for (const auto& [key, cursor] : revision_cursors_) {
    if (!cursor.closed) open_streams.push_back(key);
  }
  for (const auto& [output, stream] : open_streams) {
    VANTRO_TRY(stage_typed_revision(output, stream, RevisionOperation::Finalize, std::nullopt));
  }
  if (mode_ == metadata::WorkflowPublicationMode::CommitOnly) {
    for (auto& publication : publications_) {
      publication.is_final = true;
      if (publication.revision) publication.revision->finality = RevisionFinality::Final;
    }
  }
  return {};
}

// Merges three sources into one state per stream. Later loops overwrite earlier ones for the same
// key, so revision cursors win over event cursors, which win over materialized streams. An event
// stream with count 7 becomes head, sequence and lineage 7 with no payload; a revision stream uses
// its revision number as head.
std::expected<std::map<StreamKey, OutputStreamState>, EngineError> OutputPublicationJournal::publication_state() const {
  std::map<StreamKey, OutputStreamState> out;
  for (const auto& [key, state] : streams_) {
    VANTRO_TRY_ASSIGN(auto copy, copy_stream(state));
    out.insert_or_assign(key, std::move(copy));
  }
  for (const auto& [key, count] : event_cursors_) {
    out.insert_or_assign(key, OutputStreamState{std::nullopt, count, count, count, false});
  }
  for (const auto& [key, cursor] : revision_cursors_) {
    std::optional<WorkflowValue> payload;
    if (auto it = revision_payloads_.find(key); it != revision_payloads_.end()) {
      VANTRO_TRY_ASSIGN(payload, copy_optional(it->second));
    }
    out.insert_or_assign(key, OutputStreamState{std::move(payload), cursor.revision, cursor.sequence, cursor.lineage,
                                                cursor.closed});
  }
  return out;
}

// Gathers every stream any journal map or publication mentions, then sorts and deduplicates so
// each key appears once.
std::vector<StreamKey> OutputPublicationJournal::touched_streams() const {
  std::vector<StreamKey> keys;
  for (const auto& [key, cursor] : revision_cursors_) keys.push_back(key);
  for (const auto& [key, payload] : revision_payloads_) keys.push_back(key);
  for (const auto& [key, count] : event_cursors_) keys.push_back(key);
  for (const auto& [key, state] : streams_) keys.push_back(key);
  for (const auto& publication : publications_) keys.emplace_back(publication.output, publication.stream);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Only the journal's own transaction may be recorded; the streams stay as they are and only the
// status changes.
std::expected<void, EngineError> OutputPublicationJournal::record_commit(const TurnCommitted& outcome) {
  if (status_ != TurnStatus::Open) {
    return std::unexpected(journal_resolution_error(transaction_, status_, "record a committed transaction"));
  }
  if (outcome.transaction != transaction_) {
    return std::unexpected(msg(fmt::format("output publication journal for transaction {} cannot record commit outcome for transaction {}",
                                           transaction_text(transaction_), transaction_text(outcome.transaction))));
  }
  if (keeps_outcome_log()) outcome_log_.push_back(outcome);
  status_ = TurnStatus::Committed;
  return {};
}

namespace {

std::string_view mode_text(metadata::WorkflowPublicationMode mode) {
  // Any mode other than ProvisionalRevisions prints as CommitOnly.
  return mode == metadata::WorkflowPublicationMode::ProvisionalRevisions ? "ProvisionalRevisions" : "CommitOnly";
}

bool pristine(const OutputStreamState& s) {
  // True for a stream that has never published anything.
  return s.head == 0 && s.sequence == 0 && s.lineage == 0 && !s.closed && !s.payload;
}

}  // namespace

// The turn and workflow modes must match. Under ProvisionalRevisions every output must declare the
// typed revision family at this runtime's protocol version. Under any other mode, only outputs
// that do declare a revision family are version-checked. Outputs with no written family get the
// default family and are recorded as legacy. All checks here return before any journal exists, so
// a rejection changes nothing.
std::expected<OutputPublicationJournal, EngineError> admit_publication_mode(
    const TurnTransaction& turn, const std::map<std::string, metadata::WorkflowOutputWire>& outputs,
    metadata::WorkflowPublicationMode workflow_mode) {
  using metadata::WorkflowPublicationMode;
  if (turn.publication_mode() != workflow_mode) {
    return std::unexpected(msg(fmt::format(
        "transaction publication mode {} diverges from pipeline.workflow.publication_mode {}; reject before output "
        "mutation rather than creating two authorities",
        mode_text(turn.publication_mode()), mode_text(workflow_mode))));
  }
  for (const auto& [name, output] : outputs) {
    const auto* revisions = output.family_written ? std::get_if<metadata::RevisionsFamily>(&output.family) : nullptr;
    if (workflow_mode == WorkflowPublicationMode::ProvisionalRevisions) {
      if (!revisions || revisions->version != kRevisionProtocolVersion) {
        return std::unexpected(msg(fmt::format(
            "cannot admit provisional publication mode: output '{}' has family {}; provisional_revisions requires typed "
            "revision family version '{}' for every output so abort_to_baseline can reconcile the complete turn",
            name, output_family_text(output.family_written ? output.family : metadata::WorkflowOutputFamily{}),
            kRevisionProtocolVersion)));
      }
    } else if (revisions && revisions->version != kRevisionProtocolVersion) {
      return std::unexpected(msg(fmt::format(
          "output '{}' declares typed revision protocol version '{}', but this runtime implements version '{}'", name,
          revisions->version, kRevisionProtocolVersion)));
    }
  }
  std::map<std::string, metadata::WorkflowOutputFamily> families;
  std::set<std::string, std::less<>> legacy;
  for (const auto& [name, output] : outputs) {
    families.emplace(name, output.family_written ? output.family : metadata::WorkflowOutputFamily{});
    if (!output.family_written) legacy.insert(name);
  }
  OutputPublicationJournal journal(turn.id(), workflow_mode, std::move(families));
  // Seeds the journal from admitted streams of declared outputs only; streams of undeclared
  // outputs are skipped.
  for (const auto& [key, state] : turn.admitted_streams()) {
    auto declared = outputs.find(key.first);
    if (declared == outputs.end()) continue;
    const auto& [output, stream] = key;
    // A legacy output is treated as materialized when its stream has a payload and as an event
    // stream, keyed by its sequence, otherwise.
    if (!declared->second.family_written) {
      if (state.payload) {
        VANTRO_TRY_ASSIGN(auto copy, copy_stream(state));
        journal.materialized_streams().insert_or_assign(key, std::move(copy));
      } else {
        journal.event_cursors().insert_or_assign(key, state.sequence);
      }
      continue;
    }
    const auto& family = declared->second.family;
    if (std::holds_alternative<metadata::MaterializedFamily>(family)) {
      VANTRO_TRY_ASSIGN(auto copy, copy_stream(state));
      journal.materialized_streams().insert_or_assign(key, std::move(copy));
    } else if (std::holds_alternative<metadata::EventsFamily>(family)) {
      journal.event_cursors().insert_or_assign(key, state.sequence);
    } else {
      // A pristine revision stream gets no cursor. Otherwise head must equal sequence, lineage
      // must not exceed head, and lineage is 0 exactly when there is no payload. Head 3, sequence
      // 3, lineage 2 with a payload passes; lineage 0 with a payload fails.
      if (pristine(state)) continue;
      if (state.head != state.sequence) {
        return std::unexpected(msg(fmt::format(
            "output '{}' stream '{}' has invalid revision admission baseline: head {} differs from sequence {}; reject "
            "before mutation rather than publishing an unreconcilable lineage",
            output, stream, state.head, state.sequence)));
      }
      if (state.lineage > state.head) {
        return std::unexpected(msg(fmt::format(
            "output '{}' stream '{}' has invalid revision admission baseline: lineage {} exceeds head {}; reject before "
            "mutation rather than publishing an unreconcilable lineage",
            output, stream, state.lineage, state.head)));
      }
      if ((state.lineage == 0) == state.payload.has_value()) {
        return std::unexpected(msg(fmt::format(
            "output '{}' stream '{}' has invalid revision admission baseline: lineage {} and payload presence disagree; "
            "reject before mutation",
            output, stream, state.lineage)));
      }
      // The admitted head becomes the cursor's revision number.
      journal.revision_cursors().insert_or_assign(key, RevisionCursor{state.sequence, state.head, state.lineage, state.closed});
      VANTRO_TRY_ASSIGN(auto payload, copy_optional(state.payload));
      journal.revision_payloads().insert_or_assign(key, std::move(payload));
    }
  }
  journal.declare_legacy_outputs(std::move(legacy));
  return journal;
}

// Aborts the turn and its journal together. Every check, including the turn's status, runs before
// either is marked, so a refused abort leaves both Open. Baselines cover the union of streams the
// journal touched and the turn admitted, sorted by output and stream.
std::expected<TurnAbortToBaseline, EngineError> abort_turn_to_baseline(OutputPublicationJournal* journal,
                                                                       TurnTransaction& turn, AbortReason reason) {
  if (!journal) {
    VANTRO_TRY_ASSIGN(auto outcome, turn.abort_to_baseline(reason));
    // abort_to_baseline only ever succeeds with a TurnAbortToBaseline, so this std::get cannot
    // fail.
    return std::get<TurnAbortToBaseline>(std::move(outcome));
  }
  if (journal->status() != TurnStatus::Open) {
    return std::unexpected(
        journal_resolution_error(journal->transaction(), journal->status(), "abort to the admitted output baseline"));
  }
  if (journal->transaction() != turn.id()) {
    return std::unexpected(msg(fmt::format(
        "output publication journal for transaction {} cannot abort turn {}; pass the transaction that admitted this "
        "journal",
        transaction_text(journal->transaction()), transaction_text(turn.id()))));
  }
  auto touched = journal->touched_streams();
  for (const auto& [key, state] : turn.admitted_streams()) touched.push_back(key);
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  if (turn.status() != TurnStatus::Open) {
    return std::unexpected(turn_resolution_error(turn.id(), turn.status(), "abort to the admitted baseline"));
  }
  std::vector<OutputStreamBaseline> streams;
  streams.reserve(touched.size());
  for (const auto& key : touched) streams.push_back(turn.admitted_stream_baseline(key));
  std::sort(streams.begin(), streams.end(),
            [](const auto& a, const auto& b) { return std::tie(a.output, a.stream) < std::tie(b.output, b.stream); });
  // The turn is marked before the journal, and the outcome is logged only when the journal keeps
  // an outcome log.
  turn.mark_aborted();
  TurnAbortToBaseline outcome{turn.id(), turn.baseline(), reason, std::move(streams)};
  if (journal->keeps_outcome_log()) journal->append_outcome(outcome);
  journal->mark_aborted();
  return outcome;
}

}  // namespace vantro::engine::workflow
