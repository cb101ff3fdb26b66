// Execution admission: whether this runtime can execute a package's declared speculative execution
// form, decided once before anything is loaded and asked by every entry point before it changes
// anything. Refusals are values; callers turn them into errors with `unavailability_error`.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "pipeline/turns/candidate_tree_protocol.hpp"
#include "pipeline/turns/candidate_tree_proofs.hpp"
#include "pipeline/turns/session_error.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

enum class CandidateTreeTopologyKind { ParentIndices, AncestorMask };

// The admitted candidate-tree plan: the dataflow the proofs fixed, executed as is by the driver.
struct CandidateTreeAdmission {
  CandidateTreeTopologyKind topology_kind = CandidateTreeTopologyKind::ParentIndices;
  std::string topology_value;
  std::string version;
  std::string proposer;
  std::string target;
  std::string proposer_location;
  std::string target_location;
  ControlProvenance control_provenance;
  bool seam_in_loop_body = false;
  std::string proposer_context_port;
  // role -> target input port, for the five protocol roles
  metadata::StringMap target_role_ports;
  std::string candidate_tokens_value;
  std::string verifier_output_value;
  std::optional<std::string> proposal_probabilities_value;
  std::optional<std::string> target_probabilities_value;
  std::string accepted_path_binding;
  std::string canonical_token_output;
  std::vector<CandidateTreeTokenEmitSite> token_emit_sites;
  metadata::StringMap proposer_inputs, proposer_outputs, target_inputs, target_outputs;
  std::uint64_t max_proposal_width = 0;
  std::vector<RollbackParticipant> rollback_participants;
};

inline constexpr const char* kCandidateTreeRoles[] = {"context_tokens", "candidate_tokens", "ancestor_mask",
                                                      "position_ids", "accepted_tokens"};

struct WorkflowExecutionAdmission {
  struct None {};
  struct CandidateTree {
    CandidateTreeAdmission plan;
  };
  struct CandidateTreeUnavailable {
    std::string version;
    std::string reason;
  };
  struct DFlashUnavailable {
    std::string version;
  };
  std::variant<None, CandidateTree, CandidateTreeUnavailable, DFlashUnavailable> value;

  // Nothing for None and CandidateTree; the refusal otherwise.
  std::optional<WorkflowSessionError> unavailability_error() const;
};

// Pure; every refusal is a value.
WorkflowExecutionAdmission admit_candidate_tree_execution(const std::optional<metadata::SpeculativeContract>& contract,
                                                          const std::optional<metadata::WorkflowSpecWire>& workflow,
                                                          EngineDecodeBackend backend);

}  // namespace vantro::engine::turns
