/*
 * Reads an already built Value tree through the Source interface, or a list of key/value entries
 * standing in as the root map. The position is a stack of frames, one per entered container;
 * current() yields the value at hand, and each read checks its kind, then advances the innermost
 * frame's index (or marks the root done). The Document view keeps every map entry as written,
 * while the Merged and Tree views show each key once, at its first position and with its last
 * value. Calls to enter and leave must pair, and next_key or next_element must confirm a child
 * before it is read.
 */
#include "vantro/document/content.hpp"

#include <unordered_map>

#include "vantro/base/try.hpp"

namespace vantro::document {
namespace {

// Entries are merged through a hash index only when there are many of them.
constexpr std::size_t kLinearMerge = 16;

// Characters that compact JSON text writes as escapes.
bool needs_json_escape(std::string_view s) {
  // Bytes are compared as unsigned, so UTF-8 bytes of 0x80 and above are not taken for control
  // characters.
  for (char c : s)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// For each distinct key of `entries`: the index of its first entry and of its last.
std::vector<std::pair<std::size_t, std::size_t>> merged_places(const Map& entries) {
  // Output follows first occurrence: keys a, b, a give (0,2) and (1,1).
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(entries.size());
  auto key_of = [&](std::size_t i) { return entries[i].key.text(); };
  // Small maps use a quadratic scan over the slots found so far, which avoids building a hash
  // index.
  if (entries.size() <= kLinearMerge) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      bool merged = false;
      for (auto& o : out)
        if (key_of(o.first) == key_of(i)) {
          o.second = i;
          merged = true;
          break;
        }
      if (!merged) out.emplace_back(i, i);
    }
    return out;
  }
  // Maps each key to its slot in out, so a repeated key only moves that slot's last index.
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // emplace keeps the existing slot for a repeated key, and fresh is then false.
    auto [it, fresh] = place.emplace(key_of(i), out.size());
    if (fresh)
      out.emplace_back(i, i);
    else
      out[it->second].second = i;
  }
  return out;
}

// Linear search; the first equal name wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

// Stands for an assembled root where a value is looked at (it shows as a map).
const Value& assembled_stand_in() {
  // Built once on first use; a map with no entries, so kind checks on an assembled root see a map.
  static const Value v = Value::map({});
  return v;
}

ContentSource::ContentSource(const Value& root, ContentView view, unsigned depth_limit)
    : root_(root), view_(view), depth_limit_(depth_limit) {}

ContentSource::ContentSource(std::span<const EntryRef> entries, ContentView view, unsigned depth_limit)
    : root_(assembled_stand_in()), assembled_(entries), root_assembled_(true), view_(view), depth_limit_(depth_limit) {}

// Precondition: the frame's next index is in range, which callers confirm through next_key or
// next_element. A merged map frame reads the value of the key's last entry.
const Value& ContentSource::current() const {
  if (frames_.empty()) return root_;
  const Frame& f = frames_.back();
  if (f.assembled) return *assembled_[f.next].second;
  if (f.container->kind() == Value::Kind::Map) {
    const Map& es = f.container->entries();
    return f.use_merged ? es[f.merged[f.next].second].value : es[f.next].value;
  }
  return f.container->items()[f.next];
}

// At the root nothing follows, so only the done flag is set; inside a container the next child
// becomes current.
void ContentSource::advance() {
  if (frames_.empty()) {
    root_done_ = true;
    return;
  }
  ++frames_.back().next;
}

// Example: {a:1, b:2, a:3} gives a→3 and b→2 in the merged views, and all three entries in the
// Document view.
std::vector<EntryRef> ContentSource::entries_of(const Value& map) const {
  std::vector<EntryRef> out;
  const Map& es = map.entries();
  if (view_ == ContentView::Document) {
    out.reserve(es.size());
    for (const Entry& e : es) out.emplace_back(e.key.text(), &e.value);
    return out;
  }
  auto places = merged_places(es);
  out.reserve(places.size());
  for (auto [first, last] : places) out.emplace_back(es[first].key.text(), &es[last].value);
  return out;
}

std::expected<Shape, ReadError> ContentSource::peek() { return shape_of(current()); }

// Only null counts as absent and is consumed; any other value is left in place and false is
// returned.
std::expected<bool, ReadError> ContentSource::take_absent() {
  if (!current().is_null()) return false;
  advance();
  return true;
}

// At an assembled root the entries are rebuilt into a map, with borrowed keys and their values
// copied.
std::expected<Value, ReadError> ContentSource::buffer() {
  Value v = current();
  if (frames_.empty() && root_assembled_) {
    Map entries;
    for (const auto& [key, value] : assembled_) entries.push_back(Entry{Value::borrowed(key), *value});
    v = Value::map(std::move(entries));
  }
  advance();
  return v;
}

// The tree is already parsed, so skipping any node is one step of the index.
std::expected<void, ReadError> ContentSource::skip() {
  advance();
  return {};
}

// On a kind mismatch nothing is consumed and the error describes the value found.
std::expected<bool, ReadError> ContentSource::read_bool() {
  const Value& v = current();
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type("a boolean"));
  advance();
  return v.as_bool();
}

std::expected<std::string_view, ReadError> ContentSource::read_str(std::string_view expected) {
  const Value& v = current();
  if (!v.is_string()) return std::unexpected(invalid_type(expected));
  advance();
  return v.text();
}

std::expected<std::string, ReadError> ContentSource::read_string(std::string_view expected) {
  VANTRO_TRY_ASSIGN(std::string_view s, read_str(expected));
  return std::string(s);
}

// The Document view lends only Str values, the Merged view none, and the Tree view any string kind
// whose text needs no JSON escape; otherwise the read fails as an invalid type.
std::expected<std::string_view, ReadError> ContentSource::read_borrowed_str() {
  const Value& v = current();
  bool borrowed = false;
  switch (view_) {
    case ContentView::Document: borrowed = v.kind() == Value::Kind::Str; break;
    case ContentView::Merged: borrowed = false; break;
    case ContentView::Tree: borrowed = v.is_string() && !needs_json_escape(v.text()); break;
  }
  if (!borrowed) return std::unexpected(invalid_type("a borrowed string"));
  advance();
  return v.text();
}

std::expected<Value, ReadError> ContentSource::read_number(std::string_view expected) {
  const Value& v = current();
  if (!v.is_number()) return std::unexpected(invalid_type(expected));
  Value out = v;
  advance();
  return out;
}

// A string names a variant with nothing attached; a map must hold exactly one key after merging,
// e.g. {"a": 1} gives name a with 1 attached. An unknown name fails before anything is consumed.
std::expected<ContentVariant, ReadError> ContentSource::read_external(std::span<const std::string_view> names) {
  const Value& v = current();
  std::string_view name;
  const Value* attached = nullptr;
  if (v.is_string()) {
    name = v.text();
  } else if (v.kind() == Value::Kind::Map) {
    auto es = entries_of(v);
    if (es.size() != 1) return std::unexpected(error(msg::invalid_value("map", "map with a single key")));
    name = es[0].first;
    attached = es[0].second;
  } else {
    return std::unexpected(invalid_type("string or map"));
  }
  auto index = find_name(names, name);
  if (!index) return std::unexpected(error(msg::unknown_variant(name, names)));
  advance();
  return ContentVariant{*index, attached};
}

std::expected<std::size_t, ReadError> ContentSource::read_variant(std::span<const std::string_view> names, VariantUse,
                                                                  std::string_view) {
  VANTRO_TRY_ASSIGN(ContentVariant v, read_external(names));
  // Only a missing or null attachment is accepted: {"a": 1} fails with "invalid type: integer `1`,
  // expected unit".
  if (v.attached && !v.attached->is_null())
    return std::unexpected(error(msg::invalid_type(msg::describe(*v.attached, Syntax::Json), "unit")));
  return v.index;
}

// The frame is pushed without advancing; leave moves the parent past the container. Merged places
// are computed once here, so next_key and current index through them for the rest of the frame.
std::expected<void, ReadError> ContentSource::enter() {
  if (frames_.size() >= depth_limit_) return std::unexpected(error(std::string(msg::kRecursionLimit)));
  Frame f;
  f.container = &current();
  if (frames_.empty() && root_assembled_) {
    f.assembled = true;
  } else if (view_ != ContentView::Document && f.container->kind() == Value::Kind::Map) {
    f.merged = merged_places(f.container->entries());
    f.use_merged = true;
  }
  frames_.push_back(std::move(f));
  return {};
}

// Nothing is consumed; an exhausted frame yields an empty optional. A non-text key comes back as
// Other with its JSON description, e.g. integer `5`.
std::expected<std::optional<Key>, ReadError> ContentSource::next_key() {
  Frame& f = frames_.back();
  if (f.assembled) {
    if (f.next >= assembled_.size()) return std::optional<Key>();
    return Key{Key::Kind::Text, assembled_[f.next].first, 0, {}, {}};
  }
  const Map& es = f.container->entries();
  std::size_t n = f.use_merged ? f.merged.size() : es.size();
  if (f.next >= n) return std::optional<Key>();
  const Value& k = es[f.use_merged ? f.merged[f.next].first : f.next].key;
  if (k.is_string()) return Key{Key::Kind::Text, k.text(), 0, {}, {}};
  return Key{Key::Kind::Other, {}, 0, msg::describe(k, Syntax::Json), {}};
}

// Used for sequence frames; true while an item remains at the frame's index.
std::expected<bool, ReadError> ContentSource::next_element() {
  Frame& f = frames_.back();
  return f.next < f.container->items().size();
}

void ContentSource::leave() {
  frames_.pop_back();
  advance();
}

// Succeeds when every item was read; with 3 items and 2 read it fails "invalid length 3, expected
// 2 elements in sequence", or "expected fewer elements in array" in the Tree view.
std::expected<void, ReadError> ContentSource::end_positional(std::uint64_t keys) {
  Frame& f = frames_.back();
  auto n = f.container->items().size();
  if (f.next >= n) return {};
  return std::unexpected(surplus(n, keys));
}

ReadError ContentSource::surplus(std::uint64_t length, std::uint64_t read) const {
  if (view_ == ContentView::Tree) return error(msg::invalid_length(length, "fewer elements in array"));
  return error(msg::invalid_length(length, msg::elements_in_sequence(read)));
}

// The found value is described in JSON terms, so null shows as "null".
ReadError ContentSource::invalid_type(std::string_view expected) {
  return error(msg::invalid_type(msg::describe(current(), Syntax::Json), expected));
}

namespace detail {

ReadError not_content() { return ReadError::plain("internal failure: a content value was read from another source"); }

// Requires a map with exactly one "type" key as the view counts them: in the Document view two
// "type" entries give nothing, while merged views count one. Its value is then read as a variant
// name; any failure gives nothing.
std::optional<std::size_t> content_type_tag(const Value& value, ContentView view,
                                            std::span<const std::string_view> tags) {
  if (value.kind() != Value::Kind::Map) return std::nullopt;
  ContentSource src(value, view);
  const Value* type = nullptr;
  int count = 0;
  for (const auto& [key, v] : src.entries_of(value))
    if (key == "type" && count++ == 0) type = v;
  if (count != 1) return std::nullopt;
  ContentSource tag(*type, view);
  auto index = tag.read_variant(tags, VariantUse::Enum, {});
  if (!index) return std::nullopt;
  return *index;
}

// Always merges, whatever the view: keys keep their first position, values come from the last
// entry, and the excepted key is dropped.
std::vector<EntryRef> merged_entries_except(const Value& map, std::string_view except) {
  const Map& es = map.entries();
  std::vector<EntryRef> out;
  out.reserve(es.size());
  auto places = merged_places(es);
  for (auto [first, last] : places) {
    std::string_view key = es[first].key.text();
    if (key != except) out.emplace_back(key, &es[last].value);
  }
  return out;
}

}  // namespace detail
}  // namespace vantro::document
