/*
 * Runs parallel_for and spawn work on a lazily created pool of up to seven threads. Each call
 * becomes a shared Job whose indices are handed out by an atomic counter. The caller, and any
 * worker that takes the job from the queue, claim indices until none are left, and finished calls
 * are counted under the job's mutex so the caller can wait for all of them. Workers drop a job
 * from the queue only once its indices are all claimed, so idle workers keep joining the front
 * job.
 */
#include "vantro/base/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantro::base {
namespace {

struct Job {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::function<void(std::size_t)> owned;  // a spawned job's body
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mutex
  std::exception_ptr error;  // guarded by mutex

  // Claims and runs indices until none is left. Returns when this thread has no more to claim.
  void work() {
    for (;;) {
      // Relaxed ordering is enough to hand out distinct indices; results are published through the
      // mutex taken after each call.
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      std::exception_ptr caught;
      try {
        (*fn)(i);
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard lock(mutex);
      // Keeps only the first exception; later ones are dropped.
      if (caught && !error) error = caught;
      // Notifies once all n calls have finished, not merely been claimed, so the waiter never
      // returns while another thread is still inside fn.
      if (++done == n) cv.notify_all();
    }
  }
};

class WorkerPool {
 public:
  WorkerPool() {
    unsigned hw = std::thread::hardware_concurrency();
    // Example: 12 hardware threads give 7 workers, 4 give 3, and 1 or an unknown count (0) give
    // none.
    std::size_t count = hw > 1 ? std::min<unsigned>(hw - 1, 7) : 0;
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool has_workers() const { return !threads_.empty(); }

  void submit(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Stopping exits even if jobs remain queued.
        if (stop_) return;
        job = queue_.front();
        // A job whose indices are all claimed is dropped here without running.
        if (job->next.load(std::memory_order_relaxed) >= job->n) {
          queue_.pop_front();
          continue;
        }
      }
      job->work();
      std::lock_guard lock(mutex_);
      // Pops the job only if it is still at the front, since another worker may already have
      // removed it.
      if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || !pool().has_workers()) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  pool().submit(job);
  job->work();
  std::unique_lock lock(job->mutex);
  // Waits for the calls still running on workers; the job holds fn only by pointer, so this wait
  // is what keeps the caller's fn alive until every call is done.
  job->cv.wait(lock, [&] { return job->done == job->n; });
  if (job->error) std::rethrow_exception(job->error);
}

void spawn(std::function<void()> body) {
  auto job = std::make_shared<Job>();
  // The job owns the body and fn points into the same Job, so the shared_ptr held by the queue or
  // by the thread keeps both alive.
  job->owned = [body = std::move(body)](std::size_t) { body(); };
  job->fn = &job->owned;
  job->n = 1;
  if (pool().has_workers()) {
    pool().submit(job);
  } else {
    std::thread([job] { job->work(); }).detach();
  }
}

}  // namespace vantro::base
