/*
 * Tests for profiling: samples summed in a table keyed by name text, and spans that record only
 * while a switch source turns them on. Each test installs both_on and clears the source with
 * nullptr at its end, so the tests do not leave it installed for one another.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantro/base/profile.hpp"

using namespace vantro::base;

namespace {

// The switches used while a test wants samples and spans kept: a set flag and a trace file name.
ProfileSwitches both_on() { return {true, std::string("trace.json")}; }

// Samples add up by name text, whatever string holds it: a literal and copies of it share one
// entry, and a buffer written over with another name counts under that name.
TEST(ProfileSpans, SamplesAddUpByNameText) {
  set_profile_switch_source(&both_on);
  const auto count = [](const char* name) {
    const auto table = profile_table_snapshot();
    const auto it = table.find(name);
    return it == table.end() ? std::uint64_t{0} : it->second.count;
  };
  record_profile_sample("base.by_text.a", 1);
  std::string copy = "base.by_text.a";
  record_profile_sample(copy.c_str(), 1);
  char buffer[] = "base.by_text.a";
  record_profile_sample(buffer, 1);
  record_profile_sample("base.by_text.a", 1);
  EXPECT_EQ(count("base.by_text.a"), 4u);
  // Index 13 is the final 'a' of "base.by_text.a", so the buffer now reads "base.by_text.b".
  buffer[13] = 'b';
  record_profile_sample(buffer, 1);
  record_profile_sample(buffer, 1);
  EXPECT_EQ(count("base.by_text.b"), 2u);
  // The earlier entry is unchanged, so the table held its own copy of the name, not the buffer's
  // pointer.
  EXPECT_EQ(count("base.by_text.a"), 4u);
  set_profile_switch_source(nullptr);
}

TEST(ProfileSpans, SwitchSourceDecidesWhatSpansLeave) {
  set_profile_switch_source(nullptr);
  ProfileSpan::start("base.off").finish();
  record_profile_sample("base.off", 5);
  EXPECT_FALSE(profile_table_snapshot().contains("base.off"));
  EXPECT_FALSE(current_trace_target());

  set_profile_switch_source(&both_on);
  // Trace spans pile up across tests, so the check below counts from this baseline.
  const auto before = trace_span_count();
  record_profile_sample("base.sample", 3'000'000);
  record_profile_sample("base.sample", 5'000'000);
  const auto entry = profile_table_snapshot().at("base.sample");
  // 3,000,000 + 5,000,000 ns gives total_ns 8,000,000 over 2 samples.
  EXPECT_EQ(static_cast<std::uint64_t>(entry.total_ns), 8'000'000u);
  EXPECT_EQ(entry.count, 2u);

  auto span = ProfileSpan::start("base.traced");
  // The line of the start call above, which the span records as its location.
  const auto line = __LINE__ - 1;
  span.add_attribute("step", "1");
  std::move(span).finish();
  const auto spans = trace_spans_snapshot();
  ASSERT_EQ(spans.size(), before + 1);
  const auto& record = spans.back();
  EXPECT_EQ(record.name, "base.traced");
  // Two attributes: the one added and the file:line location the span adds itself.
  ASSERT_EQ(record.attributes.size(), 2u);
  EXPECT_EQ(record.attributes[0], (std::pair<std::string, std::string>{"step", "1"}));
  EXPECT_EQ(record.attributes[1].second, std::string(__FILE__) + ":" + std::to_string(line));
  // Finishing a span also adds one sample under its name.
  EXPECT_EQ(profile_table_snapshot().at("base.traced").count, 1u);
  set_profile_switch_source(nullptr);
}

}  // namespace
