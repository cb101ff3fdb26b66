// The engine's mapping for `vantro::base::guard`: an escaping exception becomes the engine's
// out-of-memory or internal error.
#pragma once

#include <expected>

#include "vantro/engine/error.hpp"

namespace vantro::engine::values {

inline std::unexpected<EngineError> engine_failure(const base::Failure& failure) {
  return std::unexpected(EngineError::from_failure(failure));
}

}  // namespace vantro::engine::values
