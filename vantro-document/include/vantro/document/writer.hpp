// The canonical JSON writer, the counterpart of the record reader.
//
// `write_json(value)` writes any value that the record reader reads: records as objects with their
// keys in declaration order (an absent optional key is left out, every other key is written),
// string enums as their wire name, tagged values as objects whose first key is `kind`, lists and
// sets as arrays, string maps as objects in key order, `Value` as written. The output is one line
// without spaces; floats take their shortest round-trip form. Writing fails only on a float that
// JSON cannot hold (NaN or an infinity), with a text naming it.
//
// Records, enums and tagged values are written through their descriptions (schema.hpp); other
// types specialise `Writer<T>`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vantro/document/value.hpp"

namespace vantro::document {

class JsonWriter {
 public:
  void null() { comma(); out_ += "null"; }
  void boolean(bool b) { comma(); out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void begin_object() { comma(); out_.push_back('{'); first_ = true; }
  void end_object() { out_.push_back('}'); first_ = false; }
  void begin_array() { comma(); out_.push_back('['); first_ = true; }
  void end_array() { out_.push_back(']'); first_ = false; }
  // A key inside an object; the value written next belongs to it.
  void key(std::string_view k);
  // Any buffered value (maps keep every entry in order).
  void value(const Value& v);

  // The first failure, if any (writing goes on, the output is then not used).
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  const std::string& error() const { return error_; }
  std::string take() { return std::move(out_); }

 private:
  void comma() {
    if (!first_ && !after_key_) out_.push_back(',');
    first_ = false;
    after_key_ = false;
  }
  std::string out_;
  std::string error_;
  bool first_ = true;
  bool after_key_ = false;
};

template <class T, class = void>
struct Writer;

template <class T>
void write_value(JsonWriter& w, const T& v) {
  Writer<T>::write(w, v);
}

template <class T>
concept DescribedForWriting = requires(JsonWriter& w, const T& v) {
  document_description(std::type_identity<T>{}).write(w, v);
};

template <class T>
struct Writer<T, std::enable_if_t<DescribedForWriting<T>>> {
  static void write(JsonWriter& w, const T& v) { document_description(std::type_identity<T>{}).write(w, v); }
};

template <>
struct Writer<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct Writer<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Writer<Value> {
  static void write(JsonWriter& w, const Value& v) { w.value(v); }
};

template <class T>
struct Writer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};

template <>
struct Writer<float> {
  static void write(JsonWriter& w, float v) { w.f32(v); }
};

template <>
struct Writer<double> {
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <class T>
struct Writer<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) write_value(w, *v);
    else w.null();
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <class T>
struct Writer<std::set<T>> {
  static void write(JsonWriter& w, const std::set<T>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <class T>
struct Writer<std::map<std::string, T>> {
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  }
};

// Writes `v` as canonical JSON, or fails with the first failure's text.
template <class T>
std::expected<std::string, std::string> write_json(const T& v) {
  JsonWriter w;
  write_value(w, v);
  if (!w.error().empty()) return std::unexpected(w.error());
  return w.take();
}

}  // namespace vantro::document
