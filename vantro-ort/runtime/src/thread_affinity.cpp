/*
 * Enforces that a shared resource is used by one thread at a time. An OwnerThread and every
 * ThreadAccess it hands out share one record whose atomic owner field holds the holding thread's
 * id, or 0 when free. enter claims a free record by compare-and-swap, deepens the hold when the
 * holder re-enters, and otherwise returns a ThreadAffinityError. leave undoes one level when a
 * ThreadAccess is released or reassigned. Each thread records its identity in a process-wide map
 * on first use, so messages can name a holder known only by its id; a bad release is reported
 * through diagnostics instead of failing.
 */
#include "vantro/ort/thread_affinity.hpp"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "vantro/base/diagnostics.hpp"

namespace vantro::ort {
namespace {

// Diagnostics target for the reports that leave emits.
constexpr std::string_view kTarget = "vantro_ort::thread_affinity";

// Identities of threads by id, so that messages can name a holder seen only by its id.
std::mutex g_identities_mutex;
// The map is allocated once and never deleted, so it stays usable from destructors that run during
// static teardown; every access goes through g_identities_mutex.
std::unordered_map<std::uint64_t, ThreadIdentity>& identities() {
  static auto* map = new std::unordered_map<std::uint64_t, ThreadIdentity>();
  return *map;
}

// Returns the caller's id and adds its identity to the map only on that thread's first call; the
// thread_local flag spares later calls the lock, and emplace keeps any entry already stored under
// the same id.
std::uint64_t register_current() {
  const auto& me = current_thread_identity();
  thread_local bool registered = false;
  if (!registered) {
    std::lock_guard lock(g_identities_mutex);
    identities().emplace(me.id, me);
    registered = true;
  }
  return me.id;
}

// A thread that never registered is described by an identity with no name and just the id.
ThreadIdentity identity_of(std::uint64_t id) {
  std::lock_guard lock(g_identities_mutex);
  auto it = identities().find(id);
  if (it != identities().end()) return it->second;
  return ThreadIdentity{std::nullopt, id};
}

}  // namespace

namespace detail {
// Shared by an OwnerThread and its guards: owner is 0 when free, depth counts nested holds by the
// owner, and last_user with handoffs counts changes of holding thread across separate holds.
struct OwnerRecord {
  std::string resource;
  ThreadIdentity creator;
  bool unguarded = false;
  mutable std::atomic<std::uint64_t> owner{0};
  mutable std::atomic<std::uint64_t> last_user{0};
  mutable std::atomic<std::uint64_t> handoffs{0};
  mutable std::atomic<std::uint32_t> depth{0};

  void leave() const {
    const auto me = register_current();
    const auto holder = owner.load(std::memory_order_acquire);
    if (holder == me) {
      // Only the holder's last leave frees the record: two nested enters give depth 2, the first
      // leave drops it to 1 and keeps owner, the second drops it to 0 and stores 0.
      if (depth.fetch_sub(1) == 1) owner.store(0, std::memory_order_release);
    } else if (holder != 0) {
      // Another thread holds the record, so the hold is left untouched and only reported.
      diag::error(kTarget, ThreadAffinityError{resource, "release", identity_of(holder), current_thread_identity(),
                                               creator}
                               .display());
    } else {
      // owner 0 means nothing is held, so this leave has no matching enter.
      diag::error(kTarget, fmt::format("{} was released twice: thread {} dropped a ThreadAccess for a resource that is "
                                       "not held. Fix: do not reconstruct or duplicate access guards; take one from "
                                       "OwnerThread::enter and let it drop.",
                                       resource, current_thread_identity().display()));
    }
  }
};
}  // namespace detail

// Releases this guard's own hold before taking the other's record, so reassigning a guard never
// leaves a depth level behind; the moved-from shared_ptr ends empty, so the other guard's release
// does nothing.
ThreadAccess& ThreadAccess::operator=(ThreadAccess&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::move(other.record_);
  }
  return *this;
}

// Resetting record_ after leave makes a repeated release a no-op.
void ThreadAccess::release() {
  if (record_) {
    record_->leave();
    record_.reset();
  }
}

// Registers the creating thread so later errors can name it as creator.
OwnerThread::OwnerThread(std::string resource, bool unguarded) : record_(std::make_shared<detail::OwnerRecord>()) {
  record_->resource = std::move(resource);
  record_->creator = current_thread_identity();
  record_->unguarded = unguarded;
  register_current();
}

const std::string& OwnerThread::resource() const { return record_->resource; }
const ThreadIdentity& OwnerThread::creator() const { return record_->creator; }
bool OwnerThread::unguarded() const { return record_->unguarded; }
std::uint64_t OwnerThread::handoffs() const { return record_->handoffs.load(); }
std::uint32_t OwnerThread::depth() const { return record_->depth.load(); }
std::uint64_t OwnerThread::owner_id() const { return record_->owner.load(std::memory_order_acquire); }

// Unguarded records hand out an empty guard that never touches owner or depth, so its release does
// nothing.
Result<ThreadAccess> OwnerThread::enter(const char* operation) const {
  auto& r = *record_;
  if (r.unguarded) return ThreadAccess();
  const auto me = register_current();
  std::uint64_t expected = 0;
  // A free record starts a fresh hold at depth 1; on failure the exchange writes the current owner
  // into expected, which the branches below read. A handoff is counted only when a different
  // thread held the record last, so the first holder and repeated holds by one thread add none.
  if (r.owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) {
    r.depth.store(1);
    const auto previous = r.last_user.exchange(me);
    if (previous != 0 && previous != me) r.handoffs.fetch_add(1);
    return ThreadAccess(record_);
  }
  // Re-entry by the current holder deepens the hold instead of failing.
  if (expected == me) {
    r.depth.fetch_add(1);
    return ThreadAccess(record_);
  }
  // Held by another thread: the error names that holder, this thread, the operation and the
  // creator.
  return fail(OrtError::thread_affinity(
      ThreadAffinityError{r.resource, operation, identity_of(expected), current_thread_identity(), r.creator}));
}

// Checks without claiming: returns error text only when a thread other than the caller holds the
// record, and nullopt when it is free or held by the caller.
std::optional<std::string> OwnerThread::foreign_holder_text(const char* operation) const {
  const auto me = register_current();
  const auto holder = record_->owner.load(std::memory_order_acquire);
  if (holder == 0 || holder == me) return std::nullopt;
  return ThreadAffinityError{record_->resource, operation, identity_of(holder), current_thread_identity(),
                             record_->creator}
      .display();
}

}  // namespace vantro::ort
