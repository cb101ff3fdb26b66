// Descriptions that read and write: a record, string enum or tagged enum described once serves
// the record reader (record.hpp) and the canonical JSON writer (writer.hpp).
//
//   const RecordSchema<Effect>& document_description(std::type_identity<Effect>) {
//     static const auto d = RecordSchema<Effect>("EffectContract")
//                               .required("retry", &Effect::retry)
//                               .defaulted("speculation_safety", &Effect::safety, Safety{});
//     return d;
//   }
//
// `RecordSchema`, `EnumSchema` and `TaggedSchema` take the same calls as `RecordDesc`, `EnumDesc`
// and `TaggedDesc` and hold one of them for reading. Differences:
//  - unsigned 64-bit members name "usize" in messages unless the field says otherwise;
//  - a tagged value is a std::variant; each tag names one alternative type (a unit variant an
//    empty struct of its own).
// `summary()` renders a description for conformance checks (name, keys with their presence, the
// unknown-key rule; tags or names for enums).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/document/record.hpp"
#include "vantro/document/writer.hpp"

namespace vantro::document {

namespace schema_detail {
template <class T>
struct Leaf {
  using type = T;
};
template <class T>
struct Leaf<std::optional<T>> : Leaf<T> {};
template <class T>
struct Leaf<std::vector<T>> : Leaf<T> {};
template <class T>
struct Leaf<std::set<T>> : Leaf<T> {};
template <class T>
struct Leaf<std::map<std::string, T>> : Leaf<T> {};

template <class T>
FieldOptions numbers(FieldOptions o) {
  if (!o.number && std::is_same_v<typename Leaf<T>::type, std::uint64_t>) o.number = NumberType::Usize;
  return o;
}
}  // namespace schema_detail

template <class R>
class RecordSchema {
 public:
  explicit RecordSchema(std::string_view name) : desc_(name), name_(name) {}
  static RecordSchema variant_body(std::string_view enum_name, std::string_view variant) {
    RecordSchema s("");
    s.desc_ = RecordDesc<R>::variant_body(enum_name, variant);
    s.name_ = std::string(enum_name) + "::" + std::string(variant);
    return s;
  }

  template <class T>
  RecordSchema& required(std::string_view key, T R::*member, FieldOptions o = {}) {
    desc_.required(key, member, schema_detail::numbers<T>(o));
    return add_writer(key, 'r', [member](JsonWriter& w, const R& r) { write_value(w, r.*member); });
  }
  template <class T>
  RecordSchema& optional(std::string_view key, std::optional<T> R::*member, FieldOptions o = {}) {
    desc_.optional(key, member, schema_detail::numbers<T>(o));
    writers_.push_back(Field{std::string(key), 'o',
                             [member](JsonWriter& w, const R& r) { write_value(w, *(r.*member)); },
                             [member](const R& r) { return (r.*member).has_value(); }});
    return *this;
  }
  // The optional key added last must be written in the positional form.
  RecordSchema& needs_position() {
    desc_.needs_position();
    writers_.back().presence = 'p';
    return *this;
  }
  template <class T, class D>
  RecordSchema& defaulted(std::string_view key, T R::*member, D default_value, FieldOptions o = {}) {
    desc_.defaulted(key, member, std::move(default_value), schema_detail::numbers<T>(o));
    return add_writer(key, 'd', [member](JsonWriter& w, const R& r) { write_value(w, r.*member); });
  }
  // A key read and written by functions of its own.
  RecordSchema& custom(std::string_view key, Presence p, std::function<std::expected<void, ReadError>(Ctx&, R&)> read,
                       std::function<void(R&)> set_default, std::function<void(JsonWriter&, const R&)> write,
                       std::function<bool(const R&)> present = {}) {
    desc_.custom(key, p, std::move(read), std::move(set_default));
    char code = p == Presence::Required ? 'r' : p == Presence::Default ? 'd' : 'o';
    writers_.push_back(Field{std::string(key), code, std::move(write), std::move(present)});
    return *this;
  }
  RecordSchema& skip_unknown() {
    desc_.skip_unknown();
    return *this;
  }
  RecordSchema& mapping_only() {
    desc_.mapping_only();
    return *this;
  }

  const RecordDesc<R>& desc() const { return desc_; }
  const RecordInfo& info() const { return desc_.info(); }
  const std::string& name() const { return name_; }

  std::expected<R, ReadError> read(Ctx& c) const { return desc_.read(c); }

  void write_fields(JsonWriter& w, const R& r) const {
    for (const auto& f : writers_) {
      if (f.present && !f.present(r)) continue;
      w.key(f.key);
      f.write(w, r);
    }
  }
  void write(JsonWriter& w, const R& r) const {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }

  // "Name {key r, key o, ...} refuses|skips[, mapping only]"; presence: r required, o optional,
  // p optional that the positional form must still hold, d defaulted.
  std::string summary() const {
    std::string s = name_ + " {";
    for (std::size_t i = 0; i < writers_.size(); ++i) {
      if (i) s += ", ";
      s += writers_[i].key;
      s.push_back(' ');
      s.push_back(writers_[i].presence);
    }
    s += info().refuse_unknown ? "} refuses" : "} skips";
    if (!info().positional) s += ", mapping only";
    return s;
  }

 private:
  struct Field {
    std::string key;
    char presence;
    std::function<void(JsonWriter&, const R&)> write;
    std::function<bool(const R&)> present;
  };
  RecordSchema& add_writer(std::string_view key, char presence, std::function<void(JsonWriter&, const R&)> write) {
    writers_.push_back(Field{std::string(key), presence, std::move(write), {}});
    return *this;
  }

  RecordDesc<R> desc_;
  std::string name_;
  std::vector<Field> writers_;
};

template <class E>
class EnumSchema {
 public:
  EnumSchema(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> values)
      : desc_(name, values) {
    for (auto& [n, v] : values) values_.emplace_back(std::string(n), v);
  }
  EnumSchema& yaml_collection_expected(std::string_view text) {
    desc_.yaml_collection_expected(text);
    return *this;
  }
  const EnumDesc<E>& desc() const { return desc_; }
  std::expected<E, ReadError> read(Ctx& c) const { return desc_.read(c); }
  void write(JsonWriter& w, const E& e) const {
    for (const auto& [n, v] : values_)
      if (v == e) return w.string(n);
    w.fail("cannot write a value outside the enumeration " + desc_.name());
    w.null();
  }
  std::string summary() const {
    std::string s = desc_.name() + " [";
    for (std::size_t i = 0; i < values_.size(); ++i) s += (i ? ", " : "") + values_[i].first;
    return s + "]";
  }

 private:
  EnumDesc<E> desc_;
  std::vector<std::pair<std::string, E>> values_;
};

// A tagged enum held as a std::variant `T` (or a type derived from one, for recursive values).
template <class T>
class TaggedSchema {
 public:
  explicit TaggedSchema(std::string_view enum_name) : desc_(enum_name) {}

  template <class V>
  TaggedSchema& unit(std::string_view tag) {
    desc_.unit(tag, T(std::in_place_type<V>));
    set_writer(T(std::in_place_type<V>).index(), tag, {});
    return *this;
  }
  template <class V>
  TaggedSchema& body(std::string_view tag, std::string_view variant, const std::function<void(RecordSchema<V>&)>& describe) {
    auto s = std::make_shared<RecordSchema<V>>(RecordSchema<V>::variant_body(desc_.name(), variant));
    describe(*s);
    desc_.template body<V>(tag, variant, [s](RecordDesc<V>& d) { d = s->desc(); });
    bodies_.push_back(s->summary());
    set_writer(T(std::in_place_type<V>).index(), tag,
               [s](JsonWriter& w, const T& t) { s->write_fields(w, std::get<V>(t)); });
    return *this;
  }
  template <class V>
  TaggedSchema& empty_body(std::string_view tag, std::string_view variant) {
    return body<V>(tag, variant, [](RecordSchema<V>&) {});
  }

  const TaggedDesc<T>& desc() const { return desc_; }
  std::expected<T, ReadError> read(Ctx& c) const { return desc_.read(c); }
  void write(JsonWriter& w, const T& t) const {
    const Writer& wr = writers_[t.index()];
    w.begin_object();
    w.key("kind");
    w.string(wr.tag);
    if (wr.body) wr.body(w, t);
    w.end_object();
  }
  // "internally tagged enum X [tag, tag]" and the body summaries.
  std::string summary() const {
    std::string s = desc_.expected() + " [";
    auto tags = desc_.tags();
    for (std::size_t i = 0; i < tags.size(); ++i) s += (i ? ", " : "") + std::string(tags[i]);
    s += "]";
    for (const auto& b : bodies_) s += "; " + b;
    return s;
  }

 private:
  struct Writer {
    std::string tag;
    std::function<void(JsonWriter&, const T&)> body;
  };
  void set_writer(std::size_t index, std::string_view tag, std::function<void(JsonWriter&, const T&)> body) {
    if (writers_.size() <= index) writers_.resize(index + 1);
    writers_[index] = Writer{std::string(tag), std::move(body)};
  }

  TaggedDesc<T> desc_;
  std::vector<Writer> writers_;
  std::vector<std::string> bodies_;
};

}  // namespace vantro::document
