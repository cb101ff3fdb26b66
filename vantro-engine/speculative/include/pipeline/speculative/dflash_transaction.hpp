// The atomic cycle of a DFlash generation: its transaction over the rollback values, checkpoints
// against the request's generation control, the accepted-prefix state commit, the semantic commit
// of session-scoped state and the rows of a proposal probability distribution.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/turns/execution_admission.hpp"
#include "pipeline/workflow/control.hpp"
#include "pipeline/workflow/pipeline.hpp"
#include "pipeline/workflow/turn_transaction.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::speculative {

// Rollback-state name -> its current value.
using RollbackValues = workflow::ValueEnv;

// What the DFlash steps read of the package: its stored execution admission, its contract and
// the workflow declaration.
struct DFlashPackage {
  const turns::WorkflowExecutionAdmission* admission = nullptr;
  const metadata::SpeculativeContract* contract = nullptr;
  const metadata::WorkflowSpecWire* workflow = nullptr;
};

struct DFlashTransaction {
  workflow::TurnTransaction turn;
  RollbackValues baseline;
};

std::expected<DFlashTransaction, EngineError> admit_dflash_transaction(const DFlashPackage& package,
                                                                       std::uint64_t& turn_counter,
                                                                       const RollbackValues& rollback);
// Restores the rollback values to the cycle baseline and aborts the cycle.
std::expected<workflow::TurnOutcome, EngineError> abort_dflash_transaction(const DFlashPackage& package,
                                                                           DFlashTransaction& transaction,
                                                                           RollbackValues& rollback,
                                                                           workflow::AbortReason reason);

// One of the boundaries 1, 2, 3 and 6. Inert once a semantic commit began; on cancellation or a
// failed callback both the cycle and the generation turn are aborted.
std::expected<void, EngineError> dflash_generation_checkpoint(workflow::GenerationControl& control,
                                                              workflow::TurnTransaction& generation_turn,
                                                              workflow::GenerationCheckpoint boundary,
                                                              const DFlashPackage& package,
                                                              DFlashTransaction& transaction, RollbackValues& rollback);

// Moves the control from running to cancelled; false when it was no longer running.
bool request_generation_cancel(workflow::GenerationControl& control);
// After the generation turn committed: semantic commit in progress -> committed.
bool finish_semantic_commit(workflow::GenerationControl& control);
// After a failed semantic state commit: semantic commit in progress -> cancelled.
bool fail_semantic_commit(workflow::GenerationControl& control);

// The proposal of one cycle as the accepted-prefix commit reads it.
struct DFlashCommitProposal {
  std::uint64_t length = 0;  // k
  // proposer output name -> value
  const workflow::ValueEnv* proposer_outputs = nullptr;
};

// Replaces the rollback values with the accepted prefix of this cycle (`accepted` proposals, a
// committed path of `committed` tokens) and commits the cycle; on failure nothing changes.
std::expected<workflow::TurnCommitted, EngineError> commit_dflash_accepted_prefix(
    const DFlashPackage& package, DFlashTransaction& transaction, RollbackValues& rollback,
    const DFlashCommitProposal& proposal, const workflow::ValueEnv& env, std::uint64_t accepted,
    std::uint64_t committed);

// Writes the session-scoped rollback states into the session state store, all or nothing, under
// the session's exclusive lease, and advances the session's committed baseline version so a turn
// prepared against the older version is refused as stale.
std::expected<void, EngineError> commit_dflash_session_state(workflow::WorkflowPipeline& pipeline,
                                                             const metadata::SpeculativeContract& contract,
                                                             const std::optional<std::string>& session,
                                                             const RollbackValues& rollback);

struct DenseProposalProbabilities {
  std::vector<float> values;  // positions x vocabulary, row-major
  std::uint64_t vocabulary = 0;
};
struct SparseProposalProbabilities {
  std::vector<std::int64_t> ids;  // positions x k
  std::vector<float> probabilities;
  std::uint64_t k = 0;
  std::uint64_t positions = 0;
  std::uint64_t vocabulary = 0;
};
using ProposalProbabilities = std::variant<DenseProposalProbabilities, SparseProposalProbabilities>;

std::expected<std::vector<float>, EngineError> proposal_probability_row(const ProposalProbabilities& distribution,
                                                                        std::uint64_t position);

}  // namespace vantro::engine::speculative
