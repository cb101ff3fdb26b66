// Execution admission: whether this runtime can execute a package's declared speculative execution
// form, decided once before anything is loaded and asked by every entry point before it changes
// anything. Refusals are values; callers turn them into errors with `unavailability_error`.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "pipeline/turns/session_error.hpp"
#include "vantro/engine/config.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// The admitted candidate-tree plan: the contract's components and version.
struct CandidateTreeAdmission {
  std::string version;
  std::string proposer;
  std::string target;
};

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
