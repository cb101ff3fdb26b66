// The one error value of the document layer and the shared message texts.
//
// A `ReadError` holds the reader's message, the position the reader fixed for it (once, by the
// first reader that locates it on its way out), and the key path of the value whose reading failed
// (recorded once, by the innermost tracked read). Its texts:
//   reader_text(): JSON  "{message} at line {line} column {column}"   (message alone when line is 0)
//                  YAML  "{node path}: {message} at line {line} column {column}"
//                        (node path left out for the root ".", position left out when line is 0)
//   text():        "{key path}: {reader_text}", or reader_text alone when the key path is empty or
//                  made only of unknown segments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/value.hpp"

namespace vantro::document {

struct PathSegment {
  enum class Kind : std::uint8_t { Index, Key, Variant, Unknown };
  Kind kind = Kind::Unknown;
  std::uint64_t index = 0;
  std::string text;

  static PathSegment at(std::uint64_t i) { return {Kind::Index, i, {}}; }
  static PathSegment key(std::string k) { return {Kind::Key, 0, std::move(k)}; }
  static PathSegment variant(std::string v) { return {Kind::Variant, 0, std::move(v)}; }
  static PathSegment unknown() { return {}; }
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};
using KeyPath = std::vector<PathSegment>;

// "a.b[2].c": keys and variants joined by ".", indices as "[i]", unknown segments as "?".
std::string path_text(const KeyPath& path);

enum class Syntax : std::uint8_t { Plain, Json, Yaml };

struct ReadError {
  std::string message;
  Syntax syntax = Syntax::Plain;
  bool located = false;
  Mark mark;              // line 0: no position shown
  std::string node_path;  // YAML only
  KeyPath key_path;
  bool key_path_recorded = false;
  // Segments below the position being read that the reader itself knows (the name of a unit
  // variant whose written content failed); added when the key path is recorded.
  KeyPath inner_path;

  static ReadError plain(std::string message) {
    ReadError e;
    e.message = std::move(message);
    return e;
  }
  // An error built from another error's display text: a trailing " at line N column M" becomes
  // the position and is cut from the message.
  static ReadError from_text(std::string text);

  std::string reader_text() const;
  std::string text() const;
};

// Message templates and texts shared by every reader.
namespace msg {

// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names);
std::string name_list(std::initializer_list<std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);

// "1 element in sequence", "N elements in sequence"
std::string elements_in_sequence(std::uint64_t n);
std::string struct_text(std::string_view name);
std::string struct_variant_text(std::string_view enum_name, std::string_view variant);
// "{text} with N elements" ("element" for 1)
std::string with_elements(std::string_view text, std::uint64_t n);

// Found-value descriptions: "boolean `true`", "integer `5`", "floating point `2.0`",
// "string \"x\"", "null" (JSON) / "unit value" (YAML), "sequence", "map".
std::string describe(const Value& value, Syntax syntax);
std::string describe_float(double value, Syntax syntax);
std::string describe_string(std::string_view text);
std::string_view describe_null(Syntax syntax);

inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";

}  // namespace msg
}  // namespace vantro::document
