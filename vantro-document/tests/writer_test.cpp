// Descriptions that read and write: canonical JSON of records, enums, tagged values and buffered
// values.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantro/document/schema.hpp"

using namespace vantro::document;

namespace writerschema {

// Written as "fast" and "slow", the names given in its description.
enum class Mode { Fast, Slow };
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};
struct Sized {
  std::uint64_t size = 0;
  friend bool operator==(const Sized&, const Sized&) = default;
};
using Choice = std::variant<Unit, Sized>;

struct Rec {
  std::string name;
  std::optional<float> ratio;
  double weight = 0.5;
  Mode mode = Mode::Fast;
  Choice choice;
  std::map<std::string, std::vector<std::int32_t>> table;
  // A generic Value, written back as read. In the test its map keys 1 and true come out as the
  // JSON strings "1" and "true".
  std::optional<Value> extra;
  friend bool operator==(const Rec&, const Rec&) = default;
};

const EnumSchema<Mode>& document_description(std::type_identity<Mode>) {
  static const EnumSchema<Mode> d("Mode", {{"fast", Mode::Fast}, {"slow", Mode::Slow}});
  return d;
}
const TaggedSchema<Choice>& document_description(std::type_identity<Choice>) {
  static const auto d = TaggedSchema<Choice>("Choice").unit<Unit>("unit").body<Sized>(
      "sized", "Sized", [](RecordSchema<Sized>& b) { b.required("size", &Sized::size); });
  return d;
}
const RecordSchema<Rec>& document_description(std::type_identity<Rec>) {
  static const auto d = RecordSchema<Rec>("Rec")
                            .required("name", &Rec::name)
                            .optional("ratio", &Rec::ratio)
                            .defaulted("weight", &Rec::weight, 0.5)
                            .defaulted("mode", &Rec::mode, Mode::Fast)
                            .defaulted("choice", &Rec::choice, Choice{})
                            .defaulted("table", &Rec::table, std::map<std::string, std::vector<std::int32_t>>{})
                            .optional("extra", &Rec::extra)
                            .needs_position();
  return d;
}

}  // namespace writerschema

using writerschema::Rec;

// Reads YAML, writes canonical JSON and reads that back. Keys follow the description order, and
// map keys come out sorted, a before b, as std::map holds them. Defaulted keys such as weight are
// written even when the input left them out. The tab, the quotes and U+0001 come out escaped,
// while é stays raw UTF-8.
TEST(Writer, CanonicalJsonReadsBackAlike) {
  auto r = read_yaml<Rec>(
      "name: \"tab\\there \\\"q\\\" \\u0001 é\"\nratio: 0.1\nmode: slow\nchoice: {kind: sized, size: 7}\n"
      "table: {b: [1, -2], a: []}\nextra: {1: x, true: [2.5, ~]}\n");
  ASSERT_TRUE(r) << r.error().text();
  auto w = write_json(*r);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w,
            "{\"name\":\"tab\\there \\\"q\\\" \\u0001 é\",\"ratio\":0.1,\"weight\":0.5,\"mode\":\"slow\","
            "\"choice\":{\"kind\":\"sized\",\"size\":7},\"table\":{\"a\":[],\"b\":[1,-2]},"
            "\"extra\":{\"1\":\"x\",\"true\":[2.5,null]}}");
  auto back = read_json<Rec>(*w);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->name, r->name);
  EXPECT_EQ(back->ratio, r->ratio);
  EXPECT_EQ(back->choice, r->choice);
  EXPECT_EQ(back->table, r->table);
  // Absent optional keys are left out; unit variants write their tag alone.
  Rec plain;
  plain.name = "n";
  EXPECT_EQ(*write_json(plain), R"({"name":"n","weight":0.5,"mode":"fast","choice":{"kind":"unit"},"table":{}})");
  plain.weight = std::numeric_limits<double>::quiet_NaN();
  // NaN has no JSON form, so writing returns an error message instead of text.
  EXPECT_EQ(write_json(plain).error(), "cannot write the number NaN as JSON");
}

// Each key gets a letter: r for required, d for defaulted, o for ratio and p for extra. Both of
// the last two are optional, but extra is the key declared just before needs_position().
TEST(Writer, SummaryShowsKeysPresenceAndRule) {
  EXPECT_EQ(document_description(std::type_identity<Rec>{}).summary(),
            "Rec {name r, ratio o, weight d, mode d, choice d, table d, extra p} refuses");
  EXPECT_EQ(document_description(std::type_identity<writerschema::Choice>{}).summary(),
            "internally tagged enum Choice [unit, sized]; Choice::Sized {size r} refuses");
  // Unsigned 64-bit members name "usize" in messages.
  EXPECT_EQ(read_json<writerschema::Choice>(R"({"kind": "sized", "size": -1})").error().text(),
            "invalid value: integer `-1`, expected usize at line 1 column 29");
}
