// A small schema used only by the tests: required, optional, defaulted, list, map and nested
// fields; a tagged enum with unit, body and empty-body variants; a string enum.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantro/document/record.hpp"

namespace testschema {

using vantro::document::EnumDesc;
using vantro::document::RecordDesc;
using vantro::document::TaggedDesc;

// Read and written by the names in its description below, "red" and "dark_blue", not by the
// enumerator spellings.
enum class Color { Red, DarkBlue };

// Both keys are required in its description, so a Point written without x or y fails to read.
struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A unit variant of Layout, written by its tag alone. A default-constructed Layout holds this
// alternative.
struct Shared {
  friend bool operator==(const Shared&, const Shared&) = default;
};
struct Aligned {
  std::uint64_t axis = 0;
  std::optional<std::uint32_t> factor;
  friend bool operator==(const Aligned&, const Aligned&) = default;
};
// Registered through empty_body rather than unit, so the tests cover both ways of declaring a
// variant without members.
struct Append {
  friend bool operator==(const Append&, const Append&) = default;
};
using Layout = std::variant<Shared, Aligned, Append>;

// A tagged enum whose body holds another tagged value (read from a buffered value there).
struct Wrap;
struct Leaf {
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Nest {
  // A tagged value inside the body of Step's nest variant, so reading it nests one tagged reading
  // inside another.
  Layout inner;
  friend bool operator==(const Nest&, const Nest&) = default;
};
using Step = std::variant<Leaf, Nest>;

struct Doc {
  std::string name;
  std::optional<std::uint64_t> limit;
  // Kept equal to the 1.0 given to defaulted("scale", ...) below, so a constructed Doc and one
  // read without the key agree.
  double scale = 1.0;
  std::vector<Point> points;
  std::map<std::string, Color> colors;
  std::optional<Point> origin;
  // std::variant default-constructs to its first alternative, Shared, which is also the default
  // the description gives this key.
  Layout layout;
  Color color = Color::Red;
  std::optional<Step> step;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// Skips unknown keys.
struct Loose {
  std::optional<bool> flag;
  // Matches the default of 0 in the description, so an empty document reads as a Loose equal to
  // Loose{}.
  std::int64_t count = 0;
  friend bool operator==(const Loose&, const Loose&) = default;
};

// A record whose one key is optional and must still be written in positional form.
struct Pinned {
  std::optional<std::string> a;
  std::uint32_t b = 7;
  friend bool operator==(const Pinned&, const Pinned&) = default;
};

// Each overload is chosen by its std::type_identity tag. The tag's template argument makes this
// namespace an associated namespace for argument-dependent lookup.
inline const EnumDesc<Color>& document_description(std::type_identity<Color>) {
  // A function-local static is built once, on the first call, so every caller gets a reference to
  // the same description.
  static const EnumDesc<Color> d("Color", {{"red", Color::Red}, {"dark_blue", Color::DarkBlue}});
  return d;
}

inline const RecordDesc<Point>& document_description(std::type_identity<Point>) {
  static const auto d = RecordDesc<Point>("Point").required("x", &Point::x).required("y", &Point::y);
  return d;
}

inline const TaggedDesc<Layout>& document_description(std::type_identity<Layout>) {
  static const auto d = TaggedDesc<Layout>("Layout")
                            .unit("shared", Shared{})
                            .body<Aligned>("aligned", "Aligned",
                                           [](RecordDesc<Aligned>& b) {
                                             b.required("axis", &Aligned::axis).optional("factor", &Aligned::factor);
                                           })
                            .empty_body<Append>("append", "Append");
  return d;
}

inline const TaggedDesc<Step>& document_description(std::type_identity<Step>) {
  static const auto d = TaggedDesc<Step>("Step").unit("leaf", Leaf{}).body<Nest>(
      "nest", "Nest", [](RecordDesc<Nest>& b) { b.required("inner", &Nest::inner); });
  return d;
}

// Declares no skip_unknown, so any key outside these nine fails the reading, as the YAML tests
// show for a key written as 1.
inline const RecordDesc<Doc>& document_description(std::type_identity<Doc>) {
  static const auto d = RecordDesc<Doc>("Doc")
                            .required("name", &Doc::name)
                            .optional("limit", &Doc::limit)
                            .defaulted("scale", &Doc::scale, 1.0)
                            .defaulted("points", &Doc::points, std::vector<Point>{})
                            .defaulted("colors", &Doc::colors, std::map<std::string, Color>{})
                            .optional("origin", &Doc::origin)
                            .defaulted("layout", &Doc::layout, Layout{Shared{}})
                            .defaulted("color", &Doc::color, Color::Red)
                            .optional("step", &Doc::step);
  return d;
}

inline const RecordDesc<Loose>& document_description(std::type_identity<Loose>) {
  // skip_unknown lets a Loose reading pass over any other keys, and the alias tests rely on it to
  // read large documents without expanding them.
  static const auto d =
      RecordDesc<Loose>("Loose").optional("flag", &Loose::flag).defaulted("count", &Loose::count, 0).skip_unknown();
  return d;
}

inline const RecordDesc<Pinned>& document_description(std::type_identity<Pinned>) {
  static const auto d =
      RecordDesc<Pinned>("Pinned").optional("a", &Pinned::a).needs_position().defaulted("b", &Pinned::b, 7u);
  return d;
}

// The full error text of a failed reading, or "(read)".
template <class T>
std::string json_error(std::string_view text) {
  // On success the result converts to true and "(read)" is returned in place of an error text, so
  // a test can compare one string either way.
  auto r = vantro::document::read_json<T>(text);
  return r ? std::string("(read)") : r.error().text();
}

template <class T>
std::string yaml_error(std::string_view text) {
  auto r = vantro::document::read_yaml<T>(text);
  return r ? std::string("(read)") : r.error().text();
}

}  // namespace testschema
