/*
 * Formats the binding identities, states and errors as text, and hands out registry numbers and
 * binding ids from two process-wide counters. Each single-value identity delegates to
 * display::debug_id, and the compound identities nest their members' debug forms. The enum text
 * functions switch over every enumerator and fall back to the first one's text for any other
 * value. BindingRegistryError::display visits the variant, writing one sentence per alternative
 * and passing Budget on to BudgetError::display. BindingRegistry::create takes a registry number,
 * then a binding id, and fails with the default IdentityExhausted error once either counter is at
 * its maximum.
 */
#include "vantro/memory_ledger/binding_registry.hpp"

#include <atomic>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace vantro::memory {
namespace {
// Both counters start at 1, so the first registry and the first binding both get 1 and 0 is never
// issued. Every registry in the process draws from these same counters.
std::atomic<std::uint64_t> g_registries{1};
std::atomic<std::uint64_t> g_bindings{1};

// Returns the counter's old value and advances it by one. A failed compare_exchange_weak reloads
// cur, so the maximum check runs again on the fresh value. Example: at 5, out becomes 5 and the
// counter becomes 6.
bool take(std::atomic<std::uint64_t>& counter, std::uint64_t& out) {
  std::uint64_t cur = counter.load();
  do {
    // Refusing at the maximum keeps the increment from wrapping to zero and reissuing values. The
    // maximum itself is never handed out: max-1 is the last value given.
    if (cur == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!counter.compare_exchange_weak(cur, cur + 1));
  out = cur;
  return true;
}
}  // namespace

std::string BindingId::debug() const { return vantro::display::debug_id("BindingId", value); }
std::string BindingGeneration::debug() const { return vantro::display::debug_id("BindingGeneration", value); }
std::string AllocationGeneration::debug() const { return vantro::display::debug_id("AllocationGeneration", value); }
std::string AuthorityIdentity::debug() const { return vantro::display::debug_id("AuthorityIdentity", value); }
std::string ProviderContextIdentity::debug() const {
  return vantro::display::debug_id("ProviderContextIdentity", value);
}
std::string MechanismIdentity::debug() const { return vantro::display::debug_id("MechanismIdentity", value); }
// Both words print in decimal, so a default handle shows as "opaque(0, 0)".
std::string OpaqueHandle::debug() const { return fmt::format("opaque({}, {})", a, b); }

std::string device_key_debug(const DeviceKey& key) {
  // Doubled braces are literal braces in fmt, which yields the "DeviceKey { ... }" shape.
  return fmt::format("DeviceKey {{ tier: {}, index: {} }}", tier_debug(key.tier), key.index);
}

std::string BindingIdentity::debug() const {
  return fmt::format("BindingIdentity {{ id: {}, generation: {}, device: {}, mechanism: {}, provider_context: {}, "
                     "authority: {} }}",
                     id.debug(), generation.debug(), device_key_debug(device), mechanism.debug(),
                     provider_context.debug(), authority.debug());
}

std::string AllocationIdentity::debug() const {
  return fmt::format("AllocationIdentity {{ binding: {}, generation: {} }}", binding.debug(), generation.debug());
}

std::string_view mechanism_state_debug(MechanismState state) {
  switch (state) {
    case MechanismState::Active: return "Active";
    case MechanismState::Retired: return "Retired";
    case MechanismState::DeviceLost: return "DeviceLost";
    case MechanismState::Terminated: return "Terminated";
  }
  // Reached only for a byte outside the four enumerators, such as one made by a cast.
  return "Active";
}

std::string_view allocation_state_text(AllocationState state) {
  switch (state) {
    case AllocationState::Live: return "live";
    case AllocationState::Queued: return "queued";
    case AllocationState::PartiallyUnmapped: return "partially unmapped";
    case AllocationState::Released: return "released";
    case AllocationState::DeviceLost: return "device lost";
    case AllocationState::Quarantined: return "quarantined";
  }
  // Same fallback for an out-of-range value: the first enumerator's text.
  return "live";
}

std::string ReleaseFailure::display() const {
  using K = Kind;
  switch (kind) {
    case K::Abandoned: return "a prepared release request was abandoned";
    case K::DroppedWithoutRelease: return "an owning allocation was dropped without explicit release";
    case K::QueueRefused: {
      // Starts from "refused", and the switch below replaces it. The queue field is read only
      // inside this QueueRefused branch.
      std::string_view why = "refused";
      switch (queue) {
        case QueueRefusal::Closed: why = "closed"; break;
        case QueueRefusal::Full: why = "full"; break;
        case QueueRefusal::DeviceLost: why = "device lost"; break;
        case QueueRefusal::Refused: why = "refused"; break;
      }
      return fmt::format("the deferred release queue refused the request ({})", why);
    }
    case K::DeviceLost: return "the device or provider context was lost";
    case K::MechanismTerminated: return "the mechanism was already terminated";
    case K::PartialRelease: return "the allocator released only part of the allocation";
    case K::RefusedAfterRetire: return "the allocator refused after the record was retired";
    case K::MechanismPoisoned: return "mechanism state was poisoned";
  }
  // Fallback for an out-of-range kind byte.
  return "a prepared release request was abandoned";
}

std::string BindingRegistryError::display() const {
  using E = BindingRegistryError;
  // The generic lambda's if-constexpr chain picks a branch by alternative type. Nineteen of the
  // twenty alternatives are matched by name, so the final else is reached only by Budget. A new
  // alternative added to Value would land there and fail to compile unless it has an error member.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::IdentityExhausted>) {
          return "binding identity space is exhausted";
        } else if constexpr (std::is_same_v<T, E::ForeignIdentity>) {
          return fmt::format("the {} belongs to another binding registry", e.identity);
        } else if constexpr (std::is_same_v<T, E::DeviceMismatch>) {
          return fmt::format("cannot register {} for {}; its registered device is {}", e.subject, e.target,
                             device_key_debug(e.registered));
        } else if constexpr (std::is_same_v<T, E::ProviderContextNotRegistered>) {
          return fmt::format("provider context {} is not registered", e.context.debug());
        } else if constexpr (std::is_same_v<T, E::ProviderContextHasMechanism>) {
          return fmt::format("provider context {} still has a registered mechanism", e.context.debug());
        } else if constexpr (std::is_same_v<T, E::AuthorityNotRegistered>) {
          return fmt::format("authority {} is not registered", e.authority.debug());
        } else if constexpr (std::is_same_v<T, E::AuthorityHasMechanism>) {
          return fmt::format("authority {} still has a registered mechanism", e.authority.debug());
        } else if constexpr (std::is_same_v<T, E::MechanismNotRegistered>) {
          return fmt::format("mechanism {} is not registered", e.mechanism.debug());
        } else if constexpr (std::is_same_v<T, E::NoSelectedMechanism>) {
          return fmt::format("device {} has no selected memory mechanism", device_key_debug(e.device));
        } else if constexpr (std::is_same_v<T, E::MechanismRefuses>) {
          return fmt::format("mechanism {} is {}; {} is not permitted", e.mechanism.debug(),
                             mechanism_state_debug(e.state), e.operation);
        } else if constexpr (std::is_same_v<T, E::DeviceLost>) {
          return fmt::format("device {} was lost: {}", device_key_debug(e.device), e.reason);
        } else if constexpr (std::is_same_v<T, E::BindingMismatch>) {
          return fmt::format("binding mismatch: expected {}, but metadata belongs to {}", e.expected.debug(),
                             e.found.debug());
        } else if constexpr (std::is_same_v<T, E::StaleAllocation>) {
          return fmt::format("allocation metadata {} is stale or was already explicitly released",
                             e.allocation.debug());
        } else if constexpr (std::is_same_v<T, E::OutstandingViews>) {
          return fmt::format("allocation {} still has {} outstanding view(s); physical release is not permitted while "
                             "a borrowed view or alias may still be used",
                             e.allocation.debug(), e.views);
        } else if constexpr (std::is_same_v<T, E::ReleaseIncomplete>) {
          // Combines the lowercase allocation-state text with the failure's own sentence. Example:
          // "... left 4096 byte(s) in the quarantined state: ...".
          return fmt::format("release of allocation {} left {} byte(s) in the {} state: {}", e.allocation.debug(),
                             e.bytes, allocation_state_text(e.state), e.failure.display());
        } else if constexpr (std::is_same_v<T, E::QuarantinedAllocations>) {
          return fmt::format("mechanism {} still owns {} quarantined allocation(s); removal would lose ownership that "
                             "was deliberately retained",
                             e.mechanism.debug(), e.count);
        } else if constexpr (std::is_same_v<T, E::ViewOutOfRange>) {
          // The range prints half-open style as start..end next to the allocation size.
          return fmt::format("view range {}..{} exceeds allocation size {}", e.start, e.end, e.size);
        } else if constexpr (std::is_same_v<T, E::LockPoisoned>) {
          return fmt::format("binding registry lock was poisoned while {}", e.operation);
        } else if constexpr (std::is_same_v<T, E::ActiveOperations>) {
          return fmt::format("provider context {} still has {} active mechanism operation(s)", e.context.debug(),
                             e.count);
        } else {
          return e.error.display();
        }
      },
      value);
}

// The registry number is taken before the binding id. If the binding counter is exhausted, the
// registry number already taken is not given back. If the registry counter fails, the
// short-circuit leaves the binding counter untouched.
std::expected<BindingRegistry, BindingRegistryError> BindingRegistry::create() {
  std::uint64_t registry = 0, binding = 0;
  // A default BindingRegistryError holds IdentityExhausted, so this is the exhaustion error.
  if (!take(g_registries, registry) || !take(g_bindings, binding)) return std::unexpected(BindingRegistryError{});
  // The private constructor sets the generation to 1.
  return BindingRegistry(registry, BindingId{binding});
}

}  // namespace vantro::memory
