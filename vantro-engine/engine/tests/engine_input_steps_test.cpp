// The present-to-past name map a decoder participant is built with: each declared (past, present)
// pair maps the present output to its past input, and a later pair naming the same present output
// replaces an earlier one.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core_fakes.hpp"

namespace vantro::engine {
namespace {

TEST(InputSteps, NameMaps) {
  const core::test::FakeGraph graph(core::test::FakeGraphOptions{.kv_value = true});
  auto ports = graph.ports();
  ports.kv_pairs.emplace_back("past_value", "present_key");
  const auto participant = core::test::ok(core::build_decoder_participant(
      graph, core::DecodePath{core::DecodePath::Generic{}}, ports, std::nullopt, 1 << 20, nullptr));
  EXPECT_EQ(participant.present_to_past,
            (std::map<std::string, std::string>{{"present_key", "past_value"}, {"present_value", "past_value"}}));
}

}  // namespace
}  // namespace vantro::engine
