// Refusals of a workflow session turn that reach the engine's callers with their own texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vantro::engine::turns {

struct WorkflowSessionError {
  struct ConversationOverBound {
    std::uint64_t bound = 0;
    std::string cell;
    std::uint64_t requested = 0;
  };
  struct CandidateTreeExecutionUnavailable {
    std::string version;
    std::string reason;
  };
  struct DFlashExecutionUnavailable {
    std::string version;
  };
  std::variant<ConversationOverBound, CandidateTreeExecutionUnavailable, DFlashExecutionUnavailable> value;

  std::string display() const;
};

}  // namespace vantro::engine::turns
