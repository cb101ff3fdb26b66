// Shared by the Lark front end's sources.
#pragma once

#include <string>

#include "quadrel/error.hpp"
#include "vantro/base/try.hpp"

namespace quadrel::lark {

inline std::unexpected<QuadrelError> on_guard_failure(const vantro::base::Failure& f) {
  if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return std::unexpected(QuadrelError::out_of_memory());
  return std::unexpected(QuadrelError(QuadrelError::Kind::Internal, std::string(f.what)));
}

}  // namespace quadrel::lark
