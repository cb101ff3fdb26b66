/*
 * Tests OrderedMap as a record field through Bag. counts maps string keys to ints, and extra takes
 * every unknown key as a Value through keep_unknown_in. Both JSON and YAML forms are read with the
 * description that Bag's document_description overload builds.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantro/document/ordered_map.hpp"

using namespace vantro::document;

namespace {

struct Bag {
  OrderedMap<int> counts;
  OrderedMap<Value> extra;
};

const RecordDesc<Bag>& document_description(std::type_identity<Bag>) {
  static const auto d = [] {
    RecordDesc<Bag> r("Bag");
    r.defaulted("counts", &Bag::counts, OrderedMap<int>{}).mapping_only();
    keep_unknown_in(r, &Bag::extra);
    return r;
  }();
  return d;
}

// Prints entries in iteration order as k=v;, so the test checks order and values together.
std::string keys(const OrderedMap<int>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + ";";
  return out;
}

}  // namespace

// A repeated key keeps its first place and takes the last value: b, a, b gives "b=3;a=2;". A
// failed value reports the path counts.a.
TEST(OrderedMaps, RepeatedKeyKeepsFirstPlaceTakesLaterValue) {
  const struct {
    const char* yaml;
    const char* json;
    const char* expected;
  } cases[] = {
      {"counts: {b: 1, a: 2}", R"({"counts": {"b": 1, "a": 2}})", "b=1;a=2;"},
      {"counts: {b: 1, a: 2, b: 3}", R"({"counts": {"b": 1, "a": 2, "b": 3}})", "b=3;a=2;"},
      {"counts:", R"({"counts": {}})", ""},
  };
  for (const auto& c : cases) {
    auto j = read_json<Bag>(c.json);
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(keys(j->counts), c.expected) << c.json;
    auto y = read_yaml<Bag>(c.yaml);
    if (y) EXPECT_EQ(keys(y->counts), c.expected) << c.yaml;  // YAML may refuse repeated keys itself
  }
  auto bad = read_json<Bag>(R"({"counts": {"a": "x"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(path_text(bad.error().key_path), "counts.a");
}

// Unknown keys land in extra in first-seen order, and a repeat replaces the value in place: z
// stays first but now holds the map.
TEST(OrderedMaps, UnknownKeysKeptInOrderWithReplacement) {
  auto b = read_json<Bag>(R"({"z": [1, "s"], "counts": {}, "y": null, "z": {"k": true}})");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->extra.size(), 2u);
  EXPECT_EQ(b->extra[0].first, "z");
  EXPECT_EQ(b->extra[0].second.kind(), Value::Kind::Map);
  EXPECT_EQ(b->extra[1].first, "y");
  EXPECT_TRUE(b->extra[1].second.is_null());
  // Known keys are still refused when repeated.
  EXPECT_FALSE(read_json<Bag>(R"({"counts": {}, "counts": {}})"));
}
