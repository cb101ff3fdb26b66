/*
 * Runs one speculative DFlash cycle as a transaction over the rollback values.
 * admit_dflash_transaction clones every rollback participant named by the contract into a
 * baseline. abort_dflash_transaction clones that baseline back into the rollback values.
 * commit_dflash_accepted_prefix rebuilds each accepted-prefix state from proposer or target
 * outputs and swaps it in only after the turn commits. Because abort and commit both read the
 * baseline, admission has to come first. Generation checkpoints read the shared GenerationControl
 * state: they do nothing once a commit has started and abort both turns on cancellation.
 * commit_dflash_session_state then copies session-scoped rollback states into the pipeline store
 * under an exclusive per-session lease.
 */
#include "pipeline/speculative/dflash_transaction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <new>

#include "engine/errors/session_errors.hpp"
#include "pipeline/turns/device_ops.hpp"
#include "pipeline/values/messages.hpp"
#include "pipeline/workflow/values.hpp"
#include "speculative/head_weights.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/step_queries.hpp"

namespace vantro::engine::speculative {

namespace {

using workflow::AbortReason;
using workflow::GenerationCheckpoint;
using workflow::workflow_error;

using Control = workflow::GenerationControl;
// Names for the four control states used by the guarded transitions and the checkpoint below.
constexpr auto kRunning = Control::Running, kCancelled = Control::Cancelled, kCommitting = Control::Committing,
               kCommitted = Control::Committed;

// Fails when preflight stored no admission, or when the stored admission reports itself
// unavailable; in that case its own error is returned.
std::expected<void, EngineError> require_admitted(const DFlashPackage& package) {
  if (!package.admission)
    return std::unexpected(workflow_error("metadata preflight stores the typed execution admission before loading"));
  if (auto refused = package.admission->unavailability_error()) return std::unexpected(EngineError(std::move(*refused)));
  return {};
}

// Admission is checked first, so an unavailable admission is reported ahead of a missing contract.
std::expected<const metadata::SpeculativeContract*, EngineError> require_contract(const DFlashPackage& package) {
  VANTRO_TRY(require_admitted(package));
  if (!package.contract) return std::unexpected(workflow_error("package declares no speculative contract"));
  return package.contract;
}

// Aborts the cycle and the generation turn; the generation turn's outcome, or its resolution error.
std::expected<workflow::TurnOutcome, EngineError> abort_both(const DFlashPackage& package,
                                                             DFlashTransaction& transaction, RollbackValues& rollback,
                                                             workflow::TurnTransaction& generation_turn,
                                                             AbortReason reason) {
  (void)abort_dflash_transaction(package, transaction, rollback, reason);
  // The cycle abort's result is discarded, so a failed restore of the cycle state never prevents
  // the generation turn from aborting; only the generation turn's outcome reaches the caller.
  return generation_turn.abort_to_baseline(reason);
}

// The value `source` names for a committed state, and the committed length it is cut to.
std::expected<const workflow::WorkflowValue*, EngineError> commit_source(const std::string& state,
                                                                         const metadata::SpeculativeValueRef& source,
                                                                         const metadata::SpeculativeContract& contract,
                                                                         const metadata::WorkflowSpecWire& spec,
                                                                         const DFlashCommitProposal& proposal,
                                                                         const workflow::ValueEnv& env) {
  // Proposer outputs are looked up by name in the proposal. Target outputs are found through the
  // workflow binding of that invocation and then read from env. A source naming any other
  // component is reported as not produced.
  const auto not_produced = [&] {
    return std::unexpected(workflow_error(
        fmt::format("DFlash state '{}' source {}::{} was not produced", state, source.component, source.output)));
  };
  if (source.component == contract.proposer) {
    // A proposal without proposer outputs counts the same as a missing output.
    const auto* v = proposal.proposer_outputs ? proposal.proposer_outputs->get(source.output) : nullptr;
    if (!v) return not_produced();
    return v;
  }
  if (source.component == contract.target) {
    // A target output with no step binding is a distinct error from a bound output that is absent
    // from env.
    const auto bound = metadata::find_invocation_output_binding(spec.steps, source.component, source.output);
    if (!bound)
      return std::unexpected(workflow_error(fmt::format("DFlash state '{}' source {}::{} has no workflow binding", state,
                                                        source.component, source.output)));
    const auto* v = env.get(*bound);
    if (!v) return not_produced();
    return v;
  }
  return not_produced();
}

}  // namespace

// Cancellation is only taken from Running, and a semantic commit leaves Committing either for
// Committed or, on failure, for Cancelled; each returns transition's bool.
bool request_generation_cancel(workflow::GenerationControl& control) { return control.transition(kRunning, kCancelled); }
bool finish_semantic_commit(workflow::GenerationControl& control) { return control.transition(kCommitting, kCommitted); }
bool fail_semantic_commit(workflow::GenerationControl& control) { return control.transition(kCommitting, kCancelled); }

// A participant with no current value fails admission before the turn counter moves. Each value is
// cloned so that later in-place changes to the rollback values cannot alter the baseline.
std::expected<DFlashTransaction, EngineError> admit_dflash_transaction(const DFlashPackage& package,
                                                                       std::uint64_t& turn_counter,
                                                                       const RollbackValues& rollback) {
  VANTRO_TRY_ASSIGN(const auto* contract, require_contract(package));
  RollbackValues baseline;
  for (const auto& name : contract->rollback_state) {
    const auto* value = rollback.get(name);
    if (!value)
      return std::unexpected(workflow_error(
          fmt::format("cannot admit DFlash transaction: rollback participant state '{}' has no current value", name)));
    VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(*value));
    baseline.insert(name, std::move(copy));
  }
  // Saturates instead of wrapping: a counter of 5 yields baseline and transaction id 6, while a
  // counter already at the maximum reuses that value.
  if (turn_counter != std::numeric_limits<std::uint64_t>::max()) turn_counter += 1;
  // The turn has no session and publishes in commit-only mode.
  workflow::TurnTransaction turn(std::nullopt, workflow::TurnBaselineId{turn_counter},
                                 workflow::TurnTransactionId{turn_counter},
                                 metadata::WorkflowPublicationMode::CommitOnly);
  return DFlashTransaction{std::move(turn), std::move(baseline)};
}

// Each restored value is a fresh clone, so the baseline stays intact in the transaction. If a
// clone fails partway, the states restored so far stay restored and the turn is left un-aborted.
std::expected<workflow::TurnOutcome, EngineError> abort_dflash_transaction(const DFlashPackage& package,
                                                                           DFlashTransaction& transaction,
                                                                           RollbackValues& rollback,
                                                                           AbortReason reason) {
  VANTRO_TRY(require_admitted(package));
  for (auto& [name, value] : transaction.baseline.map()) {
    VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(value));
    rollback.insert(name, std::move(copy));
  }
  return transaction.turn.abort_to_baseline(reason);
}

// While a commit is in progress or done, the checkpoint returns success and never tears it down.
// Otherwise it consults the boundary callback and the stop probe, then aborts both turns if the
// state is Cancelled.
std::expected<void, EngineError> dflash_generation_checkpoint(workflow::GenerationControl& control,
                                                              workflow::TurnTransaction& generation_turn,
                                                              GenerationCheckpoint boundary,
                                                              const DFlashPackage& package,
                                                              DFlashTransaction& transaction, RollbackValues& rollback) {
  auto& state = *control.state;
  const auto current = state.load(std::memory_order_acquire);
  if (current == kCommitting || current == kCommitted) return {};
  // The boundary callback is skipped once cancelled; its failure aborts both turns as an execution
  // failure and tags the error with the boundary's number.
  if (current != kCancelled && control.boundary) {
    auto token = control.boundary(boundary);
    if (!token) {
      (void)abort_both(package, transaction, rollback, generation_turn, AbortReason::ExecutionFailure);
      return std::unexpected(std::move(token.error())
                                 .with_context(fmt::format("DFlash generation checkpoint failed {}",
                                                           static_cast<unsigned>(boundary))));
    }
    // Only a Running control moves to Cancelled here, so a concurrent move to Committing is left
    // alone.
    if (control.stop && control.stop(*token)) control.transition(kRunning, kCancelled);
  }
  // The state is read again so that a cancellation made by the stop probe, or by another thread
  // after the first load, is also acted on.
  if (state.load(std::memory_order_acquire) != kCancelled) return {};
  VANTRO_TRY_ASSIGN(const auto outcome,
                    abort_both(package, transaction, rollback, generation_turn, AbortReason::Cancellation));
  const auto* aborted = std::get_if<workflow::TurnAbortToBaseline>(&outcome);
  DFlashGenerationCancelled cancelled;
  cancelled.boundary = static_cast<engine::GenerationBoundary>(boundary);
  // When the outcome is not an abort-to-baseline, the reported transaction id is 0.
  cancelled.outcome.transaction = TurnTransactionId{aborted ? aborted->transaction.value : 0};
  return std::unexpected(dflash_checkpoint_error(std::move(cancelled)));
}

// Checks that the contract has a flat-block proposal, that a workflow exists, and that accepted
// does not exceed the proposal length. It then builds a new value set from a snapshot of the
// rollback values, replacing each accepted-prefix state, and assigns it back only after the turn
// commits. Any earlier failure therefore leaves the rollback values untouched.
std::expected<workflow::TurnCommitted, EngineError> commit_dflash_accepted_prefix(
    const DFlashPackage& package, DFlashTransaction& transaction, RollbackValues& rollback,
    const DFlashCommitProposal& proposal, const workflow::ValueEnv& env, std::uint64_t accepted,
    std::uint64_t committed) {
  VANTRO_TRY_ASSIGN(const auto* contract, require_contract(package));
  const auto* flat = std::get_if<metadata::DflashFlatBlockProposal>(&contract->proposal_execution);
  if (!flat) return std::unexpected(workflow_error("package declares no DFlash flat-block proposal"));
  if (!package.workflow) return std::unexpected(workflow_error("the package has no pipeline.workflow execution graph"));
  const auto& spec = *package.workflow;
  if (accepted > proposal.length)
    return std::unexpected(workflow_error(
        fmt::format("DFlash acceptance length {} exceeds proposal length {}", accepted, proposal.length)));
  // Working copy; rollback is overwritten only at the end, after every state has been rebuilt and
  // the turn has committed.
  VANTRO_TRY_ASSIGN(auto next, workflow::snapshot_value_env(rollback));

  for (const auto& [state, commit] : flat->accepted_prefix_state) {
    const auto cell = spec.state.find(state);
    if (cell == spec.state.end()) return std::unexpected(workflow_error(fmt::format("DFlash state '{}' is undeclared", state)));
    if (!cell->second.service_group)
      return std::unexpected(workflow_error(fmt::format("DFlash state '{}' has no state-service group", state)));
    const auto& group_name = *cell->second.service_group;
    const metadata::StateGroupContract* group = nullptr;
    // The state's group must be declared in the serving state-service groups; a workflow without
    // serving fails the same way.
    if (spec.serving)
      if (const auto g = spec.serving->state_service.groups.find(group_name); g != spec.serving->state_service.groups.end())
        group = &g->second;
    if (!group)
      return std::unexpected(
          workflow_error(fmt::format("DFlash state '{}' group '{}' is undeclared", state, group_name)));
    // Both commit kinds carry a source, and the visit reads it from whichever is present.
    const auto& source = std::visit([](const auto& c) -> const metadata::SpeculativeValueRef& { return c.source; }, commit);
    VANTRO_TRY_ASSIGN(const auto* value, commit_source(state, source, *contract, spec, proposal, env));
    const bool from_target = source.component == contract->target;
    VANTRO_TRY_ASSIGN(const auto* ops, turns::require_host_resident(*value));

    std::optional<workflow::WorkflowValue> replaced;
    if (std::holds_alternative<metadata::SequenceCommit>(commit)) {
      // Target-sourced states grow by the committed count and proposer-sourced states by the
      // accepted count.
      const std::uint64_t m = from_target ? committed : accepted;
      if (!group->sequence_axis)
        return std::unexpected(workflow_error(fmt::format("DFlash sequence state '{}' has no sequence axis", state)));
      const auto axis = *group->sequence_axis;
      const auto* base = transaction.baseline.get(state);
      if (!base) return std::unexpected(workflow_error(fmt::format("DFlash transaction has no baseline for state '{}'", state)));
      const auto& shape = base->shape();
      if (axis >= shape.size())
        return std::unexpected(workflow_error(fmt::format("DFlash state '{}' sequence axis {} is outside baseline shape [{}]",
                                                          state, axis, fmt::join(shape, ", "))));
      if (shape[axis] < 0) return std::unexpected(workflow_error("negative DFlash baseline sequence extent"));
      // The cut is measured from the baseline extent, not from the current value, so a repeated
      // cycle starts again from the admitted length.
      const auto extent = static_cast<std::uint64_t>(shape[axis]);
      // Rejects a length past the 64-bit maximum before extent + m is formed.
      if (m > std::numeric_limits<std::uint64_t>::max() - extent)
        return std::unexpected(workflow_error(fmt::format("DFlash state '{}' committed length overflows", state)));
      // For example, a baseline extent of 10 with 3 accepted proposer tokens truncates the value
      // to 10 + 3 = 13 along the sequence axis.
      auto cut = ops->truncate_axis(*value, axis, extent + m);
      if (!cut)
        return std::unexpected(std::move(cut.error())
                                   .with_context(fmt::format("truncate DFlash state '{}' to accepted prefix {}", state,
                                                             extent + m)));
      replaced.emplace(std::move(*cut));
    } else {
      const auto axis = std::get<metadata::PrefixSnapshotsCommit>(commit).axis;
      // committed - 1 below would wrap for an empty committed path.
      if (from_target && committed == 0)
        return std::unexpected(workflow_error(fmt::format(
            "DFlash target state '{}' cannot select a snapshot for an empty committed path", state)));
      // A target with 4 committed tokens selects snapshot 3, while a proposer with 2 accepted
      // tokens selects snapshot 2.
      const std::uint64_t index = from_target ? committed - 1 : accepted;
      auto selected = [&]() -> std::expected<workflow::WorkflowValue, EngineError> {
        // A one-wide window is cloned into an owned value and the selected axis is dropped:
        // snapshots [1, 5, H] on axis 1 become [1, 1, H] and then [1, H].
        VANTRO_TRY_ASSIGN(auto window, ops->slice_window(*value, axis, index, 1));
        VANTRO_TRY_ASSIGN(auto owned, workflow::clone_value(window));
        auto shape = owned.shape();
        shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
        auto reshaped = reshape_shared_tensor(std::move(owned), std::move(shape));
        if (!reshaped) return std::unexpected(values::messages::remove_dflash_state_prefix(state, axis, reshaped.error().to_string()));
        return std::move(*reshaped);
      }();
      if (!selected)
        return std::unexpected(std::move(selected.error())
                                   .with_context(fmt::format("select DFlash state '{}' prefix snapshot {}", state, index)));
      replaced.emplace(std::move(*selected));
    }
    next.insert(state, std::move(*replaced));
  }
  // The turn must still be open after all states are built; a turn resolved meanwhile fails
  // without any state being replaced.
  if (transaction.turn.status() != workflow::TurnStatus::Open)
    return std::unexpected(
        workflow::turn_resolution_error(transaction.turn.id(), transaction.turn.status(), "commit runtime participant"));
  // A session-less cycle transaction stages nothing, so this commit touches no store.
  workflow::DurableStores none;
  VANTRO_TRY_ASSIGN(const auto outcome, transaction.turn.commit_durable_state(none));
  rollback = std::move(next);
  const auto* done = std::get_if<workflow::TurnCommitted>(&outcome);
  // If the commit outcome is not TurnCommitted, one is built from the turn's id and baseline.
  return done ? *done : workflow::TurnCommitted{transaction.turn.id(), transaction.turn.baseline()};
}

// Without a session, or when no rollback state is declared with session scope, nothing is written.
// States not declared in the spec are skipped. A session-scoped state with no value fails before
// the lease is taken.
std::expected<void, EngineError> commit_dflash_session_state(workflow::WorkflowPipeline& pipeline,
                                                             const metadata::SpeculativeContract& contract,
                                                             const std::optional<std::string>& session,
                                                             const RollbackValues& rollback) {
  if (!session) return {};
  std::vector<std::pair<std::string, workflow::WorkflowValue>> writes;
  for (const auto& name : contract.rollback_state) {
    const auto cell = pipeline.spec.state.find(name);
    if (cell == pipeline.spec.state.end() || cell->second.scope != metadata::WorkflowStateScope::Session) continue;
    const auto* value = rollback.get(name);
    if (!value)
      return std::unexpected(workflow_error(fmt::format("DFlash commit has no transaction-local state '{}'", name)));
    VANTRO_TRY_ASSIGN(auto copy, workflow::clone_value(*value));
    writes.emplace_back(name, std::move(copy));
  }
  if (writes.empty()) return {};
  bool leased = false;
  {
    VANTRO_TRY_ASSIGN(auto in_flight, pipeline.state.sessions_in_flight.write());
    leased = in_flight->insert(*session).second;
  }
  if (!leased)
    return std::unexpected(workflow_error(fmt::format(
        "session {} already has a turn in flight, and its workflow declares the conversation an exclusive lease; run "
        "the turns one after another so neither reads a conversation the other is about to replace",
        *session)));
  // Removes the session from the in-flight set on every return after this point, including error
  // returns.
  struct Release {
    workflow::WorkflowPipeline& pipeline;
    const std::string& session;
    ~Release() {
      if (auto in_flight = pipeline.state.sessions_in_flight.write()) (*in_flight)->erase(session);
    }
  } release{pipeline, *session};
  VANTRO_TRY_ASSIGN(auto stores, pipeline.state.stores.write());
  VANTRO_TRY_ASSIGN(auto versions, pipeline.state.session_versions.write());
  auto& store = stores->state;
  // Capacity and the session's version entry are allocated before any write, so an allocation
  // failure returns before the store is changed.
  try {
    store.reserve(store.size() + writes.size());
    (void)(*versions)[*session];
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngineError::out_of_memory().with_static_context(
        "failed to reserve the DFlash session-state commit write set"));
  }
  for (auto& [name, value] : writes) store.insert_or_assign({*session, name}, std::optional(std::move(value)));
  auto& version = (*versions)[*session];
  // The session version increases once per commit and saturates at the maximum instead of
  // wrapping.
  if (version != std::numeric_limits<std::uint64_t>::max()) version += 1;
  return {};
}

// Returns one full-vocabulary row for a proposal position, from either dense or sparse storage.
std::expected<std::vector<float>, EngineError> proposal_probability_row(const ProposalProbabilities& distribution,
                                                                        std::uint64_t position) {
  const auto outside = [&](std::uint64_t rows) {
    return std::unexpected(workflow_error(fmt::format("proposal probability row {} is outside {} positions", position, rows)));
  };
  if (const auto* dense = std::get_if<DenseProposalProbabilities>(&distribution)) {
    // With vocabulary 4 and 12 values there are 3 rows, and position 2 copies elements 8 to 11. A
    // zero vocabulary gives 0 rows, so every position is outside.
    const std::uint64_t rows = dense->vocabulary ? dense->values.size() / dense->vocabulary : 0;
    if (position >= rows) return outside(rows);
    const auto begin = dense->values.begin() + static_cast<std::ptrdiff_t>(position * dense->vocabulary);
    return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(dense->vocabulary));
  }
  const auto& sparse = std::get<SparseProposalProbabilities>(distribution);
  if (position >= sparse.positions) return outside(sparse.positions);
  // The ids and probabilities must both hold positions * k entries; the division test catches the
  // case where that product would overflow. A k of 0 skips the check and yields an all-zero row.
  const bool short_table = sparse.k != 0 && (sparse.positions > std::numeric_limits<std::uint64_t>::max() / sparse.k ||
                                             sparse.ids.size() < sparse.positions * sparse.k ||
                                             sparse.probabilities.size() < sparse.positions * sparse.k);
  if (short_table)
    return std::unexpected(workflow_error(fmt::format(
        "sparse proposal distribution holds {} ids and {} probabilities for {} positions of {} candidates",
        sparse.ids.size(), sparse.probabilities.size(), sparse.positions, sparse.k)));
  std::vector<float> row(sparse.vocabulary, 0.0f);
  for (std::uint64_t j = 0; j < sparse.k; ++j) {
    const auto id = sparse.ids[position * sparse.k + j];
    // Negative ids and ids at or past the vocabulary size fail instead of indexing out of range.
    if (id < 0 || static_cast<std::uint64_t>(id) >= sparse.vocabulary)
      return std::unexpected(workflow_error(fmt::format(
          "DFlash sparse candidate token {} at proposal position {} is outside vocabulary {}", id, position,
          sparse.vocabulary)));
    // Accumulates, so a token listed twice among a position's candidates receives the sum of its
    // probabilities.
    row[static_cast<std::size_t>(id)] += sparse.probabilities[position * sparse.k + j];
  }
  return row;
}

}  // namespace vantro::engine::speculative
