// Per-object thread records: one thread at a time may be inside a guarded runtime object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantro/ort/error.hpp"

namespace vantro::ort {

namespace detail {
struct OwnerRecord;
}

// Held for the duration of one operation; empty for unguarded records. A guard keeps the record
// it entered alive, so releasing the resource on another thread never leaves it dangling.
class ThreadAccess {
 public:
  ThreadAccess() = default;
  explicit ThreadAccess(std::shared_ptr<const detail::OwnerRecord> record) : record_(std::move(record)) {}
  ThreadAccess(ThreadAccess&& other) noexcept = default;
  ThreadAccess& operator=(ThreadAccess&& other) noexcept;
  ThreadAccess(const ThreadAccess&) = delete;
  ThreadAccess& operator=(const ThreadAccess&) = delete;
  ~ThreadAccess() { release(); }

  bool empty() const { return record_ == nullptr; }

 private:
  void release();
  std::shared_ptr<const detail::OwnerRecord> record_;
};

class OwnerThread {
 public:
  OwnerThread(std::string resource, bool unguarded);
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  // Enters the record for `operation`; fails at once when another thread is inside.
  Result<ThreadAccess> enter(const char* operation) const;

  const std::string& resource() const;
  const ThreadIdentity& creator() const;
  bool unguarded() const;
  std::uint64_t handoffs() const;
  std::uint32_t depth() const;
  // Id of the thread inside the record, 0 when free.
  std::uint64_t owner_id() const;

  // The in-use text for `operation` naming the holder and the calling thread, when another
  // thread holds the record; used by releases from foreign threads.
  std::optional<std::string> foreign_holder_text(const char* operation) const;

 private:
  std::shared_ptr<detail::OwnerRecord> record_;
};

}  // namespace vantro::ort
