#include "vantro/memory_ledger/binding_registry.hpp"

#include <atomic>
#include <limits>

#include "vantro/base/display.hpp"

namespace vantro::memory {
namespace {
std::atomic<std::uint64_t> g_registries{1};
std::atomic<std::uint64_t> g_bindings{1};

bool take(std::atomic<std::uint64_t>& counter, std::uint64_t& out) {
  std::uint64_t cur = counter.load();
  do {
    if (cur == std::numeric_limits<std::uint64_t>::max()) return false;
  } while (!counter.compare_exchange_weak(cur, cur + 1));
  out = cur;
  return true;
}
}  // namespace

std::string BindingId::debug() const { return vantro::display::debug_id("BindingId", value); }
std::string BindingGeneration::debug() const { return vantro::display::debug_id("BindingGeneration", value); }

std::expected<BindingRegistry, BindingRegistryError> BindingRegistry::create() {
  std::uint64_t registry = 0, binding = 0;
  if (!take(g_registries, registry) || !take(g_bindings, binding)) return std::unexpected(BindingRegistryError{});
  return BindingRegistry(registry, BindingId{binding});
}

}  // namespace vantro::memory
