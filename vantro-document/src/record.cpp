/*
 * Reads typed data (records, sequences, string-keyed maps, numbers and tagged variants) from the
 * document source c.src, which reports the shape of the next value and yields keys and elements
 * one at a time. A record is described by a RecordInfo whose per-field read and set_default
 * callbacks write through an untyped out pointer, so the same loops serve every record type. Each
 * container is read between enter and leave via in_container, and each key or element step runs
 * through c.tracked under a path segment naming it, for error paths. A document file can also be
 * loaded into memory under a byte cap.
 */
#include "vantro/document/record.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace vantro::document {

// The trailing return covers values outside the listed enumerators.
std::string_view number_text(NumberType type) {
  switch (type) {
    case NumberType::U16: return "u16";
    case NumberType::U32: return "u32";
    case NumberType::U64: return "u64";
    case NumberType::Usize: return "usize";
    case NumberType::I32: return "i32";
    case NumberType::I64: return "i64";
    case NumberType::F32: return "f32";
    case NumberType::F64: return "f64";
  }
  return "number";
}

namespace {

using Void = std::expected<void, ReadError>;

// Runs `body` inside the container at hand; a failure leaving it is positioned at the container.
template <class F>
Void in_container(Ctx& c, F&& body) {
  // leave runs on both the success and failure paths so each enter is paired, and the error is
  // located before leave while the container is still current.
  if (auto e = c.src.enter(); !e) return e;
  Void r = body();
  if (!r) c.src.locate_container(r.error());
  c.src.leave();
  return r;
}

// Linear search; the first matching key wins, and SIZE_MAX means no field has that key.
std::size_t find_key(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    if (info.keys[i] == key) return i;
  return SIZE_MAX;
}

// After the entries: absent keys take their defaults; the first absent required key fails.
Void finish_record(Ctx& c, const RecordInfo& info, void* out, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldInfo& f = info.fields[i];
    // Only the first absent required field is reported. Defaults for earlier absent fields have
    // already been written to out by then.
    if (f.presence == Presence::Required) return std::unexpected(c.src.error(msg::missing_field(info.keys[i])));
    if (f.set_default) f.set_default(out);
  }
  return {};
}

// Text keys are looked up by name, integer keys select a field by position, and any other key kind
// fails. seen marks fields read so finish_record can fill the rest.
Void read_mapping(Ctx& c, const RecordInfo& info, void* out) {
  std::vector<bool> seen(info.fields.size(), false);
  return in_container(c, [&]() -> Void {
    for (;;) {
      VANTRO_TRY_ASSIGN(auto k, c.src.next_key());
      if (!k) break;
      const Key& key = *k;
      std::size_t idx = SIZE_MAX;
      std::string slot;  // the key as read, owned: the reader may reuse its buffer
      PathSegment segment = PathSegment::unknown();
      if (key.kind == Key::Kind::Text) {
        slot = key.text;
        idx = find_key(info, slot);
        segment = PathSegment::key(slot);
      } else if (key.kind == Key::Kind::Index) {
        // An integer key is named by its decimal text in the path; 2 selects the third field.
        slot = std::to_string(key.index);
        segment = PathSegment::key(slot);
        if (key.index < info.fields.size()) {
          idx = static_cast<std::size_t>(key.index);
        } else if (info.refuse_unknown) {
          return c.tracked(std::move(segment), [&]() -> Void {
            return std::unexpected(c.src.key_error(msg::invalid_value(
                fmt::format("integer `{}`", key.index), fmt::format("field index 0 <= i < {}", info.fields.size()))));
          });
        }
      } else {
        return c.tracked(PathSegment::unknown(), [&]() -> Void {
          return std::unexpected(c.src.key_error(msg::invalid_type(key.found, "field identifier")));
        });
      }
      // Unknown keys go to keep_unknown when present, else fail when refused, else their value is
      // skipped.
      if (idx == SIZE_MAX) {
        if (info.keep_unknown) {
          VANTRO_TRY(c.tracked(std::move(segment), [&] { return info.keep_unknown(c, out, std::move(slot)); }));
          continue;
        }
        if (info.refuse_unknown) {
          return c.tracked(std::move(segment), [&]() -> Void {
            return std::unexpected(c.src.key_error(msg::unknown_field(slot, info.keys.views())));
          });
        }
        if (auto s = c.tracked(std::move(segment), [&] { return c.src.skip(); }); !s) return s;
        continue;
      }
      // When repeats are allowed, the field is read again into the same out.
      if (seen[idx] && info.refuse_repeated)
        return std::unexpected(c.src.after_key_error(msg::duplicate_field(info.keys[idx])));
      seen[idx] = true;
      if (auto r = c.tracked(std::move(segment), [&] { return info.fields[idx].read(c, out); }); !r) return r;
    }
    return finish_record(c, info, out, seen);
  });
}

// Reads a sequence as the fields in declaration order. A shorter sequence is accepted when every
// missing field may be left off; a longer one is handled by end_positional.
Void read_positional(Ctx& c, const RecordInfo& info, void* out) {
  return in_container(c, [&]() -> Void {
    const std::size_t n = info.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      VANTRO_TRY_ASSIGN(auto more, c.src.next_element());
      if (!more) {
        // The sequence ended: the remaining keys take their defaults where they may be left off.
        for (std::size_t j = i; j < n; ++j) {
          const FieldInfo& f = info.fields[j];
          // With fields [Required, Default, Optional without needs_position], a one-element
          // sequence fills the second by default and leaves the third to its default. A Required
          // field, or an Optional one that needs its position, makes a short sequence fail.
          bool may_leave_off = f.presence == Presence::Default || (f.presence == Presence::Optional && !f.needs_position);
          if (!may_leave_off)
            return std::unexpected(c.src.error(msg::invalid_length(j, msg::with_elements(info.expected, n))));
          if (f.set_default) f.set_default(out);
        }
        return {};
      }
      if (auto r = c.tracked(PathSegment::at(i), [&] { return info.fields[i].read(c, out); }); !r) return r;
    }
    return c.src.end_positional(n);
  });
}

// Before a list or map: true when `shape` stands there, false for an empty YAML value (consumed:
// an empty collection), an "invalid type" error naming `expected` otherwise.
std::expected<bool, ReadError> open_collection(Ctx& c, Shape shape, std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto at, c.src.peek());
  if (at == Shape::Empty) {
    c.src.take_empty();
    return false;
  }
  if (at != shape) return std::unexpected(c.src.invalid_type(expected));
  return true;
}

}  // namespace

// A map always reads as a record, a sequence only when the record is positional and the source
// allows positional records; anything else fails naming info.expected.
std::expected<void, ReadError> read_record(Ctx& c, const RecordInfo& info, void* out) {
  VANTRO_TRY_ASSIGN(auto shape, c.src.peek());
  switch (shape) {
    case Shape::Map: return read_mapping(c, info, out);
    case Shape::Seq:
      if (info.positional && c.src.positional_records()) return read_positional(c, info, out);
      break;
    case Shape::Empty: {
      // YAML: nothing written reads as an empty mapping.
      Source::Here here = c.src.here();
      c.src.take_empty();
      auto r = finish_record(c, info, out, std::vector<bool>(info.fields.size(), false));
      if (!r) c.src.locate_at(r.error(), here);
      return r;
    }
    default: break;
  }
  return std::unexpected(c.src.invalid_type(info.expected));
}

std::expected<void, ReadError> read_sequence(Ctx& c,
                                             const std::function<std::expected<void, ReadError>(std::uint64_t)>& each) {
  // An empty YAML value reads as an empty sequence. next_element only says an element follows;
  // each is handed its index and reads the element itself.
  VANTRO_TRY_ASSIGN(auto present, open_collection(c, Shape::Seq, "a sequence"));
  if (!present) return {};
  return in_container(c, [&]() -> Void {
    for (std::uint64_t i = 0;; ++i) {
      VANTRO_TRY_ASSIGN(auto more, c.src.next_element());
      if (!more) return {};
      if (auto r = c.tracked(PathSegment::at(i), [&] { return each(i); }); !r) return r;
    }
  });
}

std::expected<void, ReadError> read_string_map(
    Ctx& c, const std::function<std::expected<void, ReadError>(std::string&&)>& each) {
  VANTRO_TRY_ASSIGN(auto present, open_collection(c, Shape::Map, "a map"));
  if (!present) return {};
  return in_container(c, [&]() -> Void {
    for (;;) {
      VANTRO_TRY_ASSIGN(auto k, c.src.next_key());
      if (!k) return {};
      const Key& key = *k;
      // Integer keys and other non-text keys are refused, with an integer named by its value in
      // the message.
      if (key.kind != Key::Kind::Text) {
        std::string found = key.kind == Key::Kind::Index ? fmt::format("integer `{}`", key.index) : key.found;
        return c.tracked(PathSegment::unknown(), [&]() -> Void {
          return std::unexpected(c.src.key_error(msg::invalid_type(found, "a string")));
        });
      }
      // Two owned copies are made: one is moved into each, the other stays alive for the path
      // segment while each runs.
      std::string slot(key.text);
      if (auto r = c.tracked(PathSegment::key(slot), [&] { return each(std::string(slot)); }); !r) return r;
    }
  });
}

// Only a u64 no larger than max is accepted. A float fails as an invalid type; a negative integer
// or one above max fails as an invalid value, so with max 65535, "70000" and "-1" are invalid
// values and "1.5" an invalid type.
std::expected<std::uint64_t, ReadError> read_unsigned(Ctx& c, std::uint64_t max, std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto v, c.src.read_number(expected));
  if (v.kind() == Value::Kind::U64 && v.as_u64() <= max) return v.as_u64();
  ReadError e = c.src.error(v.kind() == Value::Kind::F64
                                ? msg::invalid_type(msg::describe(v, c.src.syntax()), expected)
                                : msg::invalid_value(msg::describe(v, c.src.syntax()), expected));
  c.src.locate_last(e);
  return std::unexpected(std::move(e));
}

std::expected<std::int64_t, ReadError> read_signed(Ctx& c, std::int64_t min, std::int64_t max,
                                                   std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto v, c.src.read_number(expected));
  // Negative integers arrive as i64 and non-negative ones as u64, so both kinds are checked; for
  // i32, "5" comes as u64 5 and passes through the second test.
  if (v.kind() == Value::Kind::I64 && v.as_i64() >= min && v.as_i64() <= max) return v.as_i64();
  // An unsigned value above the signed range is refused, never turned into a float.
  if (v.kind() == Value::Kind::U64 && v.as_u64() <= static_cast<std::uint64_t>(max))
    return static_cast<std::int64_t>(v.as_u64());
  ReadError e = c.src.error(v.kind() == Value::Kind::F64
                                ? msg::invalid_type(msg::describe(v, c.src.syntax()), expected)
                                : msg::invalid_value(msg::describe(v, c.src.syntax()), expected));
  c.src.locate_last(e);
  return std::unexpected(std::move(e));
}

std::expected<double, ReadError> read_float(Ctx& c, std::string_view expected) {
  VANTRO_TRY_ASSIGN(auto v, c.src.read_number(expected));
  switch (v.kind()) {
    // Integers beyond 2^53 round to the nearest double, so 9007199254740993 becomes
    // 9007199254740992.
    case Value::Kind::U64: return static_cast<double>(v.as_u64());
    case Value::Kind::I64: return static_cast<double>(v.as_i64());
    default: return v.as_f64();
  }
}

// Splits a tagged variant into its tag and the remaining content. In a map the tag is the value
// under "kind", wherever it appears; in a sequence it is the first element. Every other entry or
// element is buffered as a Value in order, so it can be read later once the variant is known.
std::expected<TaggedParts, ReadError> read_tagged_parts(Ctx& c, std::string_view expected,
                                                        std::span<const std::string_view> tags) {
  VANTRO_TRY_ASSIGN(auto shape, c.src.peek());
  TaggedParts parts;
  auto read_tag = [&](PathSegment segment) -> Void {
    return c.tracked(std::move(segment), [&]() -> Void {
      VANTRO_TRY_ASSIGN(auto i, c.src.read_variant(tags, VariantUse::Tag, "variant identifier"));
      parts.variant = i;
      return {};
    });
  };
  if (shape == Shape::Map) {
    Map rest;
    bool tagged = false;
    auto r = in_container(c, [&]() -> Void {
      for (;;) {
        VANTRO_TRY_ASSIGN(auto k, c.src.next_key());
        if (!k) break;
        const Key& key = *k;
        if (key.kind == Key::Kind::Text && key.text == "kind") {
          // A second "kind" key fails, even when repeated keys would otherwise be allowed.
          if (tagged) return std::unexpected(c.src.after_key_error(msg::duplicate_field("kind")));
          tagged = true;
          if (auto t = read_tag(PathSegment::key("kind")); !t) return t;
          continue;
        }
        Value k_value;
        PathSegment segment = PathSegment::unknown();
        if (key.kind == Key::Kind::Index) {
          k_value = Value::u64(key.index);
          segment = PathSegment::key(std::to_string(key.index));
        } else if (key.kind == Key::Kind::Text) {
          // The source's own parsed value for the key is kept when it gave one; otherwise the key
          // text becomes a string.
          k_value = key.buffered.is_null() ? Value::string(std::string(key.text)) : key.buffered;
          // A YAML boolean or integer key is named by its canonical text.
          switch (k_value.kind()) {
            case Value::Kind::Bool: segment = PathSegment::key(k_value.as_bool() ? "true" : "false"); break;
            case Value::Kind::U64: segment = PathSegment::key(std::to_string(k_value.as_u64())); break;
            case Value::Kind::I64: segment = PathSegment::key(std::to_string(k_value.as_i64())); break;
            default: segment = PathSegment::key(std::string(key.text)); break;
          }
        } else {
          k_value = key.buffered;
        }
        VANTRO_TRY_ASSIGN(auto v, c.tracked(std::move(segment), [&] { return c.src.buffer(); }));
        // Buffered values outlive this read, so their strings are made owned before they are kept.
        v.own_strings();
        rest.push_back(Entry{std::move(k_value), std::move(v)});
      }
      // The tag is checked only after all entries, since "kind" may come last.
      if (!tagged) return std::unexpected(c.src.error(msg::missing_field("kind")));
      return {};
    });
    VANTRO_TRY(r);
    parts.rest = Value::map(std::move(rest));
    return parts;
  }
  if (shape == Shape::Seq) {
    Seq rest;
    auto r = in_container(c, [&]() -> Void {
      VANTRO_TRY_ASSIGN(auto more, c.src.next_element());
      // An empty sequence has no tag element.
      if (!more) return std::unexpected(c.src.error(msg::missing_field("kind")));
      if (auto t = read_tag(PathSegment::at(0)); !t) return t;
      for (std::uint64_t i = 1;; ++i) {
        VANTRO_TRY_ASSIGN(auto next, c.src.next_element());
        if (!next) return {};
        VANTRO_TRY_ASSIGN(auto v, c.tracked(PathSegment::at(i), [&] { return c.src.buffer(); }));
        v.own_strings();
        rest.push_back(std::move(v));
      }
    });
    VANTRO_TRY(r);
    parts.rest = Value::seq(std::move(rest));
    return parts;
  }
  return std::unexpected(c.src.invalid_type(expected));
}

namespace detail {

ReadError out_of_memory() { return ReadError::plain("out of memory while reading the document; the document is too large for this process"); }
ReadError internal_failure() { return ReadError::plain("internal failure while reading the document"); }

void finish_error(Ctx& c, ReadError& e) { c.record(e); }

}  // namespace detail

// Reads the whole file in 64 KiB chunks; the unique_ptr closes it on every return path. A file of
// exactly max_bytes is accepted.
std::expected<std::string, ReadError> read_document_file(const std::string& path, std::uint64_t max_bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(ReadError::plain(fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) break;
    // The cap is checked before appending, so memory never grows past max_bytes; with max_bytes
    // 100000 the second full chunk, 131072 bytes in all, fails.
    if (out.size() + n > max_bytes)
      return std::unexpected(ReadError::plain(fmt::format(
          "{} is larger than the {} bytes allowed for this document; shorten the file or check that the right file "
          "was given",
          path, max_bytes)));
    out.append(buf, n);
  }
  // fread returns 0 on both end of file and a read error; ferror tells them apart.
  if (std::ferror(f.get()))
    return std::unexpected(ReadError::plain(fmt::format("cannot read {}: {}", path, std::strerror(errno))));
  return out;
}

}  // namespace vantro::document
