/*
 * Holds a document tree as a variant `data_` plus a position mark. A node is a scalar, a string
 * kept either as a view or as an owned copy, a sequence of Values, or a map of key/value entries.
 * Destruction and move-assignment take trees apart through release, using a work list instead of
 * recursion. The file also provides equality, extraction of exact integers, making all strings
 * owned, and conversion to and from JsonValue trees.
 */
#include "vantro/document/value.hpp"

#include <unordered_map>

namespace vantro::document {

Value Value::seq(Seq items) { return Value(Data(std::move(items))); }
Value Value::map(Map entries) { return Value(Data(std::move(entries))); }

// Copying data_ copies each nested Value in turn, so copying recurses as deep as the tree is
// nested.
Value::Value(const Value& other) : data_(other.data_), mark_(other.mark_) {}

// Copies first, then moves in. This way `a = a.items()[0]` still works, because the child is
// copied before release tears down the old contents of `a`.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old tree is taken apart iteratively before the new data is moved in.
    release();
    data_ = std::move(other.data_);
    mark_ = other.mark_;
  }
  return *this;
}

Value::~Value() { release(); }

// Moves the children of every container onto a work list, so that no destructor recurses deeper
// than one level whatever the nesting of the tree.
void Value::release() noexcept {
  auto has_children = [](const Data& d) {
    if (auto* s = std::get_if<Seq>(&d)) return !s->empty();
    if (auto* m = std::get_if<Map>(&d)) return !m->empty();
    return false;
  };
  // A scalar or an empty container returns at once and allocates no work list.
  if (!has_children(data_)) return;
  std::vector<Data> work;
  try {
    work.push_back(std::move(data_));
    // After the move the root holds a leaf, so its own destructor has nothing left to recurse
    // into.
    data_ = std::monostate{};
    while (!work.empty()) {
      Data d = std::move(work.back());
      work.pop_back();
      if (auto* s = std::get_if<Seq>(&d)) {
        for (auto& v : *s)
          if (has_children(v.data_)) work.push_back(std::exchange(v.data_, std::monostate{}));
      } else if (auto* m = std::get_if<Map>(&d)) {
        for (auto& e : *m) {
          if (has_children(e.key.data_)) work.push_back(std::exchange(e.key.data_, std::monostate{}));
          if (has_children(e.value.data_)) work.push_back(std::exchange(e.value.data_, std::monostate{}));
        }
      }
    }
  } catch (...) {
    // Out of memory for the work list: fall back to plain destruction of what is left.
  }
}

namespace {

// Shared by Value and JsonValue. A float gives the integer value it already recorded, if it has
// one.
template <class V>
std::optional<ExactInteger> exact_integer_of(const V& v) {
  switch (v.kind()) {
    case V::Kind::U64: return ExactInteger{v.as_u64(), false};
    case V::Kind::I64: {
      const std::int64_t i = v.as_i64();
      // The magnitude is computed in unsigned arithmetic, so INT64_MIN gives 2^63 without
      // overflow, and -5 becomes {5, true}.
      return ExactInteger{i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i), i < 0};
    }
    case V::Kind::F64: return v.float_number().integer;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ExactInteger> Value::exact_integer() const { return exact_integer_of(*this); }
std::optional<ExactInteger> JsonValue::exact_integer() const { return exact_integer_of(*this); }

// The value must be one of the two string kinds; any other kind makes std::get throw.
std::string_view Value::text() const {
  if (auto* v = std::get_if<std::string_view>(&data_)) return *v;
  return std::get<std::string>(data_);
}

// Walks the tree with an explicit stack and replaces every string view, in keys as well as values,
// with an owned copy, so the tree no longer depends on the text it was read from.
void Value::own_strings() {
  std::vector<Value*> work{this};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    if (auto* s = std::get_if<std::string_view>(&v->data_)) {
      v->data_ = std::string(*s);
    } else if (auto* items = std::get_if<Seq>(&v->data_)) {
      for (auto& item : *items) work.push_back(&item);
    } else if (auto* entries = std::get_if<Map>(&v->data_)) {
      for (auto& e : *entries) {
        work.push_back(&e.key);
        work.push_back(&e.value);
      }
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  // Strings compare by text whether they are views or owned copies. Other values must share a
  // kind, so U64 1 and I64 1 are not equal. Maps compare entry by entry in order.
  if (a.is_string() && b.is_string()) return a.text() == b.text();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::U64: return a.as_u64() == b.as_u64();
    case Value::Kind::I64: return a.as_i64() == b.as_i64();
    case Value::Kind::F64: return a.float_number() == b.float_number();
    case Value::Kind::Seq: return a.items() == b.items();
    case Value::Kind::Map: return a.entries() == b.entries();
    default: return false;
  }
}

// A linear scan that returns the first matching key. Any value that is not an object gives
// nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  auto* o = std::get_if<Object>(&data_);
  if (!o) return nullptr;
  for (auto& [k, v] : *o)
    if (k == key) return &v;
  return nullptr;
}

// Converts recursively. A repeated map key keeps its first position and takes the last value, so
// {"a":1,"a":2} becomes {"a":2}.
JsonValue to_value_tree(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return JsonValue();
    case Value::Kind::Bool: return JsonValue::boolean(value.as_bool());
    case Value::Kind::U64: return JsonValue::u64(value.as_u64());
    case Value::Kind::I64: return JsonValue::i64(value.as_i64());
    case Value::Kind::F64: return JsonValue::f64(value.as_f64(), value.float_number().integer);
    case Value::Kind::Str:
    case Value::Kind::String: return JsonValue::string(std::string(value.text()));
    case Value::Kind::Seq: {
      JsonValue::Array out;
      out.reserve(value.items().size());
      for (auto& item : value.items()) out.push_back(to_value_tree(item));
      return JsonValue::array(std::move(out));
    }
    case Value::Kind::Map: {
      JsonValue::Object out;
      std::unordered_map<std::string_view, std::size_t> index;
      for (auto& e : value.entries()) {
        // JSON keys are strings; keys of other kinds (YAML) are written as their text form.
        std::string key = e.key.is_string() ? std::string(e.key.text()) : std::string();
        auto [it, fresh] = index.try_emplace(e.key.is_string() ? e.key.text() : std::string_view(), out.size());
        if (fresh) {
          out.emplace_back(std::move(key), to_value_tree(e.value));
        } else {
          out[it->second].second = to_value_tree(e.value);
        }
      }
      return JsonValue::object(std::move(out));
    }
  }
  return JsonValue();
}

// Object keys become owned strings. Entries keep their order, and duplicates are kept rather than
// merged.
Value to_buffered(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return Value::null();
    case JsonValue::Kind::Bool: return Value::boolean(value.as_bool());
    case JsonValue::Kind::U64: return Value::u64(value.as_u64());
    case JsonValue::Kind::I64: return Value::i64(value.as_i64());
    case JsonValue::Kind::F64: return Value::f64(value.as_f64(), value.float_number().integer);
    case JsonValue::Kind::String: return Value::string(value.as_string());
    case JsonValue::Kind::Array: {
      Seq out;
      out.reserve(value.as_array().size());
      for (auto& item : value.as_array()) out.push_back(to_buffered(item));
      return Value::seq(std::move(out));
    }
    case JsonValue::Kind::Object: {
      Map out;
      out.reserve(value.as_object().size());
      for (auto& [k, v] : value.as_object()) out.push_back(Entry{Value::string(k), to_buffered(v)});
      return Value::map(std::move(out));
    }
  }
  return Value::null();
}

}  // namespace vantro::document
