/*
 * Builds the texts of read errors. path_text renders a key path, ReadError joins node path,
 * message and position, and from_text splits a position back off a finished JSON error text. The
 * msg helpers produce the standard message fragments and the value descriptions that sources put
 * into them.
 */
#include "vantro/document/error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace vantro::document {

// Keys and variants are joined by "." and indices attach without one, so key a, index 2, key b
// gives "a[2].b"; unknown segments show as "?" and an empty path as ".".
std::string path_text(const KeyPath& path) {
  std::string out;
  bool first = true;
  for (auto& s : path) {
    switch (s.kind) {
      case PathSegment::Kind::Index: out += fmt::format("[{}]", s.index); break;
      case PathSegment::Kind::Key:
      case PathSegment::Kind::Variant:
        if (!first) out.push_back('.');
        out += s.text;
        break;
      case PathSegment::Kind::Unknown:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out.empty() ? "." : out;
}

namespace {

// The whole text must be digits: empty text, trailing characters or a value beyond 32 bits fail.
bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

ReadError ReadError::from_text(std::string text) {
  ReadError e = plain(std::move(text));
  e.syntax = Syntax::Json;
  std::string_view t = e.message;
  auto col = t.rfind(" column ");
  auto line = t.rfind(" at line ", col);
  if (col == std::string_view::npos || line == std::string_view::npos) return e;
  std::uint32_t l = 0, c = 0;
  if (!parse_u32(t.substr(line + 9, col - line - 9), l) || !parse_u32(t.substr(col + 8), c)) return e;
  e.message.resize(line);
  e.mark = {l, c};
  e.located = true;
  return e;
}

// The YAML node path prefix is left out when empty or "."; a zero line means no position is
// appended.
std::string ReadError::reader_text() const {
  std::string out;
  if (syntax == Syntax::Yaml && !node_path.empty() && node_path != ".") out = node_path + ": ";
  out += message;
  if (mark.line != 0) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  return out;
}

// A key path made only of unknown segments adds nothing, so the reader text stands alone.
std::string ReadError::text() const {
  bool named = false;
  for (auto& s : key_path) named = named || s.kind != PathSegment::Kind::Unknown;
  if (!named) return reader_text();
  return path_text(key_path) + ": " + reader_text();
}

namespace msg {

// One name gives `a`, two give `a` or `b`, three or more give "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string name_list(std::initializer_list<std::string_view> names) {
  return name_list(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, name_list(keys));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string elements_in_sequence(std::uint64_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}
std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_variant_text(std::string_view enum_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", enum_name, variant);
}
std::string with_elements(std::string_view text, std::uint64_t n) {
  return fmt::format("{} with {} element{}", text, n, n == 1 ? "" : "s");
}

// Non-finite values use the debug form. YAML always prints plain digits. JSON prints plain digits
// for zero and magnitudes from 1e-5 up to 1e16, otherwise scientific notation, where an unsigned
// exponent gets a "+" after the 'e'.
std::string describe_float(double value, Syntax syntax) {
  std::string digits;
  if (!std::isfinite(value)) {
    digits = display::float_debug(value);
  } else if (syntax == Syntax::Yaml) {
    // Plain digits, always with a decimal point.
    digits = display::float_display(value);
    if (digits.find('.') == std::string::npos) digits += ".0";
  } else {
    double m = std::fabs(value);
    if (value == 0 || (m >= 1e-5 && m < 1e16)) {
      digits = display::float_display(value);
      if (digits.find('.') == std::string::npos) digits += ".0";
    } else {
      // Scientific notation with a signed exponent.
      digits = display::float_debug(value);
      auto e = digits.find('e');
      if (e != std::string::npos && digits[e + 1] != '-') digits = digits.substr(0, e + 1) + "+" + digits.substr(e + 1);
    }
  }
  return fmt::format("floating point `{}`", digits);
}

std::string describe_string(std::string_view text) { return "string " + display::quoted(text); }

std::string_view describe_null(Syntax syntax) { return syntax == Syntax::Yaml ? "unit value" : "null"; }

// Both string kinds are described alike; the trailing "value" covers a kind outside the switch.
std::string describe(const Value& value, Syntax syntax) {
  switch (value.kind()) {
    case Value::Kind::Null: return std::string(describe_null(syntax));
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Value::Kind::U64: return fmt::format("integer `{}`", value.as_u64());
    case Value::Kind::I64: return fmt::format("integer `{}`", value.as_i64());
    case Value::Kind::F64: return describe_float(value.as_f64(), syntax);
    case Value::Kind::Str:
    case Value::Kind::String: return describe_string(value.text());
    case Value::Kind::Seq: return "sequence";
    case Value::Kind::Map: return "map";
  }
  return "value";
}

}  // namespace msg
}  // namespace vantro::document
