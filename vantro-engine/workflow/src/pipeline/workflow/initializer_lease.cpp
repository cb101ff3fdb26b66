/*
 * Holds a reservation of weight-category memory in the governor's plan while workflow initializers
 * are built. admit reserves the bytes above weight_bytes_. settle checks the live size against the
 * admitted total, releases the surplus and marks the lease settled. If the lease is destroyed
 * before settling successfully, it releases all it still holds. The plan and its mutex are shared
 * with the governor, so each plan call here runs under that lock.
 */
#include "pipeline/workflow/initializer_lease.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/governor/memory_plan.hpp"

namespace vantro::engine::workflow {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reports a sum that would pass the uint64 maximum.
EngineError size_overflow() { return EngineError::static_message("workflow initializer reservation size overflow"); }

}  // namespace

InitializerLease::InitializerLease(const governor::ResourceGovernor& governor, std::uint64_t weight_bytes)
    : plan_(governor.plan), mutex_(governor.plan_mutex), weight_bytes_(weight_bytes) {}

InitializerLease::~InitializerLease() {
  // A settled lease has already returned its surplus and keeps the rest; an unsettled lease
  // releases all it holds, and one holding nothing needs no lock.
  if (settled_ || held_ == 0) return;
  std::lock_guard lock(*mutex_);
  plan_->release(core::kWeightsCategory, held_);
}

std::expected<std::optional<std::string>, EngineError> InitializerLease::admit(std::uint64_t bytes) {
  // Checks that weight_bytes_ + bytes fits in uint64 before the sum is formed.
  if (bytes > kMax - weight_bytes_) return std::unexpected(size_overflow());
  admitted_total_ = weight_bytes_ + bytes;
  if (admitted_total_ < weight_bytes_) {
    return std::unexpected(EngineError::static_message("workflow initializer reservation accounting underflow"));
  }
  // Only the part above weight_bytes_ is reserved here, which equals the requested bytes.
  const auto additional = admitted_total_ - weight_bytes_;
  std::lock_guard lock(*mutex_);
  auto leased = plan_->reserve(core::kWeightsCategory, additional);
  // A refused reservation is not an EngineError: the plan's message comes back as the value so the
  // caller can decide, and nothing is held.
  if (!leased) return std::optional<std::string>(leased.error().display());
  admitted_ = true;
  // held_ tracks the amount the plan reports as leased; this is what the destructor would release.
  held_ = *leased;
  return std::nullopt;
}

std::expected<void, EngineError> InitializerLease::settle(std::uint64_t live_bytes) {
  // The same overflow guard as in admit, for the live size.
  if (live_bytes > kMax - weight_bytes_) return std::unexpected(size_overflow());
  const auto live_total = weight_bytes_ + live_bytes;
  std::uint64_t surplus = 0;
  // Without a successful admit the surplus stays 0, so nothing is released, but the lease is still
  // marked settled.
  if (admitted_) {
    // Live residency above the admitted total fails before anything is released.
    if (live_total > admitted_total_) {
      return std::unexpected(
          EngineError::static_message("live workflow initializer residency exceeded its admitted maximum"));
    }
    // For example, weight 100 and admitted bytes 50 give a total of 150; live bytes 30 give 130,
    // so 20 bytes are released and 30 stay held.
    surplus = admitted_total_ - live_total;
  }
  std::lock_guard lock(*mutex_);
  const auto released = plan_->release(core::kWeightsCategory, surplus);
  // The min keeps held_ from wrapping below 0 if the plan releases more than this lease recorded.
  held_ -= std::min(held_, released);
  // On a mismatch held_ is already adjusted, but settled_ stays false, so the destructor releases
  // what remains.
  if (released != surplus) {
    return std::unexpected(EngineError::message(fmt::format(
        "workflow initializer reservation release mismatch: requested {} bytes, released {}", surplus, released)));
  }
  settled_ = true;
  return {};
}

}  // namespace vantro::engine::workflow
