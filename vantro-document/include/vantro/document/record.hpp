// The declarative record reader.
//
// A record is described once: its name, its keys in declaration order with the member each one
// fills and its presence (required, optional, defaulted), whether unknown keys are refused or
// skipped, and whether the positional form (a sequence of the values in key order) is allowed.
// One engine reads every description from JSON text, from YAML and from buffered values, and
// derives every expected text ("struct X", "struct X with N elements", key lists) from it.
//
//   struct Effect { Retry retry; Safety safety; };
//   const RecordDesc<Effect>& document_description(std::type_identity<Effect>) {
//     static const auto d = RecordDesc<Effect>("EffectContract")
//                               .required("retry", &Effect::retry)
//                               .defaulted("speculation_safety", &Effect::safety, Safety{});
//     return d;
//   }
//   auto effect = read_yaml<Effect>(text);   // std::expected<Effect, ReadError>
//
// `document_description` is found by argument-dependent lookup in the type's namespace and may
// return a `RecordDesc<T>`, an `EnumDesc<T>` (string enums) or a `TaggedDesc<T>` (tagged variants
// with the tag key `kind`). Member types read without a description: bool, the integer types,
// float, double, std::string, std::optional<T>, std::vector<T>, std::set<T>,
// std::map<std::string, T> (ordered by key bytes; a repeated key keeps the later value) and
// `Value` (any value, buffered). Other types specialise `Reader<T>` (`read_untagged` helps with
// values whose written form alone picks the alternative); a single key may also be read by a
// function of its own (`RecordDesc::custom`), and a key may hold a one-variant tag
// (`RecordDesc::tag_key`, e.g. `"type": "Split"` beside the record's own keys). Buffered JSON read
// as a content tree, and families of kinds named by a `type` key: content.hpp.
//
// Rules (both document languages):
//  - keys match exactly (bytes); an unknown key fails with "unknown field `k`, expected <keys>"
//    (or is read and dropped when the record skips unknown keys, or kept when it keeps them); a
//    repeated key fails with "duplicate field `k`" before its value is read (unless the record
//    reads repeated keys again); after the mapping the first absent required key in declaration
//    order fails with "missing field `k`";
//  - optional: a null is absent (JSON null; YAML empty, ~, null, Null, NULL, !!null with a null
//    word, also through an alias); defaulted: a null is read as the key's type and refused;
//  - positional form (JSON and buffered values; never YAML read directly): values in key order;
//    keys at the end with a default (or optional ones not marked `needs_position`) may be left off;
//    the first one that may not fails with "invalid length i, expected struct X with N elements";
//    surplus values fail with "trailing characters" (JSON text) or "invalid length n, expected N
//    elements in sequence" (buffered);
//  - YAML: an empty value where a record, list or map is required reads as an empty one;
//  - key paths: the first failure records the path of keys and indices to its value ("a.b[2].c");
//    record-level failures (missing, duplicate, length) end at the record, an unknown key at that
//    key, a failure inside a tagged value's body at the tagged value.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantro/base/try.hpp"
#include "vantro/document/error.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/source.hpp"
#include "vantro/document/value.hpp"
#include "vantro/document/yaml.hpp"

namespace vantro::document {

// Number types, for the expected text of messages ("u16", "u32", "u64", "usize", "i32", "i64",
// "f32", "f64").
enum class NumberType : std::uint8_t { U16, U32, U64, Usize, I32, I64, F32, F64 };
std::string_view number_text(NumberType type);

struct FieldOptions {
  // The number type named in messages, where it differs from the member's C++ type
  // (e.g. Usize for a std::uint64_t member).
  std::optional<NumberType> number;
};

// One reading: the source and the key path of the value being read.
class Ctx {
 public:
  Ctx(Source& source, bool tracking) : src(source), tracking_(tracking) {}
  Source& src;

  // Runs `f` with `segment` added to the key path; a failure leaving it records the path unless
  // one is recorded already.
  template <class F>
  auto tracked(PathSegment segment, F&& f) -> decltype(f()) {
    if (!tracking_) return f();
    stack_.push_back(std::move(segment));
    auto r = f();
    if (!r) record(r.error());
    stack_.pop_back();
    return r;
  }
  void record(ReadError& e) const {
    if (!tracking_ || e.key_path_recorded) return;
    e.key_path = stack_;
    e.key_path.insert(e.key_path.end(), e.inner_path.begin(), e.inner_path.end());
    e.key_path_recorded = true;
  }
  bool tracking() const { return tracking_; }

 private:
  bool tracking_;
  KeyPath stack_;
};

template <class T, class = void>
struct Reader;

template <class T>
std::expected<T, ReadError> read_value(Ctx& c, const FieldOptions& o = {}) {
  return Reader<T>::read(c, o);
}

// Owned names with views for messages; copies keep their views pointing at their own names.
class NameList {
 public:
  NameList() = default;
  NameList(const NameList& o) : names_(o.names_) { rebuild(); }
  NameList(NameList&& o) noexcept : names_(std::move(o.names_)) { rebuild(); }
  NameList& operator=(NameList o) noexcept {
    names_ = std::move(o.names_);
    rebuild();
    return *this;
  }
  void add(std::string_view name) {
    names_.emplace_back(name);
    rebuild();
  }
  std::span<const std::string_view> views() const { return views_; }
  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t i) const { return views_[i]; }

 private:
  void rebuild() {
    views_.clear();
    for (auto& n : names_) views_.push_back(n);
  }
  std::vector<std::string> names_;
  std::vector<std::string_view> views_;
};

// ---- Type-erased engine -------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Default };

struct FieldInfo {
  Presence presence = Presence::Required;
  bool needs_position = false;
  std::function<std::expected<void, ReadError>(Ctx&, void*)> read;
  std::function<void(void*)> set_default;
};

struct RecordInfo {
  std::string expected;  // "struct X" or "struct variant E::V"
  std::vector<FieldInfo> fields;
  NameList keys;  // one per field, in declaration order
  bool refuse_unknown = true;
  bool refuse_repeated = true;
  bool positional = true;
  // Set: unknown keys are kept by this function (the key as read) rather than refused or skipped.
  std::function<std::expected<void, ReadError>(Ctx&, void*, std::string&&)> keep_unknown;
};

std::expected<void, ReadError> read_record(Ctx& c, const RecordInfo& info, void* out);

std::expected<std::uint64_t, ReadError> read_unsigned(Ctx& c, std::uint64_t max, std::string_view expected);
std::expected<std::int64_t, ReadError> read_signed(Ctx& c, std::int64_t min, std::int64_t max,
                                                   std::string_view expected);
std::expected<double, ReadError> read_float(Ctx& c, std::string_view expected);

// The tag and the remaining entries (or elements) of a tagged value.
struct TaggedParts {
  std::size_t variant = 0;
  Value rest;  // a Map (mapping form) or a Seq (elements after the tag)
};
std::expected<TaggedParts, ReadError> read_tagged_parts(Ctx& c, std::string_view expected,
                                                        std::span<const std::string_view> tags);

// ---- Descriptions ---------------------------------------------------------------------------

template <class R>
class RecordDesc {
 public:
  explicit RecordDesc(std::string_view name) { info_.expected = msg::struct_text(name); }
  // The body of struct variant `variant` of the tagged enum `enum_name`.
  static RecordDesc variant_body(std::string_view enum_name, std::string_view variant) {
    RecordDesc d("");
    d.info_.expected = msg::struct_variant_text(enum_name, variant);
    return d;
  }

  template <class T>
  RecordDesc& required(std::string_view key, T R::*member, FieldOptions o = {}) {
    return add(key, Presence::Required, member, o, nullptr);
  }
  template <class T>
  RecordDesc& optional(std::string_view key, std::optional<T> R::*member, FieldOptions o = {}) {
    FieldInfo f;
    f.presence = Presence::Optional;
    f.read = [member, o](Ctx& c, void* r) -> std::expected<void, ReadError> {
      VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
      if (absent) {
        static_cast<R*>(r)->*member = std::nullopt;
        return {};
      }
      VANTRO_TRY_ASSIGN(static_cast<R*>(r)->*member, Reader<T>::read(c, o));
      return {};
    };
    f.set_default = [member](void* r) { static_cast<R*>(r)->*member = std::nullopt; };
    info_.fields.push_back(std::move(f));
    info_.keys.add(key);
    return *this;
  }
  template <class T, class D>
  RecordDesc& defaulted(std::string_view key, T R::*member, D default_value, FieldOptions o = {}) {
    return add(key, Presence::Default, member, o,
               [member, d = T(std::move(default_value))](void* r) { static_cast<R*>(r)->*member = d; });
  }
  // A key read by a function of its own (for values no member type describes). `set_default`
  // runs when the key is absent; a Required key has none.
  RecordDesc& custom(std::string_view key, Presence p,
                     std::function<std::expected<void, ReadError>(Ctx&, R&)> read,
                     std::function<void(R&)> set_default = {}) {
    FieldInfo f;
    f.presence = p;
    f.read = [read = std::move(read)](Ctx& c, void* r) { return read(c, *static_cast<R*>(r)); };
    if (set_default) f.set_default = [d = std::move(set_default)](void* r) { d(*static_cast<R*>(r)); };
    info_.fields.push_back(std::move(f));
    info_.keys.add(key);
    return *this;
  }
  // The optional key added last must be written in the positional form (it has no default there).
  RecordDesc& needs_position() {
    info_.fields.back().needs_position = true;
    return *this;
  }
  RecordDesc& skip_unknown() {
    info_.refuse_unknown = false;
    return *this;
  }
  RecordDesc& mapping_only() {
    info_.positional = false;
    return *this;
  }
  // A repeated key is read again, its later value replacing the earlier, rather than refused.
  RecordDesc& read_repeated_keys() {
    info_.refuse_repeated = false;
    return *this;
  }
  // Unknown keys are kept in `member` with their values buffered (strings owned), in document
  // order, for a reading of their own after the record's.
  RecordDesc& keep_unknown(Map R::*member) {
    info_.keep_unknown = [member](Ctx& c, void* r, std::string&& key) -> std::expected<void, ReadError> {
      VANTRO_TRY_ASSIGN(Value v, c.src.buffer());
      v.own_strings();
      (static_cast<R*>(r)->*member).push_back(Entry{Value::string(std::move(key)), std::move(v)});
      return {};
    };
    return *this;
  }
  // Unknown keys are handed to `keep` (the key as read, the source standing before its value).
  RecordDesc& keep_unknown_with(std::function<std::expected<void, ReadError>(Ctx&, R&, std::string&&)> keep) {
    info_.keep_unknown = [keep = std::move(keep)](Ctx& c, void* r, std::string&& key) {
      return keep(c, *static_cast<R*>(r), std::move(key));
    };
    return *this;
  }
  // A key whose value is the one-variant tag `name` (written as the name, or as it is written for
  // a unit variant where the source allows that); required.
  RecordDesc& tag_key(std::string_view key, std::string_view name) {
    FieldInfo f;
    f.read = [names = std::make_shared<NameList>(single_name(name))](Ctx& c, void*) -> std::expected<void, ReadError> {
      VANTRO_TRY(c.src.read_variant(names->views(), VariantUse::Enum, "variant identifier"));
      return {};
    };
    info_.fields.push_back(std::move(f));
    info_.keys.add(key);
    return *this;
  }

  const RecordInfo& info() const { return info_; }

  std::expected<R, ReadError> read(Ctx& c) const {
    R out{};
    VANTRO_TRY(read_record(c, info_, &out));
    return out;
  }

 private:
  template <class T>
  RecordDesc& add(std::string_view key, Presence p, T R::*member, FieldOptions o, std::function<void(void*)> def) {
    FieldInfo f;
    f.presence = p;
    f.read = [member, o](Ctx& c, void* r) -> std::expected<void, ReadError> {
      VANTRO_TRY_ASSIGN(static_cast<R*>(r)->*member, Reader<T>::read(c, o));
      return {};
    };
    f.set_default = std::move(def);
    info_.fields.push_back(std::move(f));
    info_.keys.add(key);
    return *this;
  }

  static NameList single_name(std::string_view name) {
    NameList n;
    n.add(name);
    return n;
  }

  RecordInfo info_;
};

// A string enum: a fixed list of wire names in declaration order.
template <class E>
class EnumDesc {
 public:
  EnumDesc(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> values) : name_(name) {
    for (auto& [n, v] : values) {
      names_.add(n);
      values_.push_back(v);
    }
  }
  // The expected text when a YAML mapping or sequence stands where the name should be
  // ("variant identifier" unless set; records whose rules name "a YAML tag starting with '!'" set it).
  EnumDesc& yaml_collection_expected(std::string_view text) {
    collection_expected_ = text;
    return *this;
  }
  const std::string& name() const { return name_; }
  std::span<const std::string_view> names() const { return names_.views(); }
  // The values, in the order of `names()`.
  std::span<const E> values() const { return values_; }

  std::expected<E, ReadError> read(Ctx& c) const {
    VANTRO_TRY_ASSIGN(std::size_t i, c.src.read_variant(names_.views(), VariantUse::Enum, collection_expected_));
    return values_[i];
  }

 private:
  std::string name_;
  NameList names_;
  std::vector<E> values_;
  std::string collection_expected_ = "variant identifier";
};

inline constexpr std::string_view kYamlTagExpected = "a YAML tag starting with '!'";

// A tagged enum (tag key `kind`): variants in declaration order, each a unit, a body record or an
// empty body (a record without keys that refuses every key).
template <class T>
class TaggedDesc {
 public:
  explicit TaggedDesc(std::string_view enum_name)
      : name_(enum_name), expected_(fmt_expected(enum_name)) {}

  // Unit variant: any other keys of the mapping are dropped; the sequence form takes no elements.
  TaggedDesc& unit(std::string_view tag, T value) {
    return push(tag, [value](Ctx& c, const Value& rest) -> std::expected<T, ReadError> {
      if (rest.kind() == Value::Kind::Seq && !rest.items().empty())
        return std::unexpected(
            c.src.error(msg::invalid_length(rest.items().size(), msg::elements_in_sequence(0))));
      return value;
    });
  }
  // Body variant: `describe` adds the body's keys to the description of "struct variant E::V".
  template <class V>
  TaggedDesc& body(std::string_view tag, std::string_view variant, const std::function<void(RecordDesc<V>&)>& describe) {
    auto desc = std::make_shared<RecordDesc<V>>(RecordDesc<V>::variant_body(name_, variant));
    describe(*desc);
    return push(tag, [desc](Ctx& c, const Value& rest) -> std::expected<T, ReadError> {
      BufferedSource src(rest, c.src.syntax());
      Ctx inner(src, false);
      VANTRO_TRY_ASSIGN(V v, desc->read(inner));
      return T(std::move(v));
    });
  }
  // Empty-body variant: a body with no keys.
  template <class V>
  TaggedDesc& empty_body(std::string_view tag, std::string_view variant) {
    return body<V>(tag, variant, [](RecordDesc<V>&) {});
  }

  const std::string& name() const { return name_; }
  const std::string& expected() const { return expected_; }
  std::span<const std::string_view> tags() const { return tags_.views(); }

  std::expected<T, ReadError> read(Ctx& c) const {
    Source::Here here = c.src.here();
    VANTRO_TRY_ASSIGN(TaggedParts parts, read_tagged_parts(c, expected_, tags_.views()));
    auto v = bodies_[parts.variant](c, parts.rest);
    if (!v) c.src.locate_at(v.error(), here);
    return v;
  }

 private:
  static std::string fmt_expected(std::string_view n) { return "internally tagged enum " + std::string(n); }
  using BodyReader = std::function<std::expected<T, ReadError>(Ctx&, const Value&)>;
  TaggedDesc& push(std::string_view tag, BodyReader reader) {
    tags_.add(tag);
    bodies_.push_back(std::move(reader));
    return *this;
  }

  std::string name_;
  std::string expected_;
  NameList tags_;
  std::vector<BodyReader> bodies_;
};

// An untagged value: the value is buffered whole and `try_forms(value, syntax)` picks the form
// (std::nullopt when none fits, giving "data did not match any variant of untagged enum {name}";
// an error of its own ends the read with that error).
template <class T, class F>
std::expected<T, ReadError> read_untagged(Ctx& c, std::string_view type_name, F&& try_forms) {
  Source::Here here = c.src.here();
  VANTRO_TRY_ASSIGN(Value v, c.src.buffer());
  std::expected<std::optional<T>, ReadError> r = try_forms(static_cast<const Value&>(v), c.src.syntax());
  ReadError e;
  if (r && *r) return std::move(**r);
  if (r) {
    e = c.src.error("data did not match any variant of untagged enum " + std::string(type_name));
  } else {
    e = std::move(r.error());
    e.syntax = c.src.syntax();
  }
  c.src.locate_at(e, here);
  return std::unexpected(std::move(e));
}

// ---- Readers of the built-in member types -----------------------------------------------------

template <class T>
concept DocumentDescribed = requires { document_description(std::type_identity<T>{}); };

template <class T>
struct Reader<T, std::enable_if_t<DocumentDescribed<T>>> {
  static std::expected<T, ReadError> read(Ctx& c, const FieldOptions&) {
    return document_description(std::type_identity<T>{}).read(c);
  }
};

template <>
struct Reader<bool> {
  static std::expected<bool, ReadError> read(Ctx& c, const FieldOptions&) { return c.src.read_bool(); }
};

template <>
struct Reader<std::string> {
  static std::expected<std::string, ReadError> read(Ctx& c, const FieldOptions&) {
    return c.src.read_string("a string");
  }
};

template <>
struct Reader<Value> {
  static std::expected<Value, ReadError> read(Ctx& c, const FieldOptions&) {
    auto v = c.src.buffer();
    if (v) v->own_strings();
    return v;
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr NumberType natural() {
    if constexpr (std::is_signed_v<T>) return sizeof(T) <= 4 ? NumberType::I32 : NumberType::I64;
    else if constexpr (sizeof(T) <= 2) return NumberType::U16;
    else if constexpr (sizeof(T) <= 4) return NumberType::U32;
    else return NumberType::U64;
  }
  static std::expected<T, ReadError> read(Ctx& c, const FieldOptions& o) {
    std::string_view expected = number_text(o.number.value_or(natural()));
    if constexpr (std::is_signed_v<T>) {
      VANTRO_TRY_ASSIGN(auto v, read_signed(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected));
      return static_cast<T>(v);
    } else {
      VANTRO_TRY_ASSIGN(auto v, read_unsigned(c, std::numeric_limits<T>::max(), expected));
      return static_cast<T>(v);
    }
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::expected<T, ReadError> read(Ctx& c, const FieldOptions& o) {
    auto natural = sizeof(T) == 4 ? NumberType::F32 : NumberType::F64;
    VANTRO_TRY_ASSIGN(double v, read_float(c, number_text(o.number.value_or(natural))));
    if constexpr (sizeof(T) < sizeof(double)) {
      // A value whose nearest narrower one is infinite (from halfway past the largest value on)
      // is refused rather than held as an infinity, which no writer could write back.
      using L = std::numeric_limits<T>;
      const double kOverflow = static_cast<double>(L::max()) + std::ldexp(1.0, L::max_exponent - L::digits - 1);
      if (std::fabs(v) >= kOverflow) {
        ReadError e = c.src.error(msg::invalid_value(msg::describe_float(v, c.src.syntax()),
                                                     number_text(o.number.value_or(natural))));
        c.src.locate_last(e);
        return std::unexpected(std::move(e));
      }
    }
    return static_cast<T>(v);
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::expected<std::optional<T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
    if (absent) return std::optional<T>();
    VANTRO_TRY_ASSIGN(T v, Reader<T>::read(c, o));
    return std::optional<T>(std::move(v));
  }
};

// Walks a sequence (an empty YAML value is an empty one); `each(index)` reads one element.
std::expected<void, ReadError> read_sequence(Ctx& c, const std::function<std::expected<void, ReadError>(std::uint64_t)>& each);
// Walks a string-keyed map (an empty YAML value is an empty one); `each(key)` reads one value.
std::expected<void, ReadError> read_string_map(Ctx& c, const std::function<std::expected<void, ReadError>(std::string&&)>& each);

// Lists and sets: each element read in turn; `C` grows with `add`.
template <class C, class T>
std::expected<C, ReadError> read_elements(Ctx& c, const FieldOptions& o) {
  C out;
  VANTRO_TRY(read_sequence(c, [&](std::uint64_t) -> std::expected<void, ReadError> {
    VANTRO_TRY_ASSIGN(T v, Reader<T>::read(c, o));
    if constexpr (requires { out.push_back(std::move(v)); }) {
      out.push_back(std::move(v));
    } else {
      out.insert(std::move(v));
    }
    return {};
  }));
  return out;
}

template <class T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    return read_elements<std::vector<T>, T>(c, o);
  }
};

template <class T>
struct Reader<std::set<T>> {
  static std::expected<std::set<T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    return read_elements<std::set<T>, T>(c, o);
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    std::map<std::string, T> out;
    VANTRO_TRY(read_string_map(c, [&](std::string&& key) -> std::expected<void, ReadError> {
      VANTRO_TRY_ASSIGN(T v, Reader<T>::read(c, o));
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    }));
    return out;
  }
};

// ---- Whole documents ----------------------------------------------------------------------------

namespace detail {
ReadError out_of_memory();
ReadError internal_failure();
void finish_error(Ctx& c, ReadError& e);
}  // namespace detail

namespace detail {
// A whole reading keeps its exceptions: out of memory becomes a reader error.
inline std::unexpected<ReadError> reading_failure(const base::Failure& f) {
  return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory ? out_of_memory() : internal_failure());
}
// Runs a whole reading under that guard (the name readers written before the shared guard use).
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  return base::guard(reading_failure, std::forward<F>(f));
}
}  // namespace detail

// Reads a whole JSON document as a T; only whitespace may follow the value.
template <class T>
std::expected<T, ReadError> read_json(std::string_view text, unsigned depth_limit = 128) {
  return detail::guarded([&]() -> std::expected<T, ReadError> {
    JsonReader reader(text, depth_limit);
    JsonSource src(reader);
    Ctx c(src, true);
    auto v = Reader<T>::read(c, FieldOptions{});
    if (!v) {
      detail::finish_error(c, v.error());
      reader.locate(v.error());
      return v;
    }
    VANTRO_TRY(reader.finish());
    return v;
  });
}

// Reads a whole YAML document (one document only) as a T.
template <class T>
std::expected<T, ReadError> read_yaml(std::string_view text, unsigned depth_limit = 128) {
  return detail::guarded([&]() -> std::expected<T, ReadError> {
    VANTRO_TRY_ASSIGN(auto doc, YamlDocument::parse(text, depth_limit));
    YamlSource src(doc, depth_limit);
    Ctx c(src, true);
    auto v = Reader<T>::read(c, FieldOptions{});
    if (!v) detail::finish_error(c, v.error());
    return v;
  });
}

// Reads a T from a buffered value (no positions, no key path).
template <class T>
std::expected<T, ReadError> read_from_value(const Value& value, Syntax syntax = Syntax::Plain) {
  return detail::guarded([&]() -> std::expected<T, ReadError> {
    BufferedSource src(value, syntax);
    Ctx c(src, false);
    return Reader<T>::read(c, FieldOptions{});
  });
}

// Reads a document file whole, refusing files larger than `max_bytes`.
std::expected<std::string, ReadError> read_document_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace vantro::document
