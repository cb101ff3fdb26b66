// The name map of a prepared component, built one record at a time.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vantro::engine::input_steps {

// Records of (first name, optional second name, flag): when the flag is clear and the second
// name present, the map gets second -> first (a later record replaces an earlier one).
struct NameMapRecord {
  std::string first;
  std::optional<std::string> second;
  bool flag = false;
};
void insert_name_map_entry(std::map<std::string, std::string>& map, const NameMapRecord& record);

}  // namespace vantro::engine::input_steps
