#include "reader/root.hpp"

#include <fmt/format.h>

#include "reader/components.hpp"
#include "vantro/document/json.hpp"

namespace lexmint::reader {
namespace {

using vantro::document::JsonReader;
template <typename T>
using TR = std::expected<T, ReadError>;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A failure without a place of its own, placed where the reader stands after the enclosing object
// or array has given up: after whitespace, and after its closing bracket when that comes next.
ReadError settle(JsonReader& r, char close, std::string message) {
  r.step_over_close(close);
  return r.error_here(std::move(message));
}

// A key read twice: placed just before the colon that follows it, where the key's reading ended.
ReadError duplicate_key(JsonReader& r, std::string_view key) {
  return r.error_at(r.offset() - 1, duplicate_field(key));
}

// Reads one value straight from the text with a value reader. A refused scalar is placed just
// after it; an array or object (not read) just before it.
template <typename T, typename F>
TR<T> text_value(JsonReader& r, F&& fn) {
  int c = r.peek();
  Buffered v;
  if (c == '[' || c == '{') {
    Buffered placeholder = c == '[' ? Buffered::seq({}) : Buffered::map({});
    auto out = fn(Node{&placeholder, Road::Text});
    // The scalar readers refuse arrays and objects.
    return std::unexpected(r.error_here(out ? std::string("expected value") : out.error()));
  }
  if (c < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (c == '"') {
    bool borrowed = false;
    auto s = r.read_string(&borrowed);
    if (!s) return std::unexpected(s.error());
    v = borrowed ? Buffered::borrowed(*s) : Buffered::string(std::string(*s));
  } else if (c == 't' || c == 'f' || c == 'n') {
    auto l = r.read_literal();
    if (!l) return std::unexpected(l.error());
    v = std::move(*l);
  } else if (c == '-' || is_digit(c)) {
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    v = std::move(*n);
  } else {
    return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
  }
  auto out = fn(Node{&v, Road::Text});
  if (!out) return std::unexpected(r.error_here(out.error()));
  return std::move(*out);
}

// Walks an object whose `{` is next: `on_key` reads each key's value (the reader standing before
// it); the closing brace is consumed at the end.
template <typename F>
TR<void> walk_object(JsonReader& r, F&& on_key) {
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  bool first = true;
  while (true) {
    std::string_view key;
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto k = on_key(key); !k) return k;
  }
  r.end_container();
  return {};
}

// A record that is neither an object nor an array, refused as "struct {name}".
template <typename T>
TR<T> refuse_record(JsonReader& r, std::string_view name) {
  auto expected = fmt::format("struct {}", name);
  auto res = text_value<bool>(r, [&](Node n) -> R<bool> { return fail(invalid_type(*n.v, expected)); });
  return std::unexpected(res.error());
}

// ---------------------------------------------------------------------------------------------
// Enumerations read straight from the text: a string, or an object with one key.

struct TextEnum {
  std::size_t index = 0;
  std::uint64_t fixed = 0;
};

// `fixed_index`: the variant that carries an unsigned size (PaddingStrategy's `Fixed`), if any.
// Failures without a place are returned unplaced (`located` false).
TR<TextEnum> read_text_enum(JsonReader& r, std::span<const std::string_view> names,
                            std::optional<std::size_t> fixed_index = std::nullopt) {
  EnumDesc desc{names};
  int c = r.peek();
  TextEnum out;
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    auto index = match_enum_name(*s, desc);
    if (!index) return std::unexpected(r.error_here(index.error()));
    if (fixed_index && *index == *fixed_index)
      return std::unexpected(ReadError::plain("invalid type: unit variant, expected newtype variant"));
    out.index = *index;
    return out;
  }
  if (c == '{') {
    if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
    int k = r.peek();
    if (k < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
    if (k == '}') return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
    if (k != '"') return std::unexpected(r.error_at(r.offset() + 1, "key must be a string"));
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    auto index = match_enum_name(*s, desc);
    if (!index) return std::unexpected(r.error_here(index.error()));
    out.index = *index;
    int colon = r.peek();
    if (colon < 0) return std::unexpected(r.error_here("EOF while parsing an object"));
    if (colon != ':') return std::unexpected(r.error_at(r.offset() + 1, "expected `:`"));
    r.step_over_close(':');
    if (fixed_index && *index == *fixed_index) {
      auto n = text_value<std::uint64_t>(r, [](Node v) { return read_usize(v); });
      if (!n) return std::unexpected(n.error());
      out.fixed = *n;
    } else {
      auto unit = text_value<bool>(r, [](Node v) -> R<bool> {
        if (v.kind() == K::Null) return true;
        return fail(invalid_type(*v.v, "unit"));
      });
      if (!unit) return std::unexpected(unit.error());
    }
    int close = r.peek();
    if (close < 0) return std::unexpected(r.error_here("EOF while parsing an object"));
    if (close != '}') return std::unexpected(r.error_here("expected value"));
    r.step_over_close('}');
    r.end_container();
    return out;
  }
  if (c < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
  return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
}

// ---------------------------------------------------------------------------------------------
// Records straight from the text (object or array form).

// Reads a record's fields; `field` reads field i at the reader's place. Unplaced failures are
// placed by the record's rule.
template <typename Fn>
TR<void> read_text_record(JsonReader& r, const RecordDesc& desc, Fn&& field) {
  int c = r.peek();
  std::vector<bool> seen(desc.fields.size(), false);
  if (c == '{') {
    auto walked = walk_object(r, [&](std::string_view key) -> TR<void> {
      std::size_t i = 0;
      while (i < desc.fields.size() && desc.fields[i].key != key) ++i;
      if (i == desc.fields.size()) return r.skip_value();
      if (seen[i]) return std::unexpected(duplicate_key(r, desc.fields[i].key));
      seen[i] = true;
      if (auto f = field(i); !f) {
        ReadError e = f.error();
        if (!e.located) e = settle(r, '}', e.message);
        return std::unexpected(e);
      }
      return {};
    });
    if (!walked) return walked;
    for (std::size_t i = 0; i < desc.fields.size(); ++i)
      if (!seen[i] && desc.fields[i].presence == Presence::Required)
        return std::unexpected(r.error_here(missing_field(desc.fields[i].key)));
    return {};
  }
  if (c == '[') {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < desc.fields.size(); ++i) {
      if (!ended) {
        auto more = r.next_element(first);
        if (!more) return std::unexpected(more.error());
        ended = !*more;
      }
      if (ended) {
        if (desc.fields[i].presence == Presence::Defaulted) continue;
        r.end_container();
        return std::unexpected(r.error_here(
            invalid_length(i, fmt::format("struct {} with {}", desc.name, elements(desc.fields.size())))));
      }
      if (auto f = field(i); !f) {
        ReadError e = f.error();
        if (!e.located) e = settle(r, ']', e.message);
        return std::unexpected(e);
      }
    }
    if (!ended) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (*more) return std::unexpected(r.error_at(r.offset() + 1, "trailing characters"));
    }
    r.end_container();
    return {};
  }
  return refuse_record<void>(r, desc.name);
}

constexpr std::string_view kDirections[] = {"Left", "Right"};
constexpr std::string_view kTruncationStrategies[] = {"LongestFirst", "OnlyFirst", "OnlySecond"};
constexpr std::string_view kPaddingStrategies[] = {"BatchLongest", "Fixed"};

TR<TruncationParams> read_truncation(JsonReader& r) {
  static constexpr Field kFields[] = {{"direction", Presence::Defaulted}, {"max_length"}, {"strategy"}, {"stride"}};
  TruncationParams p;
  p.direction = TruncationDirection::Right;
  auto res = read_text_record(r, RecordDesc{"TruncationParams", kFields}, [&](std::size_t i) -> TR<void> {
    switch (i) {
      case 0: {
        auto e = read_text_enum(r, kDirections);
        if (!e) return std::unexpected(e.error());
        p.direction = e->index == 0 ? TruncationDirection::Left : TruncationDirection::Right;
        return {};
      }
      case 2: {
        auto e = read_text_enum(r, kTruncationStrategies);
        if (!e) return std::unexpected(e.error());
        p.strategy = static_cast<TruncationStrategy>(e->index);
        return {};
      }
      default: {
        auto n = text_value<std::uint64_t>(r, [](Node v) { return read_usize(v); });
        if (!n) return std::unexpected(n.error());
        (i == 1 ? p.max_length : p.stride) = static_cast<std::size_t>(*n);
        return {};
      }
    }
  });
  if (!res) return std::unexpected(res.error());
  return p;
}

TR<PaddingParams> read_padding(JsonReader& r) {
  static constexpr Field kFields[] = {{"strategy"},          {"direction"},   {"pad_to_multiple_of", Presence::Optional},
                                      {"pad_id"},            {"pad_type_id"}, {"pad_token"}};
  PaddingParams p;
  auto res = read_text_record(r, RecordDesc{"PaddingParams", kFields}, [&](std::size_t i) -> TR<void> {
    switch (i) {
      case 0: {
        auto e = read_text_enum(r, kPaddingStrategies, 1);
        if (!e) return std::unexpected(e.error());
        if (e->index == 0)
          p.strategy = BatchLongest{};
        else
          p.strategy = Fixed{static_cast<std::size_t>(e->fixed)};
        return {};
      }
      case 1: {
        auto e = read_text_enum(r, kDirections);
        if (!e) return std::unexpected(e.error());
        p.direction = e->index == 0 ? PaddingDirection::Left : PaddingDirection::Right;
        return {};
      }
      case 2: {
        auto n = text_value<std::optional<std::uint64_t>>(r, [](Node v) -> R<std::optional<std::uint64_t>> {
          if (v.kind() == K::Null) return std::nullopt;
          auto u = read_usize(v);
          if (!u) return std::unexpected(u.error());
          return *u;
        });
        if (!n) return std::unexpected(n.error());
        if (*n)
          p.pad_to_multiple_of = static_cast<std::size_t>(**n);
        else
          p.pad_to_multiple_of.reset();
        return {};
      }
      case 5: {
        auto s = text_value<std::string>(r, [](Node v) -> R<std::string> {
          auto t = read_str(v);
          if (!t) return std::unexpected(t.error());
          return std::string(*t);
        });
        if (!s) return std::unexpected(s.error());
        p.pad_token = std::move(*s);
        return {};
      }
      default: {
        auto n = text_value<std::uint32_t>(r, [](Node v) { return read_u32(v); });
        if (!n) return std::unexpected(n.error());
        (i == 3 ? p.pad_id : p.pad_type_id) = *n;
        return {};
      }
    }
  });
  if (!res) return std::unexpected(res.error());
  return p;
}

// ---------------------------------------------------------------------------------------------
// Added tokens.

TR<AddedTokenWithId> read_added_token_entry(JsonReader& r) {
  if (r.peek() != '{') return refuse_record<AddedTokenWithId>(r, "AddedTokenWithId");
  AddedTokenWithId entry{};
  bool seen_id = false;
  std::vector<std::pair<std::string, Buffered>> kept;
  auto walked = walk_object(r, [&](std::string_view key) -> TR<void> {
    if (key == "id") {
      if (seen_id) return std::unexpected(duplicate_key(r, "id"));
      seen_id = true;
      auto id = text_value<std::uint32_t>(r, [](Node v) { return read_u32(v); });
      if (!id) return std::unexpected(id.error());
      entry.id = *id;
      return {};
    }
    std::string owned_key(key);
    auto value = r.read_buffered();
    if (!value) return std::unexpected(value.error());
    kept.emplace_back(std::move(owned_key), std::move(*value));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!seen_id) return std::unexpected(r.error_here(missing_field("id")));
  static constexpr Field kFields[] = {{"content"}, {"single_word"}, {"lstrip"}, {"rstrip"}, {"normalized"}, {"special"}};
  std::vector<std::pair<std::string_view, Node>> entries;
  entries.reserve(kept.size());
  for (const auto& [k, v] : kept) entries.emplace_back(k, Node{&v, Road::Text});
  auto res = read_record_entries(entries, RecordDesc{"AddedToken", kFields}, [&](std::size_t i, Node v) -> R<void> {
    if (i == 0) {
      auto s = read_str(v);
      if (!s) return std::unexpected(s.error());
      entry.token.content.assign(*s);
      return {};
    }
    auto b = read_bool(v);
    if (!b) return std::unexpected(b.error());
    auto& t = entry.token;
    bool* flags[] = {&t.single_word, &t.lstrip, &t.rstrip, &t.normalized, &t.special};
    *flags[i - 1] = *b;
    return {};
  });
  if (!res) return std::unexpected(r.error_here(res.error()));
  return entry;
}

TR<std::vector<AddedTokenWithId>> read_added_tokens(JsonReader& r) {
  if (r.peek() != '[') {
    auto res = text_value<bool>(r, [](Node n) -> R<bool> { return fail(invalid_type(*n.v, "a sequence")); });
    return std::unexpected(res.error());
  }
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::vector<AddedTokenWithId> out;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto entry = read_added_token_entry(r);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  r.end_container();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The root object.

// An optional value: `null` empties the slot; anything else goes to `read`, which fills it.
template <typename T, typename F>
TR<void> optional_value(JsonReader& r, std::optional<T>& slot, F&& read) {
  if (r.peek() == 'n') {
    auto l = r.read_literal();
    if (!l) return std::unexpected(l.error());
    slot.reset();
    return {};
  }
  return read(slot);
}

// A component: its value read whole into a buffered copy, then the family reader, whose result
// replaces the slot's; the family's failure is placed by the root.
template <typename T, typename F>
TR<void> component(JsonReader& r, std::optional<T>& slot, F&& family) {
  auto value = r.read_buffered();
  if (!value) return std::unexpected(value.error());
  auto built = family(Node{&*value, Road::Text});
  if (!built) return std::unexpected(settle(r, '}', built.error()));
  slot.reset();
  slot.emplace(unwrap(std::move(*built)));
  return {};
}

// A record read straight from the text, stored in its slot.
template <typename T>
TR<void> record_into(TR<T> record, std::optional<T>& slot) {
  if (!record) return std::unexpected(record.error());
  slot = std::move(*record);
  return {};
}

// A component that `null` leaves out.
template <typename T, typename F>
TR<void> optional_component(JsonReader& r, std::optional<T>& slot, F&& family) {
  return optional_value(r, slot, [&](std::optional<T>& s) { return component(r, s, family); });
}

TR<void> read_root_object(JsonReader& r, TokenizerParts& parts) {
  auto walked = walk_object(r, [&](std::string_view key_view) -> TR<void> {
    std::string key(key_view);
    if (key == "version") {
      auto v = text_value<std::string>(r, [](Node n) -> R<std::string> {
        auto s = read_str(n);
        if (!s) return std::unexpected(s.error());
        return std::string(*s);
      });
      if (!v) return std::unexpected(v.error());
      if (*v != "1.0") return std::unexpected(settle(r, '}', fmt::format("Unknown tokenizer version '{}'", *v)));
    } else if (key == "truncation") {
      return optional_value(r, parts.truncation, [&](auto& slot) { return record_into(read_truncation(r), slot); });
    } else if (key == "padding") {
      return optional_value(r, parts.padding, [&](auto& slot) { return record_into(read_padding(r), slot); });
    } else if (key == "normalizer") {
      return optional_component(r, parts.normalizer, read_normalizer);
    } else if (key == "pre_tokenizer") {
      return optional_component(r, parts.pre_tokenizer, read_pre_tokenizer);
    } else if (key == "post_processor") {
      return optional_component(r, parts.post_processor, read_post_processor);
    } else if (key == "decoder") {
      return optional_component(r, parts.decoder, read_decoder);
    } else if (key == "model") {
      return component(r, parts.model, read_model);
    } else if (key == "added_tokens") {
      auto v = read_added_tokens(r);
      if (!v) return std::unexpected(v.error());
      parts.added_tokens = std::move(*v);
    } else {
      return r.skip_value();
    }
    return {};
  });
  if (!walked) return walked;
  if (!parts.model) return std::unexpected(r.error_here("Model missing."));
  return {};
}

}  // namespace

std::expected<TokenizerParts, ReadError> read_tokenizer_parts(std::string_view text) {
  JsonReader r(text);
  TokenizerParts parts;
  int c = r.peek();
  if (c == '{') {
    if (auto res = read_root_object(r, parts); !res) return std::unexpected(res.error());
  } else if (c == '[') {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    return std::unexpected(settle(r, ']', "invalid type: sequence, expected struct Tokenizer"));
  } else {
    return refuse_record<TokenizerParts>(r, "Tokenizer");
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return parts;
}

}  // namespace lexmint::reader
