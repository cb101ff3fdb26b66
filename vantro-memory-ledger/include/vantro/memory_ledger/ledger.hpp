// Memory lease ledger: per-tier byte accounting where every charged byte is held by a Lease that
// gives it back when dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace vantro::memory {

enum class MemoryTier : std::uint8_t { Device = 0, Host = 1, Disk = 2 };
inline constexpr std::size_t kTierCount = 3;

std::string_view tier_debug(MemoryTier tier);  // "Device", "Host", "Disk"
std::string_view tier_text(MemoryTier tier);   // "device", "host", "disk"

// The role of a lease.
struct MemoryKind {
  enum class Tag : std::uint8_t { KvCache, Workspace, Weights, Activation };
  Tag tag = Tag::KvCache;
  bool step_scoped = false;  // meaningful for Workspace only

  static MemoryKind kv_cache() { return {Tag::KvCache, false}; }
  static MemoryKind workspace(bool step_scoped) { return {Tag::Workspace, step_scoped}; }
  static MemoryKind weights() { return {Tag::Weights, false}; }
  static MemoryKind activation() { return {Tag::Activation, false}; }

  friend bool operator==(const MemoryKind& a, const MemoryKind& b) {
    return a.tag == b.tag && (a.tag != Tag::Workspace || a.step_scoped == b.step_scoped);
  }
  std::string debug() const;  // "KvCache", "Workspace { step_scoped: true }", …
};

struct DeviceKey {
  MemoryTier tier = MemoryTier::Device;
  std::uint32_t index = 0;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

struct MemoryAuthorityId {
  DeviceKey device;
  std::uint64_t serial = 0;
  friend bool operator==(const MemoryAuthorityId&, const MemoryAuthorityId&) = default;
};

// The budget error shared by every ledger and authority.
struct BudgetError {
  struct TierExhausted {
    std::string tier;
    std::uint64_t requested, used, limit, available;
    MemoryKind role;
  };
  struct InvalidRequest {
    std::string tier;
    std::uint64_t requested;
    std::string reason;
  };
  struct AllocationFailed {
    std::string tier;
    std::uint64_t requested;
    std::string reason;
  };
  struct CapacityUnavailable {
    std::string tier;
    std::uint64_t requested, available;
    MemoryKind role;
    std::string detail;
    std::shared_ptr<const BudgetError> source;  // optional inner error
  };
  std::variant<TierExhausted, InvalidRequest, AllocationFailed, CapacityUnavailable> value;

  std::string display() const;
};

// What a lease charges.
class LeaseAccounting {
 public:
  virtual ~LeaseAccounting() = default;
  virtual std::string debug() const = 0;
  virtual MemoryAuthorityId authority_id() const = 0;
  virtual std::expected<void, BudgetError> reserve(MemoryTier tier, std::uint64_t bytes, MemoryKind role) = 0;
  virtual void release(MemoryTier tier, std::uint64_t bytes) = 0;
};

// An owned charge; dropping it releases its remaining bytes.
class Lease {
 public:
  Lease(std::shared_ptr<LeaseAccounting> accounting, std::uint64_t bytes, std::uint64_t owner, MemoryKind role,
        MemoryTier tier)
      : accounting_(std::move(accounting)), bytes_(bytes), owner_(owner), role_(role), tier_(tier) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t owner() const { return owner_; }
  MemoryKind role() const { return role_; }
  MemoryTier tier() const { return tier_; }
  const std::shared_ptr<LeaseAccounting>& accounting() const { return accounting_; }

  // A new lease on the same accounting, owner, role and tier.
  std::expected<Lease, BudgetError> sibling(std::uint64_t bytes) const;
  // Moves the sibling's bytes into `owner`; the sibling is consumed either way.
  static std::expected<void, BudgetError> absorb(Lease& owner, Lease&& sibling);
  // Releases up to `bytes`; returns what was released.
  std::uint64_t release_part(std::uint64_t bytes);

 private:
  void release_all();

  std::shared_ptr<LeaseAccounting> accounting_;
  std::uint64_t bytes_;
  std::uint64_t owner_;
  MemoryKind role_;
  MemoryTier tier_;
};

class LeaseLedger final : public LeaseAccounting, public std::enable_shared_from_this<LeaseLedger> {
 public:
  struct Limits {
    std::uint64_t device = 0, host = 0, disk = 0;
  };
  static std::shared_ptr<LeaseLedger> create(Limits limits);
  static std::shared_ptr<LeaseLedger> for_device(DeviceKey device, Limits limits);

  std::expected<Lease, BudgetError> reserve(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                            std::uint64_t owner);
  // Like reserve without the limit check: only counter overflow fails.
  std::expected<Lease, BudgetError> charge(MemoryTier tier, std::uint64_t bytes, MemoryKind role,
                                           std::uint64_t owner);
  std::uint64_t available(MemoryTier tier) const;
  std::uint64_t overcommit(MemoryTier tier) const;
  std::uint64_t used(MemoryTier tier) const;
  std::uint64_t limit(MemoryTier tier) const;
  std::uint64_t mapped_growth_reserved(MemoryTier tier) const;
  std::uint64_t mapped_allowance_reserved(MemoryTier tier) const;

  // LeaseAccounting
  std::string debug() const override;
  MemoryAuthorityId authority_id() const override { return id_; }
  std::expected<void, BudgetError> reserve(MemoryTier tier, std::uint64_t bytes, MemoryKind role) override;
  void release(MemoryTier tier, std::uint64_t bytes) override;

  explicit LeaseLedger(MemoryAuthorityId id, Limits limits);

  // Counters of mapped allowances and pending mapped growth, changed under the tier's claim gate.
  std::expected<void, BudgetError> add_mapped_allowance(MemoryTier tier, std::uint64_t bytes, const MemoryKind& role);
  // Takes up to `bytes` of the tier's unpromised allowance; returns what was taken.
  std::uint64_t take_mapped_allowance(MemoryTier tier, std::uint64_t bytes);
  void release_mapped_allowance(MemoryTier tier, std::uint64_t bytes);
  std::expected<void, BudgetError> add_mapped_growth(MemoryTier tier, std::uint64_t bytes);
  void release_mapped_growth(MemoryTier tier, std::uint64_t bytes);

 private:
  std::expected<void, BudgetError> add_used(MemoryTier tier, std::uint64_t bytes, const MemoryKind& role,
                                            bool check_limit);

  MemoryAuthorityId id_;
  std::array<std::uint64_t, kTierCount> limits_;
  std::array<std::atomic<std::uint64_t>, kTierCount> used_{};
  std::array<std::atomic<std::uint64_t>, kTierCount> mapped_allowance_reserved_{};
  std::array<std::atomic<std::uint64_t>, kTierCount> mapped_growth_reserved_{};
  std::array<std::mutex, kTierCount> claim_gates_;
};

}  // namespace vantro::memory
