/*
 * Helpers for island runtime records: which island inputs stay fixed across passes, and where an
 * island's graph capture ids start.
 */
#include "pipeline/islands/island_runtime.hpp"

#include <limits>

namespace vantro::engine::islands {

IslandRuntime::~IslandRuntime() = default;
IslandList::~IslandList() = default;

std::unordered_set<std::string> collect_pass_invariant_inputs(const std::map<std::string, std::string>& inputs) {
  std::unordered_set<std::string> out;
  for (const auto& [input, value] : inputs) {
    // Selection goes by the prefix of the workflow value, but the island input name (the map key)
    // is what is collected.
    if (value.starts_with("package.") || value.starts_with("request.") || value.starts_with("vision.")) {
      out.insert(input);
    }
  }
  return out;
}

std::int32_t first_graph_id(std::uint64_t index) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Index 3 gives 3000; any index above 2147483 (the int32 maximum divided by 1000) gives the
  // int32 maximum rather than overflowing.
  if (index >= (std::uint64_t{1} << 31) || index > kMax / 1000) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(index * 1000);
}

}  // namespace vantro::engine::islands
