// The engine's process memory manager: a registry identity (binding id and generation) whose
// identity space is process-wide, and the identities, states and refusals of its bindings.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vantro/memory_ledger/ledger.hpp"

namespace vantro::memory {

// Identities: one u64 each; debug form "Name(value)".
struct BindingId { std::uint64_t value; std::string debug() const; };
struct BindingGeneration { std::uint64_t value; std::string debug() const; };
struct AllocationGeneration { std::uint64_t value; std::string debug() const; };
struct AuthorityIdentity { std::uint64_t value; std::string debug() const; };
struct ProviderContextIdentity { std::uint64_t value; std::string debug() const; };
struct MechanismIdentity { std::uint64_t value; std::string debug() const; };

// A handle of the memory mechanism; debug form "opaque(a, b)".
struct OpaqueHandle {
  // Both words default to zero.
  std::uint64_t a = 0, b = 0;
  std::string debug() const;
};

std::string device_key_debug(const DeviceKey& key);  // "DeviceKey { tier: Device, index: 0 }"

// The full identity of a binding: its id and generation plus the device, mechanism, provider
// context and authority it is tied to. BindingMismatch reports two of these side by side.
struct BindingIdentity {
  BindingId id;
  BindingGeneration generation;
  DeviceKey device;
  MechanismIdentity mechanism;
  ProviderContextIdentity provider_context;
  AuthorityIdentity authority;
  std::string debug() const;
};

// Names one allocation by its owning binding id and its own generation. StaleAllocation,
// OutstandingViews and ReleaseIncomplete all report allocations this way.
struct AllocationIdentity {
  BindingId binding;
  AllocationGeneration generation;
  std::string debug() const;
};

// mechanism_state_debug returns the enumerator's own name and falls back to "Active" for a byte
// outside these four.
enum class MechanismState : std::uint8_t { Active, Retired, DeviceLost, Terminated };
std::string_view mechanism_state_debug(MechanismState state);  // "Active", "Retired", ...

// The text is lowercase with spaces, and any value outside these six reads as "live".
enum class AllocationState : std::uint8_t { Live, Queued, PartiallyUnmapped, Released, DeviceLost, Quarantined };
std::string_view allocation_state_text(AllocationState state);  // "live", "partially unmapped", ...

// Why a physical release did not complete.
struct ReleaseFailure {
  enum class Kind : std::uint8_t {
    Abandoned,
    DroppedWithoutRelease,
    QueueRefused,
    DeviceLost,
    MechanismTerminated,
    PartialRelease,
    RefusedAfterRetire,
    MechanismPoisoned
  };
  enum class QueueRefusal : std::uint8_t { Closed, Full, DeviceLost, Refused };
  Kind kind = Kind::Abandoned;
  // Defaults to Refused. display reads it only when kind is QueueRefused.
  QueueRefusal queue = QueueRefusal::Refused;  // QueueRefused only
  std::string display() const;
};

struct BindingRegistryError {
  struct IdentityExhausted {};
  struct ForeignIdentity { std::string identity; };
  struct DeviceMismatch { std::string subject, target; DeviceKey registered; };
  struct ProviderContextNotRegistered { ProviderContextIdentity context; };
  struct ProviderContextHasMechanism { ProviderContextIdentity context; };
  struct AuthorityNotRegistered { AuthorityIdentity authority; };
  struct AuthorityHasMechanism { AuthorityIdentity authority; };
  struct MechanismNotRegistered { MechanismIdentity mechanism; };
  struct NoSelectedMechanism { DeviceKey device; };
  struct MechanismRefuses { MechanismIdentity mechanism; MechanismState state; std::string operation; };
  struct DeviceLost { DeviceKey device; std::string reason; };
  struct BindingMismatch { BindingIdentity expected, found; };
  struct StaleAllocation { AllocationIdentity allocation; };
  struct OutstandingViews { AllocationIdentity allocation; std::uint64_t views; };
  struct ReleaseIncomplete { AllocationIdentity allocation; std::uint64_t bytes; AllocationState state; ReleaseFailure failure; };
  struct QuarantinedAllocations { MechanismIdentity mechanism; std::uint64_t count; };
  struct ViewOutOfRange { std::uint64_t start, end, size; };
  struct LockPoisoned { std::string operation; };
  struct ActiveOperations { ProviderContextIdentity context; std::uint64_t count; };
  // Wraps a ledger BudgetError, and display passes straight through to its message.
  struct Budget { BudgetError error; };
  using Value = std::variant<IdentityExhausted, ForeignIdentity, DeviceMismatch, ProviderContextNotRegistered,
                             ProviderContextHasMechanism, AuthorityNotRegistered, AuthorityHasMechanism,
                             MechanismNotRegistered, NoSelectedMechanism, MechanismRefuses, DeviceLost,
                             BindingMismatch, StaleAllocation, OutstandingViews, ReleaseIncomplete,
                             QuarantinedAllocations, ViewOutOfRange, LockPoisoned, ActiveOperations, Budget>;
  // A default-constructed error is IdentityExhausted, which is the only error create produces.
  Value value = IdentityExhausted{};
  std::string display() const;
};

// Can be built only through create, since the constructor is private. The registry number and
// binding id come from process-wide counters that start at 1, so neither is ever 0.
class BindingRegistry {
 public:
  static std::expected<BindingRegistry, BindingRegistryError> create();
  std::uint64_t registry_number() const { return registry_; }
  BindingId binding_id() const { return id_; }
  BindingGeneration generation() const { return generation_; }

 private:
  // The generation always starts at 1, and no member of this class changes it afterwards.
  BindingRegistry(std::uint64_t registry, BindingId id) : registry_(registry), id_(id), generation_{1} {}
  std::uint64_t registry_;
  BindingId id_;
  BindingGeneration generation_;
};

}  // namespace vantro::memory
