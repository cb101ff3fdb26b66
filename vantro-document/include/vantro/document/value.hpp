// The neutral value tree shared by the JSON and YAML readers.
//
// `Value` (also called `BufferedValue`) holds one document value exactly as it was written: every
// number keeps its class (unsigned, signed, float; a float whose text is a whole number in the
// integer classes' range also keeps that integer), strings without escapes may borrow the document
// text, and maps keep every entry in document order, repeated keys included. Values are destroyed
// iteratively, so a deeply nested tree cannot overflow the stack when it goes away.
//
// `JsonValue` is the merged JSON value model: an object keeps each key once, in the order in which
// it first occurs, holding the last value written for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantro::document {

// A point in a document: line counted from 1, column as the reader counts it (0 when unknown).
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// An integer a number stands for exactly: its magnitude and sign (zero is not negative).
struct ExactInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;
  friend bool operator==(const ExactInteger&, const ExactInteger&) = default;
};

// A float number: the binary64 value nearest to its text and, when the text (with a fraction or an
// exponent) stands for a whole number from -2^63 to 2^64 - 1, the range of the integer classes,
// that integer. Two floats holding integers are equal when the integers are; others compare their
// doubles.
struct FloatNumber {
  double value = 0;
  std::optional<ExactInteger> integer;
  friend bool operator==(const FloatNumber& a, const FloatNumber& b) {
    if (a.integer && b.integer) return *a.integer == *b.integer;
    return a.value == b.value;
  }
};

class Value;
struct Entry;
using Seq = std::vector<Value>;
using Map = std::vector<Entry>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, Str, String, Seq, Map };

  Value();
  Value(const Value& other);
  Value(Value&&) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value u64(std::uint64_t v);
  static Value i64(std::int64_t v);
  static Value f64(double v, std::optional<ExactInteger> integer = std::nullopt);
  // A string that borrows `text`; the caller keeps the text alive as long as the value.
  static Value borrowed(std::string_view text);
  static Value string(std::string text);
  static Value seq(Seq items);
  static Value map(Map entries);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::Str || kind() == Kind::String; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<FloatNumber>(data_).value; }
  const FloatNumber& float_number() const { return std::get<FloatNumber>(data_); }
  // The integer a number stands for exactly: an integer class's value, or a float's integer.
  std::optional<ExactInteger> exact_integer() const;
  // The text of a Str or String value.
  std::string_view text() const;
  const Seq& items() const { return std::get<Seq>(data_); }
  Seq& items() { return std::get<Seq>(data_); }
  const Map& entries() const { return std::get<Map>(data_); }
  Map& entries() { return std::get<Map>(data_); }

  // Where the value starts in its document: line and column of its first byte, both from 1
  // (zero when built by hand).
  Mark mark() const { return mark_; }
  void set_mark(Mark m) { mark_ = m; }

  // Turns every borrowed string of the tree into an owned one.
  void own_strings();

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, FloatNumber, std::string_view,
                            std::string, Seq, Map>;
  explicit Value(Data d);
  void release() noexcept;

  Data data_;
  Mark mark_;
};

struct Entry {
  Value key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Defined here, where `Entry` is complete.
inline Value::Value() = default;
inline Value::Value(Value&&) noexcept = default;
inline Value::Value(Data d) : data_(std::move(d)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Data(b)); }
inline Value Value::u64(std::uint64_t v) { return Value(Data(v)); }
inline Value Value::i64(std::int64_t v) { return Value(Data(v)); }
inline Value Value::f64(double v, std::optional<ExactInteger> integer) { return Value(Data(FloatNumber{v, integer})); }
inline Value Value::borrowed(std::string_view text) { return Value(Data(text)); }
inline Value Value::string(std::string text) { return Value(Data(std::move(text))); }

using BufferedValue = Value;

// Merged JSON value model (see the file comment).
class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  static JsonValue boolean(bool b) { return JsonValue(Data(b)); }
  static JsonValue u64(std::uint64_t v) { return JsonValue(Data(v)); }
  static JsonValue i64(std::int64_t v) { return JsonValue(Data(v)); }
  static JsonValue f64(double v, std::optional<ExactInteger> integer = std::nullopt) {
    return JsonValue(Data(FloatNumber{v, integer}));
  }
  static JsonValue string(std::string s) { return JsonValue(Data(std::move(s))); }
  static JsonValue array(Array a) { return JsonValue(Data(std::move(a))); }
  static JsonValue object(Object o) { return JsonValue(Data(std::move(o))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<FloatNumber>(data_).value; }
  const FloatNumber& float_number() const { return std::get<FloatNumber>(data_); }
  // As `Value::exact_integer`.
  std::optional<ExactInteger> exact_integer() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  // The value of `key` in an object, or null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, FloatNumber, std::string, Array, Object>;
  explicit JsonValue(Data d) : data_(std::move(d)) {}
  Data data_;
};

// Buffered value to value tree: Null stays null, strings become owned, maps merge repeated keys.
JsonValue to_value_tree(const Value& value);
// Value tree to buffered value: every string owned.
Value to_buffered(const JsonValue& value);

}  // namespace vantro::document
