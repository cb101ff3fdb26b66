// The guard's mapping for page allocations: memory running out reads "out of memory", any other
// exception keeps its own text.
#pragma once

#include <expected>
#include <string>

#include "vantro/base/try.hpp"
#include "vantro/kv/error.hpp"

namespace vantro::kv {

inline std::unexpected<KvError> page_allocation_failure(const vantro::base::Failure& f) {
  std::string text = "out of memory";
  if (f.kind == vantro::base::Failure::Kind::Exception) text = f.what;
  if (f.kind == vantro::base::Failure::Kind::Unknown) text = "unknown exception";
  return std::unexpected(KvError(KvError::PageStoreAllocationFailed{std::move(text)}));
}

}  // namespace vantro::kv
