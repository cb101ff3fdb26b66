/*
 * Runs one prepared workflow pass as a transaction. execute_workflow_turn first checks the pass,
 * bumps the turn count, applies the row plan and adapters, and takes an exclusive per-session
 * lease when semantic session state is versioned. It then admits committed state, effect cursors
 * and output streams, begins the turn on the host, seeds session state, executes the plan, and
 * stages and commits outputs and state. Any failure after begin goes through abort_turn. Success
 * records the commit, bumps the session version, reports the outcome and publishes.
 */
#include "pipeline/workflow/turn.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "pipeline/values/engine_failure.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/turns/turn_rows.hpp"
#include "pipeline/workflow/analyses.hpp"
#include "pipeline/workflow/output_values.hpp"
#include "pipeline/workflow/ownership.hpp"
#include "pipeline/workflow/publication_delivery.hpp"
#include "pipeline/workflow/session_seeding.hpp"
#include "pipeline/workflow/prepared_turn.hpp"
#include "pipeline/workflow/turn_adapters.hpp"
#include "vantro/base/diagnostics.hpp"

namespace vantro::engine::workflow {
namespace {

// Only cells that are both session-scoped and semantic are admitted into the transaction, staged
// at commit, and counted toward versioning.
bool is_session_semantic(const metadata::StatePlanCell& cell) { return cell.session_scoped && cell.semantic; }

// Decides, together with the pass having a session, whether the turn needs the exclusive lease and
// the version check.
bool has_session_semantic_cell(const WorkflowPipeline& pipeline) {
  for (const auto& [name, cell] : pipeline.plan.lowered.cells) {
    if (is_session_semantic(cell)) return true;
  }
  return false;
}

// Releases the session's in-flight mark when the turn returns.
struct SessionLease {
  // Stays null until the lease is actually taken, so an early return before insertion erases
  // nothing.
  Borrowed<std::set<std::string, std::less<>>>* leases = nullptr;
  std::string session;
  ~SessionLease() {
    if (!leases) return;
    // If the write lock cannot be obtained, the in-flight mark is left in place.
    if (auto in_flight = leases->write()) (*in_flight)->erase(session);
  }
};

void report_outcome(WorkflowHost* host, const TurnOutcome& outcome) {
  if (!host) return;
  // A delivery failure does not change the turn's outcome.
  if (auto delivered = host->deliver_transaction_outcome(outcome); !delivered) {
    diag::warn("vantro_engine::pipeline::workflow", "workflow transaction outcome delivery failed after its semantic decision",
               {{"error", delivered.error().to_string()}});
  }
}

// Binds the committed session state into the pass, moved through the turn's row plan.
std::expected<void, EngineError> seed_session_state(WorkflowPipeline& pipeline, const std::string& session,
                                                    const TurnTransaction& turn,
                                                    const std::optional<turns::RowPlan>& row_plan, ValueEnv& env) {
  // The read lock is held for the whole loop, so pointers into the stores stay valid while the
  // values are copied or moved through the row plan.
  VANTRO_TRY_ASSIGN(const auto stores, pipeline.state.stores.read());
  for (const auto& [name, seeding] : session_seeding_plan(pipeline.plan.lowered)) {
    const auto planned = pipeline.plan.lowered.cells.find(name);
    // Every name in the seeding plan must also exist among the lowered cells; otherwise the turn
    // is refused.
    if (planned == pipeline.plan.lowered.cells.end()) {
      return std::unexpected(workflow_error(fmt::format("resolved state plan has no session state '{}'", name)));
    }
    const auto& cell = planned->second;
    const WorkflowValue* value = nullptr;
    // Semantic cells read the value admitted into the transaction, while advisory cells read the
    // durable store directly. A cell with no value is simply left unbound.
    if (cell.semantic) {
      if (const auto* slot = turn.lookup_workflow_value(name); slot && *slot) value = &**slot;
    } else if (auto it = stores->state.find({session, name}); it != stores->state.end() && it->second) {
      value = &*it->second;
    }
    if (!value) continue;
    std::optional<WorkflowValue> bound;
    // With a row plan, the value is rearranged through the cell's batch layout to follow the
    // selected rows. Otherwise it is cloned, so the stored value itself is never handed to the
    // env.
    if (row_plan) {
      auto moved = turns::apply_row_plan(*value, cell.contract.batch_layout, *row_plan);
      if (!moved) return std::unexpected(turns::context_row_plan_session_state(std::move(moved.error()), name));
      bound.emplace(std::move(*moved));
    } else {
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
      bound.emplace(std::move(copy));
    }
    VANTRO_TRY(bind_seeded_state(seeding, name, cell, std::move(*bound), env));
  }
  return {};
}

// Commit preparation: stage session state, effects and publications, let the host validate, then
// commit the stores. Leaves the transaction open on failure.
std::expected<TurnCommitted, EngineError> publish_pass_outputs_and_session_state(
    WorkflowPipeline& pipeline, ValueEnv& env, const CarryBindings& aliases, const PassRecord& record,
    const std::optional<std::vector<std::int64_t>>& conversation, const ExemptSymbols& exempt,
    const GenerationTurn* generation, std::optional<GeneratedTokens>& generated, WorkflowHost* host,
    TurnTransaction& turn, OutputPublicationJournal* journal, const CommitFaults* faults) {
  const auto& spec = pipeline.spec;
  // Emits are refused at emit time when their output is undeclared; a value under an emitted name
  // can still arrive another way, and must then be a declared output that keeps its contract.
  std::set<std::string> emitted;
  collect_emit_output_names(pipeline.plan.root, emitted);
  for (const auto& name : emitted) {
    const auto* value = env.get(name);
    if (!value) continue;
    auto declared = spec.outputs.find(name);
    if (declared == spec.outputs.end()) {
      return std::unexpected(workflow_error(fmt::format("workflow emitted undeclared output '{}'", name)));
    }
    // A fresh table: an appended output's extents are its own, not those its symbols took from the inputs.
    SymbolBindings symbols;
    VANTRO_TRY(check_value_contract(name, *value, declared->second.contract, symbols, exempt));
  }
  for (const auto& [name, output] : spec.outputs) {
    // Every declared output's values are brought into host memory before the host is asked to
    // validate the commit.
    for (const auto& value_name : output_value_names(env, name)) VANTRO_TRY(materialize_value_to_host(env, value_name));
  }
  if (generation) {
    // Absent generated tokens are tolerated only when the generation core produced none.
    const bool allow_absent = generation->core && generation->core->generated_token_ids().empty();
    // The JSON check waits for the finish reason, which the driver decides after the turn.
    VANTRO_TRY_ASSIGN(generated, collect_generated_tokens(pipeline, generation->options, generation->tokenizer, env,
                                                          /*skip_json=*/true, allow_absent));
  }
  // Host validation runs before any session state, effect cursor or publication is staged.
  if (host) VANTRO_TRY(host->validate_semantic_commit());
  if (turn.session()) {
    for (const auto& [name, cell] : pipeline.plan.lowered.cells) {
      if (!is_session_semantic(cell)) continue;
      if (!spec.state.contains(name)) {
        return std::unexpected(workflow_error(fmt::format("resolved state plan references undeclared session state '{}'", name)));
      }
      // A continuation cell's new value is the prior conversation plus this turn's tokens. For
      // example, 10 prior and 5 added tokens give 15, which is refused when the declared bound is
      // below 15.
      if (const auto* continuation = std::get_if<metadata::ContinuationFinalWriter>(&cell.final_writer)) {
        std::vector<std::int64_t> tokens = conversation.value_or(std::vector<std::int64_t>{});
        VANTRO_TRY_ASSIGN(const auto added, check_single_conversation(env, record.row_names, continuation->tokens_output));
        tokens.insert(tokens.end(), added.begin(), added.end());
        const auto& declared = spec.state.at(name);
        VANTRO_TRY_ASSIGN(const auto bound, check_continuation_bound(name, declared, env));
        if (bound < tokens.size()) {
          return std::unexpected(WorkflowSessionError{WorkflowSessionError::ConversationOverBound{
              .cell = name, .requested = static_cast<std::uint64_t>(tokens.size()), .bound = bound}});
        }
        // Rank 1 stores shape [n] and rank 2 stores [1, n], so 15 tokens become [15] or [1, 15].
        const auto rank = declared.contract.shape.size();
        std::vector<std::int64_t> shape;
        if (rank == 1) {
          shape = {static_cast<std::int64_t>(tokens.size())};
        } else if (rank == 2) {
          shape = {1, static_cast<std::int64_t>(tokens.size())};
        } else {
          return std::unexpected(workflow_error(fmt::format("session continuation state '{}' must have rank 1 or 2, got {}", name, rank)));
        }
        VANTRO_TRY_ASSIGN(auto value, ort::OrtTensor::from_i64_slice(tokens, std::move(shape)));
        VANTRO_TRY(turn.stage_semantic_state(name, std::move(value)));
        continue;
      }
      const auto* writer = std::get_if<metadata::StateWriteEdge>(&cell.final_writer);
      if (!writer) return std::unexpected(workflow_error(fmt::format("semantic session state '{}' has no resolved final writer", name)));
      const auto* value = env.get(writer->binding);
      std::string_view value_name = writer->binding;
      // When the writer's binding is absent from env, the cell's carry alias is tried, and the
      // error names whichever name was looked up last.
      if (!value) {
        if (auto alias = aliases.find(name); alias != aliases.end()) {
          value_name = alias->second;
          value = env.get(alias->second);
        }
      }
      if (!value) {
        return std::unexpected(workflow_error(fmt::format("session-scoped workflow state '{}' has no final value '{}'", name, value_name)));
      }
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
      VANTRO_TRY(turn.stage_semantic_state(name, std::move(copy)));
    }
  }
  // Advisory session state is not part of the transaction: it is copied now and written after the
  // commit, into room reserved before it, so that write cannot fail.
  DurableStores::StateStore advisory;
  if (turn.session()) {
    for (const auto& [name, cell] : pipeline.plan.lowered.cells) {
      // Advisory cells are those that are session-scoped but not semantic.
      if (!cell.session_scoped || cell.semantic) continue;
      if (std::holds_alternative<metadata::ContinuationFinalWriter>(cell.final_writer)) {
        return std::unexpected(workflow_error(fmt::format("advisory session state '{}' cannot own prompt continuation", name)));
      }
      const auto* writer = std::get_if<metadata::StateWriteEdge>(&cell.final_writer);
      if (!writer) return std::unexpected(workflow_error(fmt::format("advisory session state '{}' has no resolved final writer", name)));
      std::string_view value_name = writer->binding;
      const auto* value = env.get(value_name);
      if (!value) {
        if (auto alias = aliases.find(name); alias != aliases.end()) {
          value_name = alias->second;
          value = env.get(value_name);
        }
      }
      if (!value) {
        return std::unexpected(advisory_final_value_missing(name, value_name));
      }
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
      // Keyed by session and cell name, the same keys the durable store uses.
      advisory.emplace(std::pair{*turn.session(), name}, std::move(copy));
    }
  }
  // Staging order is effect cursors, then journal finalization, provisional delivery and
  // publication state, all before the store write lock is taken.
  VANTRO_TRY(turn.stage_effect_cursors());
  if (journal) {
    VANTRO_TRY(journal->stage_commit_finalization());
    VANTRO_TRY(deliver_provisional_publications(journal, host));
    VANTRO_TRY_ASSIGN(auto state, journal->publication_state());
    VANTRO_TRY(turn.stage_output_publication_state(std::move(state)));
    // The journal must still be able to record the commit once the stores are written.
    if (journal->status() != TurnStatus::Open || journal->transaction() != turn.id()) {
      return std::unexpected(journal_resolution_error(journal->transaction(), journal->status(), "record a committed transaction"));
    }
  }
  // The store write lock is taken last and held through the commit and the advisory inserts.
  VANTRO_TRY_ASSIGN(auto stores, pipeline.state.stores.write());
  // The cell count bounds the number of advisory entries, since there is one per cell, so this
  // reservation covers every insert below.
  if (!advisory.empty()) stores->state.reserve(stores->state.size() + pipeline.plan.lowered.cells.size());
  VANTRO_TRY_ASSIGN(auto outcome, turn.commit_durable_state(*stores, faults));
  // Each node is moved out of advisory, and an existing key has its value overwritten, so the loop
  // always empties advisory.
  while (!advisory.empty()) {
    auto placed = stores->state.insert(advisory.extract(advisory.begin()));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  }
  return std::get<TurnCommitted>(outcome);
}

// Aborts the turn after a failure of `step`; returns the error the turn reports.
EngineError abort_turn(WorkflowHost* host, OutputPublicationJournal* journal, TurnTransaction& turn,
                       AbortReason reason, EngineError error, std::string_view context) {
  // If the rollback itself fails, its error with context replaces the original. Otherwise the host
  // is told the outcome, asked to drop what it staged, and the original error is returned.
  auto aborted = abort_turn_to_baseline(journal, turn, reason);
  if (!aborted) return std::move(aborted.error()).with_context(std::string(context));
  TurnOutcome outcome = std::move(*aborted);
  report_outcome(host, outcome);
  if (host) host->abort_staged(std::move(outcome));
  return error;
}

}  // namespace

std::expected<PassResult, EngineError> execute_workflow_turn(WorkflowPipeline& pipeline, PreparedPass pass,
                                                             WorkflowHost* host, const CommitFaults* faults,
                                                             const GenerationTurn* generation) {
  return base::guard(values::engine_failure, [&]() -> std::expected<PassResult, EngineError> {
    const auto& spec = pipeline.spec;
    VANTRO_TRY(check_prepared_pass_live(pass));
    {
      // The previous turn's publications are cleared and the turn count is bumped before any
      // refusal below, so even a refused turn advances the count. Each island's epoch becomes the
      // new count.
      VANTRO_TRY_ASSIGN(auto publications, pipeline.state.committed_publications.write());
      publications->clear();
      VANTRO_TRY_ASSIGN(auto turn_count, pipeline.state.turn_count.write());
      *turn_count += 1;
      for (auto& island : pipeline.islands.items) island->epoch = *turn_count;
    }
    PassRecord record;
    record.started = std::chrono::steady_clock::now();
    // Refused before any lease or transaction exists, so nothing needs aborting.
    if (spec.publication_mode == metadata::WorkflowPublicationMode::ProvisionalRevisions && host &&
        !host->supports_provisional_revisions()) {
      return std::unexpected(workflow_error(
          "pipeline.workflow.publication_mode is provisional_revisions, but this execution host has no typed "
          "revision/commit/abort transport; select commit_only or use a host that preserves transaction lineage before "
          "mutation"));
    }
    ValueEnv env = std::move(pass.inputs);
    // Row plan: the other bound inputs move through the request's row selection.
    VANTRO_TRY_ASSIGN(auto row_plan, turns::apply_turn_row_plan(spec, env, pass.rows));
    // The row count is the selection size when a row plan applies, and the request's own row count
    // otherwise.
    const std::uint64_t rows = row_plan ? row_plan->selection.size() : pass.rows;
    // The request's adapters stay prepared for this turn only.
    PreparedAdaptersRelease adapters_release(pipeline);
    VANTRO_TRY(prepare_turn_adapters(pipeline, env));
    // Versioning, and with it the lease, applies only with a session and at least one semantic
    // session cell.
    const bool versioned = has_session_semantic_cell(pipeline) && pass.session.has_value();
    SessionLease lease;
    if (versioned) {
      {
        VANTRO_TRY_ASSIGN(auto in_flight, pipeline.state.sessions_in_flight.write());
        // A second concurrent turn for the same session fails at once instead of waiting.
        if (!in_flight->insert(*pass.session).second) {
          return std::unexpected(WorkflowSessionError{WorkflowSessionError::ExclusiveLeaseConflict{*pass.session}});
        }
      }
      // Set only after a successful insert, so the destructor never erases another turn's mark.
      lease.leases = &pipeline.state.sessions_in_flight;
      lease.session = *pass.session;
      if (pass.bound_version) {
        VANTRO_TRY_ASSIGN(const auto versions, pipeline.state.session_versions.read());
        auto it = versions->find(*pass.session);
        // A session with no recorded version counts as 0. For example, a pass bound at version 3
        // while 4 is current is stale.
        const std::uint64_t current = it == versions->end() ? 0 : it->second;
        if (current != *pass.bound_version) {
          return std::unexpected(workflow_error(fmt::format(
              "prepared workflow turn for session '{}' is stale: it bound committed baseline version {}, but version {} "
              "is current. Rebuild the execution plan after the earlier turn completes.",
              *pass.session, *pass.bound_version, current)));
        }
      }
    }
    // Admission.
    std::uint64_t number = 0;
    {
      VANTRO_TRY_ASSIGN(auto transactions, pipeline.state.transaction_count.write());
      // The counter saturates at the maximum, after which every turn reuses the same number.
      if (*transactions != std::numeric_limits<std::uint64_t>::max()) *transactions += 1;
      number = *transactions;
    }
    // The baseline and transaction ids both take this one number.
    TurnTransaction turn(pass.session, TurnBaselineId{number}, TurnTransactionId{number}, spec.publication_mode);
    if (pass.session) {
      VANTRO_TRY_ASSIGN(const auto stores, pipeline.state.stores.read());
      for (const auto& [name, cell] : pipeline.plan.lowered.cells) {
        if (!is_session_semantic(cell)) continue;
        auto it = stores->state.find({*pass.session, name});
        const WorkflowValue* committed = it != stores->state.end() && it->second ? &*it->second : nullptr;
        // A cell with no committed value is admitted with null.
        if (auto admitted = turn.admit_semantic_state(name, committed); !admitted) {
          return std::unexpected(std::move(admitted.error()).with_context(fmt::format("state '{}'", name)));
        }
      }
      for (const auto& [name, effect] : spec.effects) {
        auto it = stores->effects.find({*pass.session, name});
        if (it != stores->effects.end()) turn.admit_effect_cursor(name, it->second);
      }
      for (const auto& [key, state] : stores->outputs) {
        // Only this session's streams whose output the spec still declares are admitted.
        if (std::get<0>(key) != *pass.session || !spec.outputs.contains(std::get<1>(key))) continue;
        VANTRO_TRY(turn.admit_output_stream({std::get<1>(key), std::get<2>(key)}, state));
      }
    }
    // The journal lives in this frame; the pass tables and every abort path take its address.
    VANTRO_TRY_ASSIGN(auto journal, admit_publication_mode(turn, spec.outputs, spec.publication_mode));

    // Begin.
    if (host) {
      // From here on, every failure aborts the turn so the host receives a resolution.
      if (auto begun = host->begin_turn(turn); !begun) {
        return std::unexpected(abort_turn(host, &journal, turn, AbortReason::ExecutionFailure, std::move(begun.error()),
                                          "failed to resolve the workflow turn after begin_turn failed"));
      }
    }
    // Session state and symbols; the host has begun the turn, so a failure aborts it.
    constexpr std::string_view kBindFailed = "failed to resolve the workflow turn after binding session state failed";
    if (pass.session) {
      if (auto seeded = seed_session_state(pipeline, *pass.session, turn, row_plan, env); !seeded) {
        return std::unexpected(
            abort_turn(host, &journal, turn, AbortReason::ExecutionFailure, std::move(seeded.error()), kBindFailed));
      }
    }
    SymbolBindings symbols = std::move(pass.symbols);
    // With a row plan the inputs have changed extents, so symbols are rebound from env; otherwise
    // the symbols from preparation stand.
    if (row_plan) {
      auto rebound = turns::rebind_input_symbols(spec, env, pass.exempt);
      if (!rebound) {
        return std::unexpected(
            abort_turn(host, &journal, turn, AbortReason::ExecutionFailure, std::move(rebound.error()), kBindFailed));
      }
      symbols = std::move(*rebound);
    }
    // Execute.
    InstanceCounters counters;
    CarryBindings carries;
    ComponentOverrides overrides = std::move(pass.overrides);
    std::vector<std::string> host_contracts;
    if (host) host_contracts = host->implemented_contracts();
    // The pass tables hold pointers to these locals, so they must outlive both execution and the
    // flush.
    AppendBuffers appends;
    PassTables tables{&env, &symbols, &pass.exempt, rows, &counters, &carries, &overrides, &journal, &record, host,
                      &host_contracts, &appends};
    auto executed = execute_workflow_step(pipeline, pipeline.plan.root, tables);
    // Append buffers are flushed only after a successful step, and a flush failure aborts the same
    // way as an execution failure.
    if (executed) executed = flush_append_buffers(tables);
    if (!executed) {
      return std::unexpected(abort_turn(host, &journal, turn, AbortReason::ExecutionFailure, std::move(executed.error()),
                                        "failed to resolve the workflow turn after execution failed"));
    }
    // Commit preparation and commit.
    std::optional<GeneratedTokens> generated;
    auto committed = publish_pass_outputs_and_session_state(pipeline, env, carries, record, pass.conversation, pass.exempt,
                                                            generation, generated, host, turn, &journal, faults);
    if (!committed) {
      // Commit-preparation failures abort with CommitFailure rather than ExecutionFailure.
      return std::unexpected(abort_turn(host, &journal, turn, AbortReason::CommitFailure, std::move(committed.error()),
                                        "failed to resolve the workflow turn after commit preparation failed"));
    }
    // Recorded before anything else moves, so no later step can leave a half-committed turn.
    (void)journal.record_commit(*committed);
    if (versioned) {
      VANTRO_TRY_ASSIGN(auto versions, pipeline.state.session_versions.write());
      // operator[] starts a new session at 0, so its first commit sets version 1. The version
      // saturates at the maximum.
      auto& version = (*versions)[*pass.session];
      if (version != std::numeric_limits<std::uint64_t>::max()) version += 1;
    }
    // Reporting the outcome, publishing and committing the host's staged work happen in that
    // order, and only after the version has moved.
    report_outcome(host, *committed);
    {
      VANTRO_TRY_ASSIGN(auto publications, pipeline.state.committed_publications.write());
      *publications = journal.take_publications();
    }
    if (host) host->commit_staged(*committed);
    // Only the finish code, loop iterations and start time are kept for the result; the full
    // record goes to the statistics.
    PassRecord kept;
    kept.finish_code = record.finish_code;
    kept.loop_iterations = record.loop_iterations;
    kept.started = record.started;
    VANTRO_TRY(record_pass_statistics(pipeline, std::move(record)));
    return PassResult{std::move(env), std::move(kept), std::move(generated)};
  });
}

}  // namespace vantro::engine::workflow
