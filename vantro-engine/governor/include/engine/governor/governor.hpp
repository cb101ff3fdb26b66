// The engine resource governor: configured memory limits turned into the scheduler's budgets, a
// device and a host lease ledger with their mapped-growth authorities, the process memory manager
// and the model memory plan of fixed reservations.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/governor/memory_plan.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/memory_ledger/binding_registry.hpp"
#include "vantro/memory_ledger/ledger.hpp"
#include "vantro/memory_ledger/mapped_growth.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace vantro::engine::governor {

// A tier's capacity measured once: both figures, or none ("not measured").
class FixedCapacity final : public scheduler::CapacityProvider {
 public:
  FixedCapacity(std::uint64_t total, std::uint64_t free) : total_(total), free_(free) {}
  std::optional<std::uint64_t> total_bytes() const override { return total_; }
  std::optional<std::uint64_t> free_bytes() const override { return free_; }

 private:
  std::uint64_t total_, free_;
};

class UnknownCapacity final : public scheduler::CapacityProvider {
 public:
  std::optional<std::uint64_t> total_bytes() const override { return std::nullopt; }
  std::optional<std::uint64_t> free_bytes() const override { return std::nullopt; }
};

std::shared_ptr<scheduler::CapacityProvider> capacity_provider(
    std::optional<std::pair<std::uint64_t, std::uint64_t>> measurement);

// The device a governor works for.
struct MemoryDevice {
  struct Host {};
  struct Cuda { std::uint32_t ordinal; };
  struct Accelerator { std::string backend; std::uint32_t index; };
  std::variant<Host, Cuda, Accelerator> value;
  memory::DeviceKey key() const;
  static MemoryDevice standalone() { return {Accelerator{"standalone", 0}}; }
};

// The engine's memory authority: a device ledger and a host ledger, each with its growth authority.
struct LedgerPair {
  std::shared_ptr<memory::LeaseLedger> ledger;
  std::shared_ptr<memory::MappedGrowthAuthority> growth;
};

struct EngineMemory {
  MemoryDevice identity;
  LedgerPair device;
  LedgerPair host;
};

// The model memory plan's view of the engine's two ledgers.
class PlanLedger {
 public:
  using Lease = memory::Lease;
  using Error = memory::BudgetError;
  explicit PlanLedger(std::shared_ptr<memory::LeaseLedger> ledger) : ledger_(std::move(ledger)) {}
  std::expected<Lease, Error> reserve(core::PlanTier tier, std::uint64_t bytes, core::PlanMemoryKind kind,
                                      std::uint32_t purpose);

 private:
  std::shared_ptr<memory::LeaseLedger> ledger_;
};

class PlanAuthority {
 public:
  using Ledger = PlanLedger;
  explicit PlanAuthority(const EngineMemory& memory) : device_(memory.device.ledger), host_(memory.host.ledger) {}
  Ledger& device_ledger() { return device_; }
  Ledger& host_ledger() { return host_; }

 private:
  Ledger device_, host_;
};

using ModelMemoryPlan = core::ModelMemoryPlan<PlanAuthority>;

// A shared process memory manager (the binding registry) and the device authority of a process.
class SharedMemoryAuthority {
 public:
  virtual ~SharedMemoryAuthority() = default;
  virtual std::shared_ptr<memory::BindingRegistry> memory_manager() = 0;
  // The device ledger and growth authority for `device`, sized at `ceiling` bytes; or a failure text.
  virtual std::expected<LedgerPair, std::string> acquire_device_authority(const MemoryDevice& device,
                                                                         std::uint64_t ceiling) = 0;
};

struct ConfiguredMemory {
  scheduler::ConfiguredLimits limits{scheduler::ResourceLimit::fraction(0.9f),
                                     scheduler::ResourceLimit::fraction(0.25f), std::nullopt};
  bool flag = false;  // kept unchanged for readers elsewhere
};

struct ResourceGovernor {
  std::unique_ptr<scheduler::SchedulerBudgets> budgets;
  EngineMemory memory;
  std::shared_ptr<memory::BindingRegistry> memory_manager;
  std::shared_ptr<std::mutex> plan_mutex;
  std::shared_ptr<ModelMemoryPlan> plan;
  bool flag = false;
};

// One entry per layer: (num_kv_heads, head_dim).
using KvGeometry = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::expected<scheduler::KvPageAccounting, EngineError> kv_page_governor_accounting(
    const std::optional<KvGeometry>& geometry, std::uint64_t page_size, bool kv_quantization);

// The machine's physical memory (capped by a cgroup v2 memory.max), none when unreadable.
std::optional<std::uint64_t> physical_memory_bytes();
std::optional<std::pair<std::uint64_t, std::uint64_t>> available_disk_bytes(const std::filesystem::path& path);
scheduler::CapacityProviders new_host_capacity_provider(const scheduler::ConfiguredLimits& limits);
double vmm_mapped_fraction();

std::expected<ResourceGovernor, scheduler::GovernorError> build_resource_governor(
    const ConfiguredMemory& configured, scheduler::CapacityProviders providers,
    const scheduler::KvPageAccounting& accounting, std::uint64_t model_weights_bytes,
    std::uint64_t production_weight_bytes, std::shared_ptr<SharedMemoryAuthority> shared,
    std::optional<MemoryDevice> device);

std::expected<ResourceGovernor, EngineError> resolve_decoder_fixed_state_budget(
    const ConfiguredMemory& configured, std::uint64_t page_size, bool kv_quantization,
    const std::optional<KvGeometry>& geometry, std::uint64_t model_weights_bytes,
    std::uint64_t production_weight_bytes, std::shared_ptr<SharedMemoryAuthority> shared,
    std::optional<MemoryDevice> device);

std::expected<std::optional<std::uint64_t>, EngineError> resolve_vram_budget(const scheduler::ResourceLimit& vram);
std::expected<std::optional<std::uint64_t>, EngineError> resolve_host_ram_budget(
    const scheduler::ConfiguredLimits& limits);

// The admission ceiling of the scheduler: the device ledger's free bytes plus the KV pool's bytes.
class LedgerAdmissionCeiling final : public scheduler::AdmissionCeiling {
 public:
  LedgerAdmissionCeiling(EngineMemory memory, std::shared_ptr<std::atomic<std::uint64_t>> kv_pool_bytes)
      : memory_(std::move(memory)), kv_pool_bytes_(std::move(kv_pool_bytes)) {}
  std::string debug() const override;
  std::uint64_t ceiling() const override;

 private:
  EngineMemory memory_;
  std::shared_ptr<std::atomic<std::uint64_t>> kv_pool_bytes_;
};

scheduler::KvBudgetView share_model_memory_plan(const ResourceGovernor& governor);
scheduler::BudgetSnapshot governor_budget_snapshot(const ResourceGovernor& governor);

}  // namespace vantro::engine::governor
