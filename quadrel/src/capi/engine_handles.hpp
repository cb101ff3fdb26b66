// The constraint and matcher handles of the C interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capi/boundary.hpp"
#include "quadrel/token_parser.hpp"

struct QdlConstraint {
  std::string logs;  // the last flushed log text
  std::vector<quadrel::TokenId> commit_tokens;
  std::uint32_t commit_backtrack = 0;
  bool commit_stop = false;
  std::optional<std::string> error;
  std::optional<quadrel::Constraint> constraint;  // absent in the error state
};

struct QdlMatcher {
  quadrel::Matcher matcher;
  std::optional<std::vector<std::uint32_t>> mask;  // the last mask of qdl_matcher_compute_mask
  lattix::TokEnvHandle env;
  std::optional<std::string> error_copy;
};

namespace quadrel::capi {

// Stores `e`, extended with the parser's state report, and drops the constraint.
void enter_error(QdlConstraint& h, const QuadrelError& e);
// One guarded mask computation; a failure puts the handle into its error state. 0 or -1.
int32_t compute_constraint_mask(QdlConstraint& h);

}  // namespace quadrel::capi
