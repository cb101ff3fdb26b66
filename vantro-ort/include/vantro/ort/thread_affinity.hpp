// Per-object thread records: one thread at a time may be inside a guarded runtime object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vantro/ort/error.hpp"

namespace vantro::ort {

class OwnerThread;

// Held for the duration of one operation; empty for unguarded records.
class ThreadAccess {
 public:
  ThreadAccess() = default;
  explicit ThreadAccess(const OwnerThread* record) : record_(record) {}
  ThreadAccess(ThreadAccess&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
  ThreadAccess& operator=(ThreadAccess&& other) noexcept;
  ThreadAccess(const ThreadAccess&) = delete;
  ThreadAccess& operator=(const ThreadAccess&) = delete;
  ~ThreadAccess() { release(); }

  bool empty() const { return record_ == nullptr; }

 private:
  void release();
  const OwnerThread* record_ = nullptr;
};

class OwnerThread {
 public:
  OwnerThread(std::string resource, bool unguarded);
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  // Enters the record for `operation`; fails at once when another thread is inside.
  Result<ThreadAccess> enter(const char* operation) const;

  const std::string& resource() const { return resource_; }
  const ThreadIdentity& creator() const { return creator_; }
  bool unguarded() const { return unguarded_; }
  std::uint64_t handoffs() const { return handoffs_.load(); }
  std::uint32_t depth() const { return depth_.load(); }
  // Id of the thread inside the record, 0 when free.
  std::uint64_t owner_id() const { return owner_.load(std::memory_order_acquire); }

  // The in-use text for `operation` with the current holder and the calling thread, when another
  // thread holds the record; used by releases from foreign threads.
  std::optional<std::string> foreign_holder_text(const char* operation) const;

 private:
  friend class ThreadAccess;
  void leave() const;

  std::string resource_;
  ThreadIdentity creator_;
  mutable std::atomic<std::uint64_t> owner_{0};
  mutable std::atomic<std::uint64_t> last_user_{0};
  mutable std::atomic<std::uint64_t> handoffs_{0};
  mutable std::atomic<std::uint32_t> depth_{0};
  bool unguarded_;
};

}  // namespace vantro::ort
