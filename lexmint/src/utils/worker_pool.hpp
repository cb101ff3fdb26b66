// A process-wide data-parallel pool: run(n, fn) calls fn(0..n-1) on the pool and the calling thread
// and returns when all calls are done. Calls may nest; the caller always helps, so nesting never
// waits for an idle worker. The first exception thrown by fn is rethrown on the caller.
#pragma once

#include <cstddef>
#include <functional>

namespace lexmint::detail {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace lexmint::detail
