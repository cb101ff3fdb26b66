// Content views of buffered values, type-named families and tag keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vantro/document/content.hpp"
#include "vantro/document/json.hpp"

using namespace vantro::document;

namespace {

enum class Side { Left, Right };

struct Pair {
  std::string name;
  std::uint32_t count = 0;
  Side side = Side::Left;
};

const RecordDesc<Pair>& pair_desc() {
  static const EnumDesc<Side> sides("Side", {{"left", Side::Left}, {"right", Side::Right}});
  static const auto d = std::move(RecordDesc<Pair>("Pair")
                                      .required("name", &Pair::name)
                                      .required("count", &Pair::count)
                                      .custom(
                                          "side", Presence::Default,
                                          [](Ctx& c, Pair& p) -> std::expected<void, ReadError> {
                                            VANTRO_TRY_ASSIGN(p.side, sides.read(c));
                                            return {};
                                          },
                                          [](Pair& p) { p.side = Side::Left; })
                                      .skip_unknown());
  return d;
}

// The record read from `json` on `view`: "name/count/side" or the error message.
std::string read_pair_text(std::string_view json, ContentView view) {
  auto value = parse_json(json);
  if (!value) return "parse: " + value.error().message;
  ContentSource src(*value, view);
  Ctx c(src, false);
  auto p = pair_desc().read(c);
  if (!p) return p.error().message;
  return p->name + "/" + std::to_string(p->count) + "/" + (p->side == Side::Left ? "left" : "right");
}

struct Case {
  std::string json;
  ContentView view;
  std::string expected;
};

TEST(ContentViews, RepeatedKeysSurplusAndVariants) {
  const ContentView D = ContentView::Document, M = ContentView::Merged, T = ContentView::Tree;
  const Case cases[] = {
      // Repeated keys: refused as written, merged (first place, last value) otherwise.
      {R"({"name": "a", "count": 1, "count": 2})", D, "duplicate field `count`"},
      {R"({"name": "a", "count": -1, "count": 2})", M, "a/2/left"},
      {R"({"count": 1, "name": "a", "count": 3})", T, "a/3/left"},
      // Positional form: a defaulted trailing key may be left off; surplus values by view.
      {R"(["a", 1])", D, "a/1/left"},
      {R"(["a"])", M, "invalid length 1, expected struct Pair with 3 elements"},
      {R"(["a", 1, "right", 4])", D, "invalid length 4, expected 3 elements in sequence"},
      {R"(["a", 1, "right", 4])", M, "invalid length 4, expected 3 elements in sequence"},
      {R"(["a", 1, "right", 4])", T, "invalid length 4, expected fewer elements in array"},
      // Variants: a name, or a map with one entry whose value is null.
      {R"({"name": "a", "count": 1, "side": {"right": null}})", D, "a/1/right"},
      {R"({"name": "a", "count": 1, "side": {"right": 1}})", D, "invalid type: integer `1`, expected unit"},
      {R"({"name": "a", "count": 1, "side": {}})", D, "invalid value: map, expected map with a single key"},
      {R"({"name": "a", "count": 1, "side": {"left": null, "left": null}})", D,
       "invalid value: map, expected map with a single key"},
      {R"({"name": "a", "count": 1, "side": {"left": null, "left": null}})", M, "a/1/left"},
      {R"({"name": "a", "count": 1, "side": 3})", T, "invalid type: integer `3`, expected string or map"},
      {R"({"name": "a", "count": 1, "side": "up"})", T, "unknown variant `up`, expected `left` or `right`"},
      {R"({"name": "a", "count": 4294967296})", D, "invalid value: integer `4294967296`, expected u32"},
      {R"(5)", D, "invalid type: integer `5`, expected struct Pair"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pair_text(c.json, c.view), c.expected) << c.json;
}

TEST(ContentViews, BorrowedStrings) {
  // A string without escapes borrows the document text; a value tree re-written as compact JSON
  // borrows every string that needs no escape there.
  struct BorrowCase {
    std::string json;
    ContentView view;
    bool borrowed;
  };
  const BorrowCase cases[] = {
      {R"("plain")", ContentView::Document, true},   {R"("\u0041")", ContentView::Document, false},
      {R"("plain")", ContentView::Merged, false},    {R"("\u0041")", ContentView::Tree, true},
      {R"("a\nb")", ContentView::Tree, false},       {R"("a\"b")", ContentView::Tree, false},
      {R"(1)", ContentView::Document, false},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value);
    ContentSource src(*value, c.view);
    auto s = src.read_borrowed_str();
    EXPECT_EQ(s.has_value(), c.borrowed) << c.json;
    if (!s) {
      EXPECT_TRUE(s.error().message.ends_with("expected a borrowed string")) << s.error().message;
    }
  }
}

struct Figure {
  std::string kind;
  std::uint32_t size = 0;
};

const TypeFamilyDesc<Figure>& figures() {
  static const auto square = std::move(
      RecordDesc<Figure>("Square").tag_key("type", "Square").required("size", &Figure::size).skip_unknown().mapping_only());
  static const auto dot = std::move(RecordDesc<Figure>("Dot").required("size", &Figure::size).skip_unknown());
  static const TypeFamilyDesc<Figure> f = [] {
    TypeFamilyDesc<Figure> family("ShapeUntagged");
    family
        .kind("Box", "Square",
              [](Ctx& c) -> std::expected<Figure, ReadError> {
                VANTRO_TRY_ASSIGN(Figure s, square.read(c));
                s.kind = "square";
                return s;
              })
        .kind("Dot", "", [](Ctx& c) -> std::expected<Figure, ReadError> {
          VANTRO_TRY_ASSIGN(Figure s, dot.read(c));
          s.kind = "dot";
          return s;
        });
    return family;
  }();
  return f;
}

TEST(TypeFamilies, TaggedAndLegacyReadings) {
  const std::pair<std::string, std::string> cases[] = {
      // The tag names the kind; the kind's own name is written back for its `type` key.
      {R"({"type": "Box", "size": 2})", "square 2"},
      {R"({"type": {"Box": null}, "size": 2, "size": 3})", "square 3"},
      // A kind chosen by its tag fails with its own message.
      {R"({"type": "Box"})", "missing field `size`"},
      {R"({"type": "Dot", "size": -1})", "invalid value: integer `-1`, expected u32"},
      // Without one readable tag: each kind in turn on the merged value.
      {R"({"type": "Square", "size": 4})", "square 4"},
      {R"({"type": "Box", "type": "Box", "size": 5})", "dot 5"},
      {R"({"type": "Other", "size": 6})", "dot 6"},
      {R"([7])", "dot 7"},
      {R"({"type": "Other"})", "data did not match any variant of untagged enum ShapeUntagged"},
      {R"("Box")", "data did not match any variant of untagged enum ShapeUntagged"},
  };
  for (const auto& [json, expected] : cases) {
    auto value = parse_json(json);
    ASSERT_TRUE(value) << json;
    auto s = figures().read(*value, ContentView::Document);
    EXPECT_EQ(s ? s->kind + " " + std::to_string(s->size) : s.error().message, expected) << json;
  }
}

TEST(TagKeys, MessagesOfTheOneVariantTag) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"size": 1})", "missing field `type`"},
      {R"({"type": "Round", "size": 1})", "unknown variant `Round`, expected `Square`"},
      {R"({"type": "Square", "type": "Square", "size": 1})", "duplicate field `type`"},
      {R"(["Square", 1])", "invalid type: sequence, expected struct Square"},
  };
  static const auto square = std::move(
      RecordDesc<Figure>("Square").tag_key("type", "Square").required("size", &Figure::size).skip_unknown().mapping_only());
  for (const auto& [json, expected] : cases) {
    auto value = parse_json(json);
    ASSERT_TRUE(value);
    ContentSource src(*value, ContentView::Document);
    Ctx c(src, false);
    auto r = square.read(c);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message, expected) << json;
  }
}

struct Entry2 {
  std::uint32_t id = 0;
  Map rest;
};
const RecordDesc<Entry2>& document_description(std::type_identity<Entry2>) {
  static const auto d = std::move(RecordDesc<Entry2>("Entry").required("id", &Entry2::id).keep_unknown(&Entry2::rest));
  return d;
}
struct Root {
  std::uint32_t id = 0;
};
const RecordDesc<Root>& document_description(std::type_identity<Root>) {
  static const auto d = std::move(RecordDesc<Root>("Root").required("id", &Root::id).read_repeated_keys());
  return d;
}

TEST(RecordOptions, KeptUnknownKeysAndRepeatedKeysReadAgain) {
  // Kept keys hold their values in document order, strings owned (the text may go away).
  std::string text = R"({"b": [1, "s"], "id": 3, "a": {"k": null}})";
  auto e = read_json<Entry2>(text);
  text.assign(text.size(), ' ');
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->id, 3u);
  ASSERT_EQ(e->rest.size(), 2u);
  EXPECT_EQ(e->rest[0].key.text(), "b");
  EXPECT_EQ(e->rest[0].value.items()[1].text(), "s");
  EXPECT_EQ(e->rest[1].key.text(), "a");
  // The record's own keys keep their rules; a kept value that does not parse fails there.
  EXPECT_EQ(read_json<Entry2>(R"({"id": 1, "id": 2})").error().reader_text(), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(read_json<Entry2>(R"({"x": 1})").error().reader_text(), "missing field `id` at line 1 column 8");
  EXPECT_EQ(read_json<Entry2>(R"({"x": [1,]})").error().reader_text(), "trailing comma at line 1 column 10");
  // Read again: the later value stands; each value is still read and checked.
  EXPECT_EQ(read_json<Root>(R"({"id": 1, "id": 2})").value().id, 2u);
  EXPECT_EQ(read_json<Root>(R"({"id": -1, "id": 2})").error().message, "invalid value: integer `-1`, expected u32");
}

TEST(Numbers, SinglePrecisionBeyondItsRangeIsRefused) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(read_json<float>("3.4028235e38").value(), max);
  EXPECT_EQ(read_json<float>("3.40282356e38").value(), max);  // below halfway to the next power
  EXPECT_EQ(read_json<float>("1e-50").value(), 0.0f);
  // Values whose nearest float is infinite: no writer could write one back.
  EXPECT_EQ(read_json<float>("3.5e38").error().reader_text(),
            "invalid value: floating point `3.5e+38`, expected f32 at line 1 column 6");
  EXPECT_EQ(read_json<float>("-1e300").error().reader_text(),
            "invalid value: floating point `-1e+300`, expected f32 at line 1 column 6");
}

}  // namespace
