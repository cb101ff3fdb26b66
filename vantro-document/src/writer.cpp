/*
 * Builds JSON text in out_ through one method per kind of value. Each scalar method calls comma()
 * before writing, so separators come from the writer's own state. value() walks a Value tree
 * recursively, and non-string map keys are rendered by a nested writer and used as key text. A
 * float that is not finite is reported through fail and written as null, so the text stays well
 * formed.
 */
#include "vantro/document/writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace vantro::document {

void JsonWriter::u64(std::uint64_t v) {
  comma();
  out_ += fmt::format("{}", v);
}

void JsonWriter::i64(std::int64_t v) {
  comma();
  out_ += fmt::format("{}", v);
}

void JsonWriter::f64(double v) {
  comma();
  // NaN and infinities have no JSON form. The failure is recorded, and `null` keeps the output
  // parseable.
  if (!std::isfinite(v)) {
    fail(fmt::format("cannot write the number {} as JSON", display::float_debug(v)));
    out_ += "null";
    return;
  }
  out_ += display::float_debug(v);
}

void JsonWriter::f32(float v) {
  comma();
  if (!std::isfinite(v)) {
    fail(fmt::format("cannot write the number {} as JSON", display::float_debug(v)));
    out_ += "null";
    return;
  }
  out_ += display::float_debug(v);
}

void JsonWriter::string(std::string_view s) {
  comma();
  out_.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) out_ += fmt::format("\\u{:04x}", c);
        else out_.push_back(static_cast<char>(c));
    }
  }
  out_.push_back('"');
}

void JsonWriter::key(std::string_view k) {
  string(k);
  out_.push_back(':');
  after_key_ = true;
}

// Recurses once per level of nesting in the tree.
void JsonWriter::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); break;
    case Value::Kind::Bool: boolean(v.as_bool()); break;
    case Value::Kind::U64: u64(v.as_u64()); break;
    case Value::Kind::I64: i64(v.as_i64()); break;
    case Value::Kind::F64: f64(v.as_f64()); break;
    case Value::Kind::Str:
    case Value::Kind::String: string(v.text()); break;
    case Value::Kind::Seq:
      begin_array();
      for (const auto& e : v.items()) value(e);
      end_array();
      break;
    case Value::Kind::Map:
      begin_object();
      for (const auto& e : v.entries()) {
        if (e.key.is_string()) {
          key(e.key.text());
        } else {
          // JSON keys are text: a typed YAML key is written as its JSON form.
          JsonWriter inner;
          inner.value(e.key);
          key(inner.take());
        }
        value(e.value);
      }
      end_object();
      break;
  }
}

}  // namespace vantro::document
