// The binding's mapping for vantro::base::guard: what escaped a guarded body becomes an OrtError.
#pragma once

#include <expected>
#include <string>

#include "vantro/base/try.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

inline std::unexpected<OrtError> failure_to_error(const base::Failure& failure) {
  switch (failure.kind) {
    case base::Failure::Kind::OutOfMemory: return fail(OrtError::out_of_memory());
    case base::Failure::Kind::Exception: return invalid(std::string(failure.what));
    case base::Failure::Kind::Unknown: break;
  }
  return invalid("unexpected failure");
}

}  // namespace vantro::ort
