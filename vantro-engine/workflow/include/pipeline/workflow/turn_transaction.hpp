// The atomic transaction of one generation turn: staged participants that either commit into the
// session's durable stores in one step that cannot stop halfway, or are dropped on abort; and the
// journal that shadows the turn's output publications.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline/workflow/revisions.hpp"
#include "pipeline/workflow/turn_records.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {

// The published state of one output stream.
struct OutputStreamState {
  std::optional<WorkflowValue> payload;
  std::uint64_t head = 0;
  std::uint64_t sequence = 0;
  std::uint64_t lineage = 0;
  bool closed = false;
};

using StreamKey = std::pair<std::string, std::string>;  // (output, stream)

enum class TurnStatus : std::uint8_t { Open, Committed, Aborted };

std::string_view resolution_word(TurnStatus status);
// "TurnTransactionId(7)"
std::string transaction_text(TurnTransactionId id);

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
};
struct TripleHash {
  std::size_t operator()(const std::tuple<std::string, std::string, std::string>& key) const noexcept;
};

// The session's durable stores, written only by a committing turn.
struct DurableStores {
  using StateStore = std::unordered_map<std::pair<std::string, std::string>, std::optional<WorkflowValue>, PairHash>;
  using EffectStore = std::unordered_map<std::pair<std::string, std::string>, std::uint64_t, PairHash>;
  using OutputStore =
      std::unordered_map<std::tuple<std::string, std::string, std::string>, OutputStreamState, TripleHash>;
  StateStore state;
  EffectStore effects;
  OutputStore outputs;
};

// Fault points of a commit, for tests: each may fail the copy of one entry or the reservation of
// one store. Absent members use the real operations.
struct CommitFaults {
  enum class Store : std::uint8_t { State, Effect, Output };
  std::function<bool(std::size_t entry)> fail_clone;
  std::function<bool(Store store)> fail_reserve;
};

// "turn transaction {} is already {}; cannot {}. ..."
EngineError turn_resolution_error(TurnTransactionId id, TurnStatus status, std::string_view operation);
// "output publication journal for transaction {} is already {}; cannot {}. ..."
EngineError journal_resolution_error(TurnTransactionId id, TurnStatus status, std::string_view operation);

class TurnTransaction {
 public:
  TurnTransaction(std::optional<std::string> session, TurnBaselineId baseline, TurnTransactionId transaction,
                  metadata::WorkflowPublicationMode mode)
      : session_(std::move(session)), baseline_(baseline), transaction_(transaction), mode_(mode) {}
  TurnTransaction(TurnTransaction&&) = default;
  TurnTransaction& operator=(TurnTransaction&&) = default;

  // Admission: the durable participants the turn starts from (staged copies start equal).
  std::expected<void, EngineError> admit_semantic_state(std::string cell, const WorkflowValue* committed);
  void admit_effect_cursor(std::string effect, std::uint64_t cursor);
  std::expected<void, EngineError> admit_output_stream(StreamKey key, const OutputStreamState& state);

  TurnTransactionId id() const { return transaction_; }
  TurnBaselineId baseline() const { return baseline_; }
  const std::optional<std::string>& session() const { return session_; }
  metadata::WorkflowPublicationMode publication_mode() const { return mode_; }
  TurnStatus status() const { return status_; }

  std::expected<void, EngineError> stage_semantic_state(std::string name, std::optional<WorkflowValue> value);
  std::expected<void, EngineError> stage_effect_cursors();
  std::expected<void, EngineError> stage_output_publication_state(std::map<StreamKey, OutputStreamState> state);
  // All-or-nothing: every fallible step runs before the first store is touched; a failure leaves
  // the transaction open and the stores unchanged.
  std::expected<TurnOutcome, EngineError> commit_durable_state(DurableStores& stores,
                                                               const CommitFaults* faults = nullptr);
  std::expected<TurnOutcome, EngineError> abort_to_baseline(AbortReason reason);

  // The admitted value slot of a semantic cell; absent when the cell was not admitted.
  const std::optional<WorkflowValue>* lookup_workflow_value(std::string_view name) const;
  // The admitted baseline of a stream; zeros when the transaction never admitted it.
  OutputStreamBaseline admitted_stream_baseline(const StreamKey& key) const;
  const std::map<std::string, std::uint64_t, std::less<>>& staged_effect_cursors() const { return staged_effects_; }
  const std::map<StreamKey, OutputStreamState>& admitted_streams() const { return admitted_streams_; }
  void mark_aborted() { status_ = TurnStatus::Aborted; }

 private:
  std::optional<std::string> session_;
  TurnBaselineId baseline_;
  TurnTransactionId transaction_;
  metadata::WorkflowPublicationMode mode_;
  TurnStatus status_ = TurnStatus::Open;
  std::map<std::string, std::optional<WorkflowValue>, std::less<>> admitted_state_;
  std::map<std::string, std::uint64_t, std::less<>> admitted_effects_;
  std::map<StreamKey, OutputStreamState> admitted_streams_;
  std::map<std::string, std::optional<WorkflowValue>, std::less<>> staged_state_;
  std::map<std::string, std::uint64_t, std::less<>> staged_effects_;
  std::map<StreamKey, OutputStreamState> staged_streams_;
};

// One record of the journal's log: a materialized or event publication, or a typed revision
// envelope (`revision` set; its finality is the final flag).
struct OutputPublication {
  std::string output;
  std::string stream;
  std::uint64_t sequence = 0;
  bool is_final = false;
  bool replace = false;  // a materialized Replace (an Append leaves it false)
  bool event = false;    // an event publication; `sequence` is its event number
  std::optional<TypedRevisionEnvelope> revision;
};

// The turn's output publications: per-stream cursors and an append-only log, resolved with the
// turn.
class OutputPublicationJournal {
 public:
  OutputPublicationJournal(TurnTransactionId transaction, metadata::WorkflowPublicationMode mode,
                           std::map<std::string, metadata::WorkflowOutputFamily> families)
      : transaction_(transaction), mode_(mode), families_(std::move(families)) {}

  TurnTransactionId transaction() const { return transaction_; }
  TurnStatus status() const { return status_; }
  metadata::WorkflowPublicationMode mode() const { return mode_; }
  const std::vector<OutputPublication>& publications() const { return publications_; }
  std::vector<OutputPublication> take_publications() { return std::move(publications_); }
  bool keeps_outcome_log() const { return mode_ == metadata::WorkflowPublicationMode::ProvisionalRevisions; }
  const std::vector<TurnOutcome>& outcome_log() const { return outcome_log_; }

  // Records one materialized publication (the payload replaces the stream's value).
  std::expected<void, EngineError> publish(std::string_view output, std::string_view stream,
                                           std::optional<WorkflowValue> payload);
  // Numbers, checks and logs one typed revision of a revisions-family stream. A refusal changes
  // nothing.
  std::expected<void, EngineError> stage_typed_revision(std::string_view output, std::string_view stream,
                                                        RevisionOperation operation,
                                                        std::optional<WorkflowValue> payload);
  // Finalizes every open revision stream; in commit-only mode then marks every record final.
  std::expected<void, EngineError> stage_commit_finalization();
  // The per-stream state the transaction commits (payload copies).
  std::expected<std::map<StreamKey, OutputStreamState>, EngineError> publication_state() const;
  // Every (output, stream) the journal holds a cursor or state for, sorted, once each.
  std::vector<StreamKey> touched_streams() const;
  // Cannot fail on an open journal; a resolved one is refused.
  std::expected<void, EngineError> record_commit(const TurnCommitted& outcome);
  void append_outcome(TurnOutcome outcome) { outcome_log_.push_back(std::move(outcome)); }
  void mark_aborted() { status_ = TurnStatus::Aborted; }

  // Emit publication (pipeline/turns/emit_publication.hpp) works on these parts.
  const metadata::WorkflowOutputFamily* declared_family(std::string_view output) const {
    auto it = families_.find(std::string(output));
    return it == families_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, metadata::WorkflowOutputFamily>& families() const { return families_; }
  // Outputs that declare no family: they take materialized and event emits alike.
  void declare_legacy_outputs(std::set<std::string, std::less<>> outputs) { legacy_outputs_ = std::move(outputs); }
  bool is_legacy_output(std::string_view output) const { return legacy_outputs_.contains(output); }
  std::map<StreamKey, std::uint64_t>& event_cursors() { return event_cursors_; }
  std::map<StreamKey, OutputStreamState>& materialized_streams() { return streams_; }
  RevisionCursors& revision_cursors() { return revision_cursors_; }
  const RevisionCursors& revision_cursors() const { return revision_cursors_; }
  std::map<StreamKey, std::optional<WorkflowValue>>& revision_payloads() { return revision_payloads_; }
  void append_publication(OutputPublication publication) { publications_.push_back(std::move(publication)); }
  // Log records already handed to the host as provisional publications.
  std::uint64_t delivered() const { return delivered_; }
  void set_delivered(std::uint64_t delivered) { delivered_ = delivered; }

 private:
  TurnTransactionId transaction_;
  metadata::WorkflowPublicationMode mode_;
  std::map<std::string, metadata::WorkflowOutputFamily> families_;
  TurnStatus status_ = TurnStatus::Open;
  std::vector<OutputPublication> publications_;
  std::map<StreamKey, OutputStreamState> streams_;
  std::vector<TurnOutcome> outcome_log_;
  std::set<std::string, std::less<>> legacy_outputs_;
  std::map<StreamKey, std::uint64_t> event_cursors_;
  RevisionCursors revision_cursors_;
  std::map<StreamKey, std::optional<WorkflowValue>> revision_payloads_;
  std::uint64_t delivered_ = 0;
};

// Admits the turn's journal: the transaction's mode must be the workflow's, every output's family
// must suit the mode, and the admitted stream states seed the journal's cursors. A failure
// creates no journal and happens before any output mutation.
std::expected<OutputPublicationJournal, EngineError> admit_publication_mode(
    const TurnTransaction& turn, const std::map<std::string, metadata::WorkflowOutputWire>& outputs,
    metadata::WorkflowPublicationMode workflow_mode);

// Aborts the turn together with its journal; on failure neither is modified.
std::expected<TurnAbortToBaseline, EngineError> abort_turn_to_baseline(OutputPublicationJournal* journal,
                                                                       TurnTransaction& turn, AbortReason reason);

}  // namespace vantro::engine::workflow
