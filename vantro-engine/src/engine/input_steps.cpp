/*
 * Implements the two non-template steps: the zero-initialisation shape of a state input, and one
 * name-map insertion.
 */
#include "input_steps.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vantro::engine::input_steps {

std::expected<std::vector<std::int64_t>, EngineError> zero_init_state_shape(const std::string& state_input,
                                                                            std::span<const std::int64_t> declared) {
  std::vector<std::int64_t> out;
  out.reserve(declared.size());
  // Example: declared [-1, 8, 64] gives [1, 8, 64]. Declared [1, -1, 64] fails at axis 1, and the
  // message shows the shape as "1, -1, 64".
  for (std::size_t axis = 0; axis < declared.size(); ++axis) {
    const std::int64_t extent = declared[axis];
    if (extent > 0) {
      out.push_back(extent);
    } else if (axis == 0) {
      out.push_back(1);
    } else {
      return std::unexpected(EngineError::message(fmt::format(
          "state input '{}' has dynamic or invalid non-batch dimension {} in shape [{}]; zero initialization requires "
          "every non-batch fixed-state dimension to be concrete and positive",
          state_input, extent, fmt::join(declared, ", "))));
    }
  }
  return out;
}

void insert_name_map_entry(std::map<std::string, std::string>& map, const NameMapRecord& record) {
  // A record with the flag set or no second name is skipped, so it never removes or changes an
  // existing entry.
  if (record.flag || !record.second) return;
  map.insert_or_assign(*record.second, record.first);
}

}  // namespace vantro::engine::input_steps
