// The process-wide data-parallel worker pool.
//
// parallel_for(n, fn) calls fn(0..n-1) on the pool and the calling thread and returns when all calls
// are done. The caller always claims work itself, so nested calls (and calls from pool threads,
// callbacks included) never wait for an idle worker. The first exception thrown by fn is rethrown
// on the caller.
//
// spawn(job) runs `job` once in the background on a pool thread (on a thread of its own when the
// pool has no workers); an exception escaping it is dropped.
#pragma once

#include <cstddef>
#include <functional>

namespace vantro::base {

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);
void spawn(std::function<void()> job);

}  // namespace vantro::base
