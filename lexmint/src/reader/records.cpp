/*
 * Reads buffered nodes into scalars, pairs, records and enums, and builds the failure messages
 * these readers share. A Node pairs a value pointer with a road, and some messages depend on the
 * road. A record is read either from a map, matched by key with unknown keys skipped and
 * duplicates rejected, or by position from an array. read_record_entries applies the map rules to
 * entries kept earlier by read_outer_type, which first checks the `type` key with a one-name enum.
 */
#include "reader/records.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lexmint/unicode.hpp"

namespace lexmint::reader {

Message invalid_type(const Buffered& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}
Message invalid_value(const Buffered& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected);
}
Message invalid_length(std::uint64_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}
Message missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
Message duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
Message untagged(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}
// For example, elements(1) gives "1 element" and elements(3) gives "3 elements".
std::string elements(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// Example: the names a, b, c give "expected one of `a`, `b`, `c`", and two names are joined with
// "or".
Message unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

R<bool> read_bool(Node n) {
  if (n.kind() == K::Bool) return n.v->as_bool();
  return fail(invalid_type(*n.v, "a boolean"));
}

// Unsigned values above 4294967295 and every signed value fail as invalid values. Any other kind
// fails as the wrong type.
R<std::uint32_t> read_u32(Node n) {
  switch (n.kind()) {
    case K::U64:
      if (n.v->as_u64() <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n.v->as_u64());
      return fail(invalid_value(*n.v, "u32"));
    case K::I64: return fail(invalid_value(*n.v, "u32"));
    default: return fail(invalid_type(*n.v, "u32"));
  }
}

// Any unsigned value is accepted as is, and a signed value fails as an invalid value.
R<std::uint64_t> read_usize(Node n) {
  switch (n.kind()) {
    case K::U64: return n.v->as_u64();
    case K::I64: return fail(invalid_value(*n.v, "usize"));
    default: return fail(invalid_type(*n.v, "usize"));
  }
}

R<double> read_f64(Node n) {
  switch (n.kind()) {
    case K::U64: return static_cast<double>(n.v->as_u64());
    case K::I64: return static_cast<double>(n.v->as_i64());
    case K::F64: return n.v->as_f64();
    default: return fail(invalid_type(*n.v, "f64"));
  }
}

R<float> read_f32(Node n) {
  switch (n.kind()) {
    case K::U64: return static_cast<float>(n.v->as_u64());
    case K::I64: return static_cast<float>(n.v->as_i64());
    case K::F64: {
      double d = n.v->as_f64();
      // Beyond the largest float (after rounding) the nearest value is infinite.
      if (std::fabs(d) >= 0x1.ffffffp127) return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
      return static_cast<float>(d);
    }
    default: return fail(invalid_type(*n.v, "f32"));
  }
}

R<std::string_view> read_str(Node n) {
  if (n.v->is_string()) return n.v->text();
  return fail(invalid_type(*n.v, "a string"));
}

R<std::string_view> read_borrowed_str(Node n) {
  // Only a string reached on the Text road counts as borrowed. The same string on another road
  // fails as the wrong type.
  if (n.kind() == K::Str && n.road == Road::Text) return n.v->text();
  return fail(invalid_type(*n.v, "a borrowed string"));
}

R<char32_t> read_char(Node n) {
  if (!n.v->is_string()) return fail(invalid_type(*n.v, "a character"));
  std::string_view s = n.v->text();
  std::size_t len = 0;
  // The string must decode to exactly one character covering all of its bytes. "a" passes, while
  // "" and "ab" fail as invalid values.
  char32_t c = s.empty() ? 0 : unicode::decode(s, 0, len);
  if (s.empty() || len != s.size()) return fail(invalid_value(*n.v, "a character"));
  return c;
}

R<std::span<const Buffered>> read_seq(Node n) {
  if (n.kind() == K::Seq) return std::span<const Buffered>(n.v->items());
  return fail(invalid_type(*n.v, "a sequence"));
}

R<void> read_map(Node n, const std::function<R<void>(std::string_view, Node)>& fn) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, "a map"));
  for (const auto& e : n.v->entries())
    if (auto r = fn(e.key.text(), n.child(e.value)); !r) return r;
  return {};
}

// The Tree road reports only the total length. Other roads also say how many elements were read;
// for example, 3 items with 2 read gives "invalid length 3, expected 2 elements in sequence".
Message surplus_elements(Road road, std::size_t length, std::size_t read) {
  if (road == Road::Tree) return invalid_length(length, "fewer elements in array");
  return invalid_length(length, elements(read) + " in sequence");
}

// The first element is read before a short length is reported, so [x] with a bad x reports x's own
// error. Surplus elements fail only after both reads succeed.
R<void> read_pair(Node n, const std::function<R<void>(Node)>& first, const std::function<R<void>(Node)>& second) {
  if (n.kind() != K::Seq) return fail(invalid_type(*n.v, "a tuple of size 2"));
  const auto& items = n.v->items();
  if (items.empty()) return fail(invalid_length(0, "a tuple of size 2"));
  if (auto r = first(n.child(items[0])); !r) return r;
  if (items.size() < 2) return fail(invalid_length(1, "a tuple of size 2"));
  if (auto r = second(n.child(items[1])); !r) return r;
  if (items.size() > 2) return fail(surplus_elements(n.road, items.size(), 2));
  return {};
}

namespace {

// Reports the first required field, in description order, that was not seen. Optional and
// defaulted fields may be absent.
R<void> finish_fields(const RecordDesc& desc, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i)
    if (!seen[i] && desc.fields[i].presence == Presence::Required) return fail(missing_field(desc.fields[i].key));
  return {};
}

// Returns fields.size() for a key that is not in the description, and callers skip it as unknown.
std::size_t field_index(const RecordDesc& desc, std::string_view key) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i)
    if (desc.fields[i].key == key) return i;
  return desc.fields.size();
}

}  // namespace

R<void> read_record(Node n, const RecordDesc& desc, const FieldReader& fn, bool allow_array) {
  if (n.kind() == K::Map) {
    std::vector<bool> seen(desc.fields.size(), false);
    for (const auto& [key, value] : entries_of(n)) {
      std::size_t i = field_index(desc, key);
      if (i == desc.fields.size()) continue;
      if (seen[i]) return fail(duplicate_field(key));
      seen[i] = true;
      if (auto r = fn(i, n.child(*value)); !r) return r;
    }
    return finish_fields(desc, seen);
  }
  // The array form fills fields in order. When items run out, a defaulted field is left untouched,
  // but any other field fails. For example, 3 fields with 1 item and a non-defaulted second field
  // give "invalid length 1, expected struct N with 3 elements".
  if (n.kind() == K::Seq && allow_array) {
    const auto& items = n.v->items();
    std::size_t used = 0;
    for (std::size_t i = 0; i < desc.fields.size(); ++i) {
      if (used < items.size()) {
        if (auto r = fn(i, n.child(items[used++])); !r) return r;
      } else if (desc.fields[i].presence != Presence::Defaulted) {
        return fail(invalid_length(i, fmt::format("struct {} with {}", desc.name, elements(desc.fields.size()))));
      }
    }
    // Items beyond the last field fail only after every field has been read.
    if (used < items.size()) return fail(surplus_elements(n.road, items.size(), used));
    return {};
  }
  return fail(invalid_type(*n.v, fmt::format("struct {}", desc.name)));
}

// Applies the same key rules as the map branch of read_record to entries gathered earlier.
R<void> read_record_entries(std::span<const std::pair<std::string_view, Node>> entries, const RecordDesc& desc,
                            const FieldReader& fn) {
  std::vector<bool> seen(desc.fields.size(), false);
  for (const auto& [key, value] : entries) {
    std::size_t i = field_index(desc, key);
    if (i == desc.fields.size()) continue;
    if (seen[i]) return fail(duplicate_field(key));
    seen[i] = true;
    if (auto r = fn(i, value); !r) return r;
  }
  return finish_fields(desc, seen);
}

R<std::size_t> match_enum_name(std::string_view name, const EnumDesc& desc) {
  for (std::size_t i = 0; i < desc.names.size(); ++i)
    if (desc.names[i] == name) return i;
  return fail(unknown_variant(name, desc.names));
}

// A bare string gives just the variant name. A single-key map gives the name plus an attached
// node, and attach decides which attached values are allowed.
R<EnumValue> read_enum(Node n, const EnumDesc& desc, Attach attach) {
  std::string_view name;
  std::optional<Node> attached;
  if (n.v->is_string()) {
    name = n.v->text();
  } else if (n.kind() == K::Map) {
    auto es = entries_of(n);
    // A map must have exactly one key, the variant name, so {} and maps with two keys fail.
    if (es.size() != 1) return fail(fmt::format("invalid value: map, expected map with a single key"));
    name = es[0].first;
    attached = n.child(*es[0].second);
  } else {
    return fail(invalid_type(*n.v, "string or map"));
  }
  auto index = match_enum_name(name, desc);
  if (!index) return std::unexpected(index.error());
  EnumValue out;
  out.index = *index;
  switch (attach) {
    case Attach::Unit:
    case Attach::UnitOrEmptyMap:
      // Unit accepts no attached value or null. UnitOrEmptyMap also accepts {}, so {"X":{}} reads
      // as the unit variant X.
      if (attached && attached->kind() != K::Null) {
        bool empty_map = attached->kind() == K::Map && attached->v->entries().empty();
        if (!(attach == Attach::UnitOrEmptyMap && empty_map)) return fail(invalid_type(*attached->v, "unit"));
      }
      break;
    case Attach::String:
      if (!attached) return fail("invalid type: unit variant, expected newtype variant");
      if (!attached->v->is_string()) return fail(invalid_type(*attached->v, "a string"));
      out.text = attached->v->text();
      out.attached = attached;
      break;
    case Attach::Record:
      if (!attached) return fail("invalid type: unit variant, expected struct variant");
      out.attached = attached;
      break;
  }
  return out;
}

// Accepts only name, written as a string or as a single-key map holding null.
R<void> read_type_tag(Node n, std::string_view name) {
  const std::string_view names[] = {name};
  auto r = read_enum(n, EnumDesc{names}, Attach::Unit);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The `type` key must appear exactly once and match type_name. Every other entry is kept with a
// buffered road derived from the outer road, to be read later by read_record_entries.
R<Kept> read_outer_type(Node n, std::string_view outer_name, std::string_view type_name) {
  if (n.kind() != K::Map) return fail(invalid_type(*n.v, fmt::format("struct {}", outer_name)));
  Kept kept;
  bool seen_type = false;
  Road inner = buffered_road(n.road);
  for (const auto& [key, value] : entries_of(n)) {
    if (key == "type") {
      if (seen_type) return fail(duplicate_field("type"));
      seen_type = true;
      if (auto r = read_type_tag(n.child(*value), type_name); !r) return std::unexpected(r.error());
      continue;
    }
    kept.entries.emplace_back(key, Node{value, inner});
  }
  if (!seen_type) return fail(missing_field("type"));
  return kept;
}

}  // namespace lexmint::reader
