/*
 * Checks the adapter bundle parser through a compact rendering of its result. Each target prints
 * as its key, its A values, a bar and its B values, and a failure prints as the error text
 * prefixed with 'error: '. The table cases cover the object form with a targets member, the
 * single-object array form, integer rounding, repeated keys and malformed input. A second test
 * pins the nesting-depth limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantro/pipeline/adapter_bundle.hpp"

namespace {

using vantro::pipeline::parse_adapter_bundle;

std::string outcome(std::string_view text) {
  auto b = parse_adapter_bundle(text);
  if (!b) return "error: " + b.error().text();
  std::string s;
  for (const auto& [key, t] : b->targets) {
    s += key + ":";
    // Values go through double and to_string so float rounding shows exactly; 16777217 prints as
    // 16777216.000000.
    for (float x : t.a) s += " " + std::to_string(static_cast<double>(x));
    s += " |";
    for (float x : t.b) s += " " + std::to_string(static_cast<double>(x));
    s += ";";
  }
  return s;
}

TEST(AdapterBundle, ObjectAndArrayForms) {
  const struct {
    const char* name;
    const char* text;
    std::string result;  // "error: <prefix>" matches the start of the error text
  } cases[] = {
      {"empty targets", R"({"targets": {}})", ""},
      {"extra member skipped", R"({"version": [1, {"x": null}], "targets": {"w": {"a": [1], "b": [], "note": "x"}}})",
       "w: 1.000000 |;"},
      {"array forms nest", R"([{"w": [[1, 2], [3, 4]]}])", "w: 1.000000 2.000000 | 3.000000 4.000000;"},
      {"integer rounds to the nearest float", R"({"targets": {"w": {"a": [16777217, -3], "b": [0.5e1]}}})",
       "w: 16777216.000000 -3.000000 | 5.000000;"},
      {"repeated target key keeps the later", R"({"targets": {"w": {"a": [1], "b": []}, "w": {"a": [2], "b": []}}})",
       "w: 2.000000 |;"},
      {"missing targets", R"({"other": 1})", "error: missing field `targets`"},
      {"duplicate targets", R"({"targets": {}, "targets": {}})", "error: duplicate field `targets`"},
      {"missing b", R"({"targets": {"w": {"a": []}}})", "error: "},
      {"duplicate a", R"({"targets": {"w": {"a": [], "a": [], "b": []}}})", "error: "},
      {"empty array bundle", "[]", "error: "},
      {"array bundle of two", R"([{}, {}])", "error: "},
      {"a not an array", R"({"targets": {"w": {"a": 1, "b": []}}})", "error: "},
      {"string element", R"({"targets": {"w": {"a": ["1"], "b": []}}})", "error: "},
      {"trailing object", R"({"targets": {}} {})", "error: "},
  };
  // Expected results that start with 'error: ' are prefixes, so a bare 'error: ' only checks that
  // parsing failed. The two checks after the loop pin the wording for two of those cases.
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    if (c.result.starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.result) << c.name;
  }
  EXPECT_NE(outcome(R"({"targets": {"w": {"a": []}}})").find("missing field `b`"), std::string::npos);
  EXPECT_NE(outcome(R"({"targets": {"w": {"a": [], "a": [], "b": []}}})").find("duplicate field `a`"), std::string::npos);
}

TEST(AdapterBundle, DeepSkippedMembersParse) {
  // The bundle object is level 1; a skipped member nests the rest, 127 levels in all.
  const std::string pad(126, '[');
  const std::string close(126, ']');
  EXPECT_EQ(outcome(R"({"pad": )" + pad + close + R"(, "targets": {"w": [[1], [2]]}})"), "w: 1.000000 | 2.000000;");
  // One level more, or an unbounded depth, is refused at the 128th opening bracket.
  for (std::size_t levels : {std::size_t{127}, std::size_t{3000000}}) {
    // Column 135 is the 127th '[' after the 8 characters of the opening {"pad": text, with the
    // object itself as the first level. The 3,000,000-bracket input reports the same column.
    const std::string text =
        R"({"pad": )" + std::string(levels, '[') + std::string(levels, ']') + R"(, "targets": {}})";
    EXPECT_EQ(outcome(text), "error: pad: recursion limit exceeded at line 1 column 135") << levels;
  }
}

}  // namespace
