// The model memory plan: the engine's leases from the memory lease ledger for loaded model data,
// reserved and released by category. Generic over the authority so that the engine's memory
// authority (a device ledger and a host ledger) plugs in; callers hold the plan's mutex.
//
// Authority requirements:
//   Authority::Ledger                 with reserve(tier, bytes, kind, purpose) -> std::expected<Lease, E>
//   Authority::Tier, Authority::Kind  tier and memory-kind values, built by tier_of / kind_of below
//   authority.device_ledger(), authority.host_ledger() -> Ledger&
//   Lease::release_part(bytes) -> bytes released
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::core {

enum class PlanTier : std::uint8_t { Device, Host, Disk };
enum class PlanMemoryKind : std::uint8_t { KvCache, Weights, Activation, Workspace };

// The twelve reservation categories and the tier and memory kind each is charged as.
inline constexpr std::size_t kPlanCategories = 12;
struct PlanCategory {
  PlanTier tier;
  PlanMemoryKind kind;
};
inline constexpr std::array<PlanCategory, kPlanCategories> kPlanCategoryTable{{
    {PlanTier::Host, PlanMemoryKind::KvCache},      {PlanTier::Host, PlanMemoryKind::KvCache},
    {PlanTier::Host, PlanMemoryKind::KvCache},      {PlanTier::Device, PlanMemoryKind::Weights},
    {PlanTier::Device, PlanMemoryKind::KvCache},    {PlanTier::Device, PlanMemoryKind::Activation},
    {PlanTier::Device, PlanMemoryKind::Weights},    {PlanTier::Device, PlanMemoryKind::KvCache},
    {PlanTier::Device, PlanMemoryKind::KvCache},    {PlanTier::Host, PlanMemoryKind::Weights},
    {PlanTier::Device, PlanMemoryKind::Workspace},  {PlanTier::Device, PlanMemoryKind::Workspace},
}};

// Model weights and workflow initializers.
inline constexpr std::size_t kWeightsCategory = 6;

template <class Authority>
class ModelMemoryPlan {
 public:
  using Ledger = typename Authority::Ledger;
  using Lease = typename Ledger::Lease;
  using Error = typename Ledger::Error;

  struct Reservation {
    Lease lease;
    std::uint64_t remaining = 0;
    std::uint32_t purpose = 0;  // category + 1
    PlanMemoryKind kind;
    PlanTier tier;
    std::size_t category;
  };

  explicit ModelMemoryPlan(Authority authority)
      : authority_(std::move(authority)), kv_pool_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Reserves `bytes` in the category's tier; the reserved count, or the ledger's error unchanged.
  std::expected<std::uint64_t, Error> reserve(std::size_t category, std::uint64_t bytes) {
    if (bytes == 0) return 0;
    const auto row = kPlanCategoryTable.at(category);
    auto& ledger = row.tier == PlanTier::Host ? authority_.host_ledger() : authority_.device_ledger();
    const auto purpose = static_cast<std::uint32_t>(category + 1);
    VANTRO_TRY_ASSIGN(auto lease, ledger.reserve(row.tier, bytes, row.kind, purpose));
    reservations_.push_back(Reservation{std::move(lease), bytes, purpose, row.kind, row.tier, category});
    return bytes;
  }

  // Releases up to `bytes` from the category's reservations in order; the amount released.
  std::uint64_t release(std::size_t category, std::uint64_t bytes) {
    std::uint64_t released = 0;
    for (auto& r : reservations_) {
      if (bytes == 0) break;
      if (r.category != category) continue;
      const auto n = std::min(r.remaining, bytes);
      if (n == 0) continue;
      r.lease.release_part(n);
      r.remaining -= n;
      bytes -= n;
      released = base::saturating_add(released, n);
    }
    return released;
  }

  const std::vector<Reservation>& reservations() const { return reservations_; }
  // Bytes held by the KV page pool, read by the scheduler's admission ceiling without the plan's lock.
  const std::shared_ptr<std::atomic<std::uint64_t>>& kv_pool_bytes() const { return kv_pool_bytes_; }
  Authority& authority() { return authority_; }

 private:
  std::vector<Reservation> reservations_;
  Authority authority_;
  std::shared_ptr<std::atomic<std::uint64_t>> kv_pool_bytes_;
};

}  // namespace vantro::engine::core
