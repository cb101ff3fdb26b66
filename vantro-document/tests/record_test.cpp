/*
 * Tests record reading with the schema from test_schema.hpp. read_json, read_yaml and
 * read_from_value turn text or a buffered value into Doc, Loose and Pinned records. Failures are
 * compared as rendered text: key path, message and position. Cases cover a record written as a
 * mapping or as a positional array, defaults and optional keys, unknown and repeated keys,
 * internally tagged and string enums, custom keys, number classes and untagged readers. The
 * expected YAML error texts carry the path prefix twice.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_schema.hpp"

using namespace vantro::document;
using namespace testschema;

namespace {

// The record that each of the three texts in the next test must read to. step is a Nest holding an
// Append layout.
Doc expected_doc() {
  Doc d;
  d.name = "demo";
  d.limit = 5;
  d.scale = 2.5;
  d.points = {{1, 2}, {3, 4}};
  d.colors = {{"a", Color::Red}, {"b", Color::DarkBlue}};
  d.origin = Point{0, 9};
  d.layout = Aligned{3, 2};
  d.color = Color::DarkBlue;
  d.step = Nest{Layout{Append{}}};
  return d;
}

}  // namespace

// The JSON text mixes forms: a Point as an array, a Color as the one-key map {"red": null}, and
// step as an array. The positional text gives the fields in declaration order, and inner's kind 2
// picks the third variant, append, by index.
TEST(Records, SameDocumentInYamlJsonAndPositionalForm) {
  const char* yaml = R"(
name: demo
limit: 5
scale: 2.5
points:
  - {x: 1, y: 2}
  - x: 3
    y: 4
colors: {b: dark_blue, a: red}
origin: {x: 0, y: 9}
layout: {axis: 3, factor: 2, kind: aligned}
color: dark_blue
step: {kind: nest, inner: {kind: append}}
)";
  const char* json = R"({"name": "demo", "limit": 5, "scale": 2.5,
    "points": [{"x": 1, "y": 2}, [3, 4]], "colors": {"b": "dark_blue", "a": {"red": null}},
    "origin": {"x": 0, "y": 9}, "layout": {"kind": "aligned", "axis": 3, "factor": 2},
    "color": "dark_blue", "step": ["nest", ["append"]]})";
  const char* positional = R"(["demo", 5, 2.5, [[1, 2], [3, 4]], {"a": "red", "b": "dark_blue"}, [0, 9],
    ["aligned", 3, 2], "dark_blue", {"kind": "nest", "inner": {"kind": 2}}])";
  auto from_yaml = read_yaml<Doc>(yaml);
  auto from_json = read_json<Doc>(json);
  auto from_positional = read_json<Doc>(positional);
  ASSERT_TRUE(from_yaml) << from_yaml.error().text();
  ASSERT_TRUE(from_json) << from_json.error().text();
  ASSERT_TRUE(from_positional) << from_positional.error().text();
  EXPECT_EQ(*from_yaml, expected_doc());
  EXPECT_EQ(*from_json, expected_doc());
  EXPECT_EQ(*from_positional, expected_doc());
  // The same buffered value read again gives the same record.
  auto buffered = parse_json(json);
  ASSERT_TRUE(buffered);
  auto from_value = read_from_value<Doc>(*buffered, Syntax::Json);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, expected_doc());
}

TEST(Records, DefaultsAndAbsentKeys) {
  // `limit: ~` and an origin with no value both read as absent optionals. scale takes 1.0 and
  // layout takes Shared.
  auto d = read_yaml<Doc>("name: x\nlimit: ~\norigin:\n");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->limit, std::nullopt);
  EXPECT_EQ(d->origin, std::nullopt);
  EXPECT_EQ(d->scale, 1.0);
  EXPECT_TRUE(std::holds_alternative<Shared>(d->layout));
  // An empty value where a list or map is expected reads as an empty one.
  auto e = read_yaml<Doc>("name: x\npoints:\ncolors:\n");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_TRUE(e->points.empty());
  // Only trailing keys with a default may be left off the positional form.
  auto p = read_json<Doc>(R"(["x"])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "x");
}

TEST(Records, MappingRules) {
  struct Case {
    const char* text;
    bool yaml;
    const char* expected;
  };
  // An unknown key fails at that key and lists the known names. A repeated key fails at the record
  // before its value is read, so the broken [} after it is never reached. The missing key reported
  // is the first absent one in declaration order, and a YAML root gives it no position. A null
  // under a defaulted key is a type error, not the default.
  const Case cases[] = {
      // Unknown keys: refused by Doc (the path ends at the key), skipped by Loose whatever the value.
      {R"({"name": "x", "extra": {"deep": [1]}})", false,
       "extra: unknown field `extra`, expected one of `name`, `limit`, `scale`, `points`, `colors`, `origin`, "
       "`layout`, `color`, `step` at line 1 column 21"},
      {"name: x\nextra: 1\n", true,
       "extra: unknown field `extra`, expected one of `name`, `limit`, `scale`, `points`, `colors`, `origin`, "
       "`layout`, `color`, `step` at line 2 column 1"},
      {R"({"origin": {"x": 1, "y": 2, "z": 3}})", false,
       "origin.z: unknown field `z`, expected `x` or `y` at line 1 column 31"},
      // A repeated key fails before its value is read, at the record.
      {R"({"name": "x", "name": [})", false, "duplicate field `name` at line 1 column 20"},
      {"name: x\norigin: {x: 1, x: 2}\n", true, "origin: origin: duplicate field `x` at line 2 column 9"},
      // The first absent required key in declaration order.
      {R"({"origin": {}})", false, "origin: missing field `x` at line 1 column 13"},
      {"limit: 3\n", true, "missing field `name`"},
      // A null under a defaulted key is read as the key's type.
      {R"({"name": "x", "scale": null})", false, "scale: invalid type: null, expected f64 at line 1 column 27"},
      {"name: x\npoints: ~\n", true, "points: points: invalid type: unit value, expected a sequence at line 2 column 9"},
      {"name: x\ncolors: null\n", true, "colors: colors: invalid type: unit value, expected a map at line 2 column 9"},
      // A required record written as null; a YAML sequence where a record is expected.
      {"name: x\npoints: [~]\n", true,
       "points[0]: points[0]: invalid type: unit value, expected struct Point at line 2 column 10"},
      {"name: x\norigin: [1, 2]\n", true,
       "origin: origin: invalid type: sequence, expected struct Point at line 2 column 9"},
      // Positional form: short, long, and an optional key that needs its position.
      {R"({"name": "x", "points": [[1]]})", false,
       "points[0]: invalid length 1, expected struct Point with 2 elements at line 1 column 28"},
      {R"({"name": "x", "points": [[1, 2, 3]]})", false, "points[0]: trailing characters at line 1 column 33"},
      {R"({"name": "x", "points": [[1, 2, ]]})", false, "points[0]: trailing comma at line 1 column 33"},
      {"[]", false, "invalid length 0, expected struct Doc with 9 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    std::string got = c.yaml ? yaml_error<Doc>(c.text) : json_error<Doc>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // Loose skips unknown keys whatever their value, even when one repeats.
  EXPECT_TRUE(read_json<Loose>(R"({"zz": {"a": [1, {"b": 2}]}, "zz": 1, "flag": true})"));
  // A value skipped under an unknown key counts its nesting like any other value: the record's
  // own level plus 127 is the deepest that reads.
  auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The record is one level, so 126 lists under an unknown key read, and 127 fail at column 134:
  // the 7 characters of `{"zz": ` plus 127 brackets.
  EXPECT_TRUE(read_json<Loose>("{\"zz\": " + deep(126) + ", \"flag\": true}"));
  EXPECT_EQ(json_error<Loose>("{\"zz\": " + deep(127) + "}"), "zz: recursion limit exceeded at line 1 column 134");
  // Three million levels fail at the same column, so the skip stops at the limit. YAML gives the
  // same message at the start of its text.
  EXPECT_EQ(json_error<Loose>("{\"zz\": " + deep(3000000) + "}"), "zz: recursion limit exceeded at line 1 column 134");
  EXPECT_EQ(yaml_error<Loose>("zz: " + deep(3000000) + "\n").find("recursion limit exceeded"), 0u);
  EXPECT_TRUE(read_yaml<Loose>("zz: {a: [1, {b: 2}]}\nzz: 1\nflag: true\n"));
  // A known key repeated in Loose still fails, even though unknown repeats pass.
  EXPECT_EQ(json_error<Loose>(R"({"count": 1, "count": 2})"), "duplicate field `count` at line 1 column 20");
  // Pinned refuses [] with a length error naming 2 elements, yet [null] reads and leaves b at 7.
  EXPECT_EQ(json_error<Pinned>("[]"), "invalid length 0, expected struct Pinned with 2 elements at line 1 column 2");
  // A record whose keys all have defaults reads from an empty array.
  EXPECT_TRUE(read_json<Loose>("[]"));
  auto pinned = read_json<Pinned>("[null]");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->b, 7u);
}

TEST(Records, TaggedDispatch) {
  struct Case {
    const char* text;
    bool yaml;
    const char* expected;  // nullptr: reads
  };
  // The kind tag may appear anywhere in the map. A repeated, missing or wrongly cased tag is
  // refused, and so is a non-map value. A numeric tag is refused when read from JSON text but
  // picks a variant by index from a buffered value, such as step's inner; 7 fails the range 0 <= i
  // < 3. A unit variant ignores other keys in a map but refuses extra array elements. The append
  // body refuses every key.
  const Case cases[] = {
      {R"({"name": "x", "layout": {"axis": 1, "kind": "aligned"}})", false, nullptr},
      {R"({"name": "x", "layout": {"kind": "shared", "kind": "shared"}})", false,
       "layout: duplicate field `kind` at line 1 column 49"},
      {R"({"name": "x", "layout": {"axis": 1}})", false, "layout: missing field `kind` at line 1 column 35"},
      {R"({"name": "x", "layout": {"Kind": "shared"}})", false, "layout: missing field `kind` at line 1 column 42"},
      {R"({"name": "x", "layout": []})", false, "layout: missing field `kind` at line 1 column 26"},
      {R"({"name": "x", "layout": "shared"})", false,
       "layout: invalid type: string \"shared\", expected internally tagged enum Layout at line 1 column 32"},
      {R"({"name": "x", "layout": {"kind": "Shared"}})", false,
       "layout.kind: unknown variant `Shared`, expected one of `shared`, `aligned`, `append` at line 1 column 41"},
      // A numeric tag: refused straight from the text, taken by position from a buffered value.
      {R"({"name": "x", "layout": {"kind": 0}})", false,
       "layout.kind: invalid type: integer `0`, expected variant identifier at line 1 column 34"},
      {R"({"name": "x", "step": {"kind": "nest", "inner": {"kind": 1, "axis": 4}}})", false, nullptr},
      {R"({"name": "x", "step": {"kind": "nest", "inner": {"kind": 7}}})", false,
       "step: invalid value: integer `7`, expected variant index 0 <= i < 3 at line 1 column 61"},
      // Unit variant: other keys dropped; elements after the tag refused.
      {R"({"name": "x", "layout": {"kind": "shared", "axis": 1}})", false, nullptr},
      {R"({"name": "x", "layout": ["shared", 1]})", false,
       "layout: invalid length 1, expected 0 elements in sequence at line 1 column 38"},
      {R"({"name": "x", "layout": ["aligned", 1, 2, 3]})", false,
       "layout: invalid length 3, expected 2 elements in sequence at line 1 column 45"},
      // Empty body: every key refused.
      {R"({"name": "x", "layout": {"kind": "append", "axis": 1}})", false,
       "layout: unknown field `axis`, there are no fields at line 1 column 54"},
      // Failures inside the body are reported at the tagged value.
      {R"({"name": "x", "layout": {"kind": "aligned", "axis": 1, "nope": 2}})", false,
       "layout: unknown field `nope`, expected `axis` or `factor` at line 1 column 66"},
      {"name: x\nlayout:\n  kind: aligned\n  axis: -1\n", true,
       "layout: layout: invalid value: integer `-1`, expected u64 at line 3 column 3"},
      {"name: x\nlayout:\n  axis: 2\n  kind: aligned\n", true, nullptr},
      {"name: x\nlayout: [aligned]\n", true,
       "layout: layout: invalid length 0, expected struct variant Layout::Aligned with 2 elements at line 2 column 9"},
      {"name: x\nlayout: ~\n", true,
       "layout: layout: invalid type: unit value, expected internally tagged enum Layout at line 2 column 9"},
      {"name: x\nlayout: !shared {}\n", true,
       "layout: layout: invalid type: enum, expected internally tagged enum Layout at line 2 column 9"},
      {"name: x\nlayout: {kind: aligned, axis: !x 1}\n", true,
       "layout.axis: layout.axis: untagged and internally tagged enums do not support enum input at line 2 column "
       "31"},
      {"name: x\nlayout: {kind: ~}\n", true,
       "layout.kind: layout.kind: unknown variant `~`, expected one of `shared`, `aligned`, `append` at line 2 "
       "column 16"},
      {"name: x\nlayout: {kind: [a]}\n", true,
       "layout.kind: layout.kind: invalid type: sequence, expected variant identifier at line 2 column 16"},
      // YAML integer keys of a buffered map name keys by position.
      {"name: x\nlayout: {kind: aligned, 0: 4}\n", true, nullptr},
  };
  for (const auto& c : cases) {
    std::string got = c.yaml ? yaml_error<Doc>(c.text) : json_error<Doc>(c.text);
    // A nullptr case expects "(read)", the helper's text for a successful read.
    EXPECT_EQ(got, c.expected ? c.expected : "(read)") << c.text;
  }
}

TEST(Records, StringEnums) {
  const struct {
    const char* text;
    bool yaml;
    const char* expected;
  } cases[] = {
      {R"({"name": "x", "color": {"dark_blue": null}})", false, nullptr},
      {R"({"name": "x", "color": {"red": 0}})", false,
       "color.red: invalid type: integer `0`, expected unit at line 1 column 32"},
      {R"({"name": "x", "color": {"red": null, "x": 1}})", false, "color: expected value at line 1 column 35"},
      {R"({"name": "x", "color": 5})", false, "color: expected value at line 1 column 24"},
      {R"({"name": "x", "color": "Red"})", false,
       "color: unknown variant `Red`, expected `red` or `dark_blue` at line 1 column 28"},
      {"name: x\ncolor: !dark_blue\n", true, nullptr},
      {"name: x\ncolor: Red\n", true, "color: color: unknown variant `Red`, expected `red` or `dark_blue` at line 2 column 8"},
      {"name: x\ncolor: {red: ~}\n", true,
       "color: color: invalid type: map, expected variant identifier at line 2 column 8"},
  };
  for (const auto& c : cases) {
    std::string got = c.yaml ? yaml_error<Doc>(c.text) : json_error<Doc>(c.text);
    EXPECT_EQ(got, c.expected ? c.expected : "(read)") << c.text;
  }
}

// The expected text for a YAML collection standing where an enum name should be is the record
// owner's choice.
enum class Mode { Fast, Slow };
struct Tagged12 {
  Mode mode = Mode::Fast;
};
// yaml_collection_expected sets the text that errors give when a YAML collection stands where a
// Mode name belongs, here kYamlTagExpected.
const EnumDesc<Mode>& document_description(std::type_identity<Mode>) {
  static const auto d = EnumDesc<Mode>("Mode", {{"fast", Mode::Fast}, {"slow", Mode::Slow}})
                            .yaml_collection_expected(kYamlTagExpected);
  return d;
}
const RecordDesc<Tagged12>& document_description(std::type_identity<Tagged12>) {
  static const auto d = RecordDesc<Tagged12>("Tagged12").defaulted("mode", &Tagged12::mode, Mode::Fast);
  return d;
}

// The YAML map fails with the owner's chosen text, the tag form reads, and a JSON array still
// fails with the general "expected value".
TEST(Records, EnumCollectionTextFollowsTheOwner) {
  EXPECT_EQ(yaml_error<Tagged12>("mode: {slow: ~}\n"),
            "mode: mode: invalid type: map, expected a YAML tag starting with '!' at line 1 column 7");
  auto m = read_yaml<Tagged12>("mode: !slow\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mode, Mode::Slow);
  EXPECT_EQ(json_error<Tagged12>(R"({"mode": ["slow"]})"), "mode: expected value at line 1 column 10");
}

TEST(Records, CustomKeyReader) {
  struct Pair {
    std::string joined;
  };
  // custom registers a key with its own read function, called at the key's value. The last
  // function runs when the key is absent, which Presence::Default allows, and here it sets "none".
  static const auto desc = RecordDesc<Pair>("Pair").custom(
      "parts", Presence::Default,
      [](Ctx& c, Pair& p) -> std::expected<void, ReadError> {
        auto parts = read_value<std::vector<std::string>>(c);
        // An error from the nested read is passed up unchanged.
        if (!parts) return std::unexpected(std::move(parts.error()));
        for (auto& s : *parts) p.joined += s;
        return {};
      },
      [](Pair& p) { p.joined = "none"; });
  // Drives the description by hand: parse the YAML, wrap it in a YamlSource, read through a Ctx.
  // On failure the error goes through c.record before it is rendered, and the expected text shows
  // the key path parts[1].
  auto read = [](std::string_view yaml) -> std::string {
    auto doc = YamlDocument::parse(yaml);
    YamlSource src(*doc);
    Ctx c(src, true);
    auto v = desc.read(c);
    if (!v) {
      c.record(v.error());
      return v.error().text();
    }
    return v->joined;
  };
  EXPECT_EQ(read("parts: [a, b]"), "ab");
  EXPECT_EQ(read("{}"), "none");
  EXPECT_EQ(read("parts: [a, [b]]"), "parts[1]: parts[1]: invalid type: sequence, expected a string at line 1 column 12");
}

// A number must suit the field's type, with no conversion across classes. A value past u32's range
// or a negative one is an invalid value. A float is an invalid type for an integer field even when
// it is whole. An integer does read into a float field. With NumberType::Usize, messages name the
// type usize.
TEST(Records, NumbersKeepTheirClass) {
  struct Nums {
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    std::uint64_t u64 = 0;
  };
  struct Reader_ {
    static const RecordDesc<Nums>& desc() {
      static const auto d = RecordDesc<Nums>("Nums")
                                .defaulted("u32", &Nums::u32, 0u)
                                .defaulted("i64", &Nums::i64, 0)
                                .defaulted("f32", &Nums::f32, 0.0f)
                                .defaulted("u64", &Nums::u64, 0u, FieldOptions{NumberType::Usize});
      return d;
    }
  };
  auto read = [](const char* json) -> std::string {
    JsonReader r(json);
    JsonSource s(r);
    Ctx c(s, true);
    auto v = Reader_::desc().read(c);
    if (!v) {
      c.record(v.error());
      return v.error().text();
    }
    return "(read)";
  };
  EXPECT_EQ(read(R"({"u32": 4294967296})"), "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 18");
  EXPECT_EQ(read(R"({"u32": -1})"), "u32: invalid value: integer `-1`, expected u32 at line 1 column 10");
  EXPECT_EQ(read(R"({"u32": 2.0})"), "u32: invalid type: floating point `2.0`, expected u32 at line 1 column 11");
  EXPECT_EQ(read(R"({"u64": 18446744073709551615})"), "(read)");
  EXPECT_EQ(read(R"({"u64": "7"})"), "u64: invalid type: string \"7\", expected usize at line 1 column 11");
  // An unsigned value above the signed range is refused, never turned into a float.
  EXPECT_EQ(read(R"({"i64": 9223372036854775808})"),
            "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27");
  EXPECT_EQ(read(R"({"f32": 3})"), "(read)");
  // 1e400 fails as out of range while its text is scanned, before u32 is checked.
  EXPECT_EQ(read(R"({"u32": 1e400})"), "u32: number out of range at line 1 column 13");
}

TEST(Records, JsonOptionalsAndEscapedKeys) {
  // Keys are decoded before they are matched, for record fields and for the tag alike.
  auto d = read_json<Doc>(R"({"n\u0061me": "x", "limit": null, "layout": {"\u006bind": "append"}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->name, "x");
  EXPECT_TRUE(std::holds_alternative<Append>(d->layout));
  // A broken null under an optional key is a syntax error at that key, and the string "null" is
  // not null.
  EXPECT_EQ(json_error<Doc>(R"({"name": "x", "limit": nul)"), "limit: EOF while parsing a value at line 1 column 26");
  EXPECT_EQ(json_error<Doc>(R"({"name": "x", "limit": nulx})"), "limit: expected ident at line 1 column 27");
  EXPECT_EQ(json_error<Doc>(R"({"name": "x", "origin": "null"})"),
            "origin: invalid type: string \"null\", expected struct Point at line 1 column 30");
}

TEST(Records, TypeErrorBeforeALaterSyntaxError) {
  std::string text = "{\"name\": \"x\",\n \"limit\": true,\n\n\n\n\n\n \"scale\": [1,}\n";
  EXPECT_EQ(json_error<Doc>(text), "limit: invalid type: boolean `true`, expected u64 at line 2 column 14");
}

TEST(Records, RenderedTextWithAndWithoutKeyPath) {
  ReadError e = ReadError::plain("missing field `x`");
  EXPECT_EQ(e.text(), "missing field `x`");
  // Key segments are joined with dots and indexes are written as [n], whatever the key holds, so
  // "b.c" is not escaped. A path made only of an unknown segment adds no prefix, while an unknown
  // segment between others shows as ?.
  e.key_path = {PathSegment::key("a"), PathSegment::key("b.c"), PathSegment::at(2), PathSegment::key("d")};
  EXPECT_EQ(e.text(), "a.b.c[2].d: missing field `x`");
  e.key_path = {PathSegment::unknown()};
  EXPECT_EQ(e.text(), "missing field `x`");
  e.key_path = {PathSegment::at(0), PathSegment::unknown(), PathSegment::variant("v")};
  EXPECT_EQ(e.text(), "[0].?.v: missing field `x`");
  // The root failures carry no path; a root key that is a map gives only an unknown segment.
  EXPECT_EQ(yaml_error<Doc>("? {a: 1}\n: 2\n"), "invalid type: map, expected field identifier at line 1 column 3");
  // A trailing x after the record fails, but trailing whitespace does not; an error inside nested
  // variants reports only the outer key, step.
  EXPECT_EQ(json_error<Doc>(R"({"name": "a"} x)"), "trailing characters at line 1 column 15");
  EXPECT_EQ(json_error<Doc>(R"({"name": "a", "step": {"kind": "nest", "inner": {"kind": "aligned"}}} )"),
            "step: missing field `axis` at line 1 column 69");
}

namespace {
// An extent with an empty symbol, or a symbol with extent -1.
struct Dim {
  std::int64_t extent = -1;
  std::string symbol;
  friend bool operator==(const Dim&, const Dim&) = default;
};
}  // namespace

template <>
struct vantro::document::Reader<Dim> {
  static std::expected<Dim, ReadError> read(Ctx& c, const FieldOptions&) {
    // read_untagged hands the lambda the value and its syntax. A returned Dim is the result,
    // nullopt means no match and gives the "did not match any variant" error, and an error passes
    // through as it is. A u64 above INT64_MAX falls to nullopt, and the quoted '4' is a string, so
    // it becomes the symbol "4".
    return read_untagged<Dim>(c, "Dim", [](const Value& v, Syntax) -> std::expected<std::optional<Dim>, ReadError> {
      if (v.kind() == Value::Kind::U64 && v.as_u64() <= INT64_MAX) return Dim{static_cast<std::int64_t>(v.as_u64()), {}};
      if (v.kind() == Value::Kind::I64) return std::unexpected(ReadError::plain("dimensions must be non-negative"));
      if (v.is_string()) return Dim{-1, std::string(v.text())};
      return std::nullopt;
    });
  }
};

TEST(Records, UntaggedValues) {
  auto dims = read_yaml<std::vector<Dim>>("[3, n, '4']");
  ASSERT_TRUE(dims) << dims.error().text();
  EXPECT_EQ(*dims, (std::vector<Dim>{{3, {}}, {-1, "n"}, {-1, "4"}}));
  EXPECT_EQ(yaml_error<std::vector<Dim>>("[1, 2.5]"),
            "[1]: [1]: data did not match any variant of untagged enum Dim at line 1 column 5");
  EXPECT_EQ(json_error<std::vector<Dim>>("[1, -2]"), "[1]: dimensions must be non-negative at line 1 column 7");
  // A tagged YAML element is refused as enum input, so none of the shapes the lambda handles is
  // taken.
  EXPECT_EQ(yaml_error<std::vector<Dim>>("[!t 1]"),
            "[0]: [0]: untagged and internally tagged enums do not support enum input at line 1 column 2");
}
