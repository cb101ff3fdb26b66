/*
 * Adds one record's second -> first entry to the name map, skipping flagged records or those
 * without a second name.
 */
#include "input_steps.hpp"

namespace vantro::engine::input_steps {

void insert_name_map_entry(std::map<std::string, std::string>& map, const NameMapRecord& record) {
  if (record.flag || !record.second) return;
  map.insert_or_assign(*record.second, record.first);
}

}  // namespace vantro::engine::input_steps
