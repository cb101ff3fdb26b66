// The name map of a prepared component: a later record replaces an earlier one, and a record
// without a second name or with its flag set maps nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/input_steps.hpp"

namespace vantro::engine {
namespace {

TEST(InputSteps, NameMaps) {
  std::map<std::string, std::string> map;
  for (const auto& record : std::vector<input_steps::NameMapRecord>{
           {"a", "x", false}, {"b", std::nullopt, false}, {"c", "y", true}, {"d", "x", false}}) {
    input_steps::insert_name_map_entry(map, record);
  }
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"x", "d"}}));
}

}  // namespace
}  // namespace vantro::engine
