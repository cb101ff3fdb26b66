/*
 * Drops stable bindings when an island or island list is destroyed, marks island inputs as
 * pass-invariant by the prefix of their workflow value name, and gives each island a starting CUDA
 * graph id of its index times 1000.
 */
#include "pipeline/islands/island_runtime.hpp"

#include <limits>

#include "pipeline/islands/island_execution.hpp"

namespace vantro::engine::islands {

IslandRuntime::~IslandRuntime() { clear_stable_bindings(*this); }

IslandList::~IslandList() {
  for (auto& island : items) {
    if (island) clear_stable_bindings(*island);
  }
}

std::unordered_set<std::string> collect_pass_invariant_inputs(const std::map<std::string, std::string>& inputs) {
  std::unordered_set<std::string> invariant;
  for (const auto& [input, value] : inputs) {
    if (value.starts_with("package.") || value.starts_with("request.") || value.starts_with("vision.")) {
      invariant.insert(input);
    }
  }
  return invariant;
}

std::int32_t first_graph_id(std::uint64_t index) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Example: index 3 starts at 3000. An index whose id would exceed i32 gets the i32 maximum,
  // which take_graph_id refuses.
  if (index >= (std::uint64_t{1} << 31) || index * 1000 > kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(index * 1000);
}

}  // namespace vantro::engine::islands
