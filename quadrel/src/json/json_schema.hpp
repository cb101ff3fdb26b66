// JSON Schema as a constraint language: the schema model, its reader (with intersection and
// local reference resolution), numeric range regexes, string formats and the compiler that adds
// one grammar to a builder.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quadrel/api.hpp"
#include "quadrel/error.hpp"
#include "grammar_builder.hpp"
#include "vantro/document/value.hpp"

namespace quadrel::json {

// An owned, deep-copied optional child.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The string regex forms the reader produces.
struct StrRegex {
  enum class Kind : std::uint8_t { SearchRegex, Regex, Literal, And };
  Kind kind = Kind::Regex;
  std::string text;
  std::vector<StrRegex> members;
};

struct Decimal {
  std::uint32_t mantissa = 0, exponent = 0;
  bool operator==(const Decimal&) const = default;
};

// A number of a schema as the decimal it stands for: an integer the document holds in 64 bits is
// itself; a float is the decimal of its shortest text (1e23 is 10^23, not the binary value of the
// double nearest to it). Small, since schemas nest deeply.
class SchemaNumber {
 public:
  SchemaNumber(double v = 0);  // NOLINT(google-explicit-constructor): a finite double stands for its shortest text
  static SchemaNumber integer(std::uint64_t magnitude, bool negative);
  bool negative() const;
  bool is_zero() const;
  // The plain decimal text, without exponent or trailing fraction zeros: "-12.5",
  // "100000000000000000000000".
  std::string text() const;
  friend std::strong_ordering operator<=>(const SchemaNumber& a, const SchemaNumber& b);
  friend bool operator==(const SchemaNumber& a, const SchemaNumber& b) { return (a <=> b) == 0; }

 private:
  enum class Form : std::uint8_t { Float, Positive, Negative };
  std::uint64_t bits_ = 0;  // the double's bits (Float), or the magnitude
  Form form_ = Form::Float;
  double float_value() const;
};

struct NumberSchema {
  std::optional<SchemaNumber> minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<Decimal> multiple_of;
  bool integer = false;
};

struct StringSchema {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<StrRegex> regex;
};

struct Schema;
// A named schema; a struct rather than std::pair because Schema is incomplete here and a pair of an
// incomplete type is ill-formed.
struct NamedSchema;
using SchemaMap = std::vector<NamedSchema>;

struct ArraySchema {
  std::uint64_t min_items = 0;
  std::optional<std::uint64_t> max_items;
  std::vector<Schema> prefix_items;
  Box<Schema> items;
};

struct ObjectSchema {
  std::vector<NamedSchema> properties;
  std::vector<NamedSchema> pattern_properties;
  Box<Schema> additional_properties;
  std::vector<std::string> required;
  std::uint64_t min_properties = 0;
  std::optional<std::uint64_t> max_properties;
};

struct Schema {
  enum class Kind : std::uint8_t { Any, Unsatisfiable, Null, Number, String, Array, Object, Boolean, AnyOf, OneOf, Ref };
  Kind kind = Kind::Any;
  std::string text;  // the reason of Unsatisfiable, the absolute URI of Ref
  NumberSchema number;
  StringSchema string;
  ArraySchema array;
  ObjectSchema object;
  std::optional<bool> boolean;
  std::vector<Schema> options;  // AnyOf, OneOf

  // Defined below NamedSchema: building a Schema needs every member type complete.
  static Schema any();
  static Schema unsatisfiable(std::string reason);
  static Schema false_schema();
  static Schema of(Kind k);
};

struct NamedSchema {
  std::string first;
  Schema second;
};

inline Schema Schema::any() { return {}; }
inline Schema Schema::unsatisfiable(std::string reason) {
  Schema s;
  s.kind = Kind::Unsatisfiable;
  s.text = std::move(reason);
  return s;
}
inline Schema Schema::false_schema() { return unsatisfiable("schema is false"); }
inline Schema Schema::of(Kind k) {
  Schema s;
  s.kind = k;
  return s;
}

struct SchemaReadOutput {
  Schema root;
  std::vector<std::string> warnings;
  std::map<std::string, Schema> definitions;
};

Result<SchemaReadOutput> build_schema(const vantro::document::JsonValue& doc, const JsonCompileOptions& options);

// Numeric range regexes and bound checks. A float bound means the decimal of its float text, as a
// SchemaNumber does.
Result<std::string> rx_int_range(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper);
// Integer texts from `lower` to `upper` (decimal integer texts of any length, either absent).
Result<std::string> rx_int_text_range(const std::optional<std::string>& lower, const std::optional<std::string>& upper);
// The integer bound a float bound gives: the least integer not below (above, when exclusive) a
// lower bound, the greatest not above (below) an upper one, as a decimal text.
std::string int_bound_text(const SchemaNumber& bound, bool lower, bool inclusive);
Result<std::string> rx_float_range(std::optional<double> lower, std::optional<double> upper, bool lower_inclusive,
                                   bool upper_inclusive);
// Number texts from `lower` to `upper` (either absent), as rx_float_range.
Result<std::string> rx_number_range(const std::optional<SchemaNumber>& lower, const std::optional<SchemaNumber>& upper,
                                    bool lower_inclusive, bool upper_inclusive);
// A message when no value lies within the bounds (for integer schemas: no integer; with
// multipleOf: no multiple), naming the schema's own bounds.
std::optional<std::string> check_number_bounds(const NumberSchema& n);
Result<Decimal> read_multiple_of(double x);
// The least common multiple, exactly; an error when its mantissa does not fit 32 bits.
Result<Decimal> lcm_multiple_of(Decimal a, Decimal b);
// Shortest round-trip decimal text without exponent (1.0 as "1").
std::string float_text(double v);

// The regex text of a string format name, or nothing.
std::optional<std::string_view> format_regex(std::string_view name);

// Adds the schema as one grammar of the builder and gives its start symbol. An "x-quadrel" member
// of a root object replaces `options`.
Result<SymIdx> compile_json_schema(GrammarBuilder& builder, const vantro::document::Value& schema,
                                   JsonCompileOptions options);

// Whether `t` surely matches at least one string (false: not known without building it).
bool is_known_nonempty(const vexil::RegexAst& t);
// A literal node holding a copy of `bytes`.
vexil::RegexAst literal_node(std::string_view bytes);

}  // namespace quadrel::json
