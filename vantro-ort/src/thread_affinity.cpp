/*
 * Enforces single-thread ownership of a resource. OwnerThread keeps the holder's thread id in an
 * atomic (0 means free), a depth for reentrant entry, and the last user so it can count handoffs.
 * enter() claims or re-enters the record and returns a ThreadAccess guard whose release calls
 * leave(); a different thread gets a thread-affinity error instead. A process-wide map from id to
 * identity, filled once per thread, lets messages name a holder known only by its id.
 */
#include "vantro/ort/thread_affinity.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "vantro/base/diagnostics.hpp"

namespace vantro::ort {
namespace {

constexpr std::string_view kTarget = "vantro_ort::thread_affinity";

// Identities of threads by id, so that messages can name a holder seen only by its id.
std::mutex g_identities_mutex;
std::unordered_map<std::uint64_t, ThreadIdentity>& identities() {
  // Allocated once and never freed, so it stays valid for threads that reach it during process
  // exit.
  static auto* map = new std::unordered_map<std::uint64_t, ThreadIdentity>();
  return *map;
}

std::uint64_t register_current() {
  const auto& me = current_thread_identity();
  // The per-thread flag means each thread takes the lock and registers itself only once.
  thread_local bool registered = false;
  if (!registered) {
    std::lock_guard lock(g_identities_mutex);
    identities().emplace(me.id, me);
    registered = true;
  }
  return me.id;
}

ThreadIdentity identity_of(std::uint64_t id) {
  std::lock_guard lock(g_identities_mutex);
  auto it = identities().find(id);
  if (it != identities().end()) return it->second;
  return ThreadIdentity{std::nullopt, id};
}

}  // namespace

ThreadAccess& ThreadAccess::operator=(ThreadAccess&& other) noexcept {
  // The self check keeps a self-move from releasing the guard's own hold.
  if (this != &other) {
    release();
    record_ = other.record_;
    other.record_ = nullptr;
  }
  return *this;
}

void ThreadAccess::release() {
  if (record_) {
    record_->leave();
    record_ = nullptr;
  }
}

OwnerThread::OwnerThread(std::string resource, bool unguarded)
    : resource_(std::move(resource)), creator_(current_thread_identity()), unguarded_(unguarded) {
  register_current();
}

Result<ThreadAccess> OwnerThread::enter(const char* operation) const {
  if (unguarded_) return ThreadAccess();
  const auto me = register_current();
  std::uint64_t expected = 0;
  // Claims a free record by swapping 0 for this thread's id; if that fails, expected receives the
  // current holder.
  if (owner_.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) {
    depth_.store(1);
    const auto previous = last_user_.exchange(me);
    // A handoff counts only when a different thread used the record last; the very first claim
    // sees 0 and counts none.
    if (previous != 0 && previous != me) handoffs_.fetch_add(1);
    return ThreadAccess(this);
  }
  if (expected == me) {
    depth_.fetch_add(1);
    return ThreadAccess(this);
  }
  return fail(OrtError::thread_affinity(
      ThreadAffinityError{resource_, operation, identity_of(expected), current_thread_identity(), creator_}));
}

std::optional<std::string> OwnerThread::foreign_holder_text(const char* operation) const {
  const auto me = register_current();
  const auto holder = owner_.load(std::memory_order_acquire);
  if (holder == 0 || holder == me) return std::nullopt;
  return ThreadAffinityError{resource_, operation, identity_of(holder), current_thread_identity(), creator_}.display();
}

void OwnerThread::leave() const {
  const auto me = register_current();
  const auto holder = owner_.load(std::memory_order_acquire);
  if (holder == me) {
    // fetch_sub returns the old depth, so only the outermost guard's exit frees the record.
    if (depth_.fetch_sub(1) == 1) owner_.store(0, std::memory_order_release);
  } else if (holder != 0) {
    diag::error(kTarget, ThreadAffinityError{resource_, "release", identity_of(holder), current_thread_identity(),
                                             creator_}
                             .display());
  } else {
    diag::error(kTarget, fmt::format("{} was released twice: thread {} dropped a ThreadAccess for a resource that is "
                                     "not held. Fix: do not reconstruct or duplicate access guards; take one from "
                                     "OwnerThread::enter and let it drop.",
                                     resource_, current_thread_identity().display()));
  }
}

}  // namespace vantro::ort
