// Reading records from a buffered JSON value looked at as a content tree, and families of kinds
// named by a `type` key (the tokenizer file's components are read this way).
//
// A `ContentSource` walks one buffered value (borrowed strings kept) through a `ContentView`:
//  Document - the value as the document wrote it: repeated keys all visible (a record refuses the
//             second), a string without escapes counts as borrowed from the document text;
//  Merged   - the value after a trip through a value tree: each key once, at its first place,
//             holding its last value; no string counts as borrowed;
//  Tree     - a value tree itself: as Merged, but a string counts as borrowed when compact JSON
//             writes it without escapes, and surplus array elements fail with "invalid length N,
//             expected fewer elements in array" (the other views: "... K elements in sequence").
// Variants are written as a name string or a map with one entry {name: attached}; a unit variant
// read through the Source interface accepts a null attached value only. Messages: "invalid type:
// X, expected string or map", "invalid value: map, expected map with a single key", "invalid
// type: X, expected unit", "unknown variant ...". Errors carry no position.
//
// `TypeFamilyDesc<T>`: a family of kinds. A map with exactly one `type` key whose value names a
// kind (name string or {name: null}) is read as that kind from a Tree view of its other entries
// (merged), with the kind's own name written back as a last `type` entry when the kind asks for
// it; anything else is the legacy reading: each kind in declaration order on a Merged view of the
// value, the first that reads wins, and none gives "data did not match any variant of untagged
// enum {name}". Nothing is copied: the tagged reading looks at the value's entries in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantro/base/try.hpp"
#include "vantro/document/record.hpp"
#include "vantro/document/source.hpp"
#include "vantro/document/value.hpp"

namespace vantro::document {

enum class ContentView : std::uint8_t { Document, Merged, Tree };

// The view of values found inside a value on `view` and buffered on their own (list elements
// read as components): a value tree's elements are read back as Merged content.
inline ContentView inner_view(ContentView view) { return view == ContentView::Tree ? ContentView::Merged : view; }

// An externally tagged variant: its index and its attached value (null pointer: written as a
// plain name).
struct ContentVariant {
  std::size_t index = 0;
  const Value* attached = nullptr;
};

// A map entry looked at in place.
using EntryRef = std::pair<std::string_view, const Value*>;

class ContentSource final : public Source {
 public:
  ContentSource(const Value& root, ContentView view, unsigned depth_limit = 128);
  // The root is a map made of `entries` (each key once; the entries outlive the source).
  ContentSource(std::span<const EntryRef> entries, ContentView view, unsigned depth_limit = 128);

  ContentView view() const { return view_; }
  // The value at the reader's position (valid while the source's root lives).
  const Value& current() const;

  Syntax syntax() const override { return Syntax::Json; }
  bool direct() const override { return false; }
  bool positional_records() const override { return true; }
  std::expected<Shape, ReadError> peek() override;
  std::expected<bool, ReadError> take_absent() override;
  std::expected<Value, ReadError> buffer() override;
  std::expected<void, ReadError> skip() override;
  std::expected<bool, ReadError> read_bool() override;
  std::expected<std::string, ReadError> read_string(std::string_view expected) override;
  std::expected<Value, ReadError> read_number(std::string_view expected) override;
  std::expected<std::size_t, ReadError> read_variant(std::span<const std::string_view> names, VariantUse use,
                                                     std::string_view collection_expected) override;
  std::expected<void, ReadError> enter() override;
  std::expected<std::optional<Key>, ReadError> next_key() override;
  std::expected<bool, ReadError> next_element() override;
  void leave() override;
  std::expected<void, ReadError> end_positional(std::uint64_t keys) override;
  ReadError invalid_type(std::string_view expected) override;
  ReadError key_error(std::string message) override { return error(std::move(message)); }
  void locate_container(ReadError&) override {}

  // A string without copying it (valid while the source's root lives).
  std::expected<std::string_view, ReadError> read_str(std::string_view expected);
  // A string that counts as borrowed on this view ("invalid type: X, expected a borrowed string").
  std::expected<std::string_view, ReadError> read_borrowed_str();
  // An externally tagged variant; the attached value is left to the caller (the source moves past
  // the whole value).
  std::expected<ContentVariant, ReadError> read_external(std::span<const std::string_view> names);
  // The failure of an array of `length` elements of which `read` were wanted.
  ReadError surplus(std::uint64_t length, std::uint64_t read) const;
  // The entries of a map as this view shows them (each key once on Merged and Tree views).
  std::vector<EntryRef> entries_of(const Value& map) const;

 private:
  struct Frame {
    const Value* container = nullptr;
    std::size_t next = 0;
    // Maps on Merged and Tree views: for each shown entry, the index of the entry holding its key
    // (first place) and of the one holding its value (last place).
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    bool use_merged = false;
    bool assembled = false;  // the root made of entry references
  };
  void advance();

  const Value& root_;
  std::span<const EntryRef> assembled_;
  bool root_assembled_ = false;
  ContentView view_;
  unsigned depth_limit_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
};

// The content source a reading stands on, or null when it reads something else.
inline ContentSource* content_source(Ctx& c) { return dynamic_cast<ContentSource*>(&c.src); }

// Reads a T from a buffered value on `view` (no positions, no key path).
template <class T>
std::expected<T, ReadError> read_content(const Value& value, ContentView view) {
  ContentSource src(value, view);
  Ctx c(src, false);
  return Reader<T>::read(c, FieldOptions{});
}

namespace detail {
// A content reading met another source.
ReadError not_content();
// The tagged reading's first step: the kind named by the only `type` entry of `value`, or none.
std::optional<std::size_t> content_type_tag(const Value& value, ContentView view,
                                            std::span<const std::string_view> tags);
// The entries of a map but those with key `except`, each key once at its first place holding its
// last value.
std::vector<EntryRef> merged_entries_except(const Value& map, std::string_view except);
}  // namespace detail

template <class T>
class TypeFamilyDesc {
 public:
  using KindReader = std::function<std::expected<T, ReadError>(Ctx&)>;

  explicit TypeFamilyDesc(std::string_view untagged_name) : untagged_(untagged_name) {}

  // A kind read by `read`; `written_back` (empty: none) is added as the `type` entry of the
  // tagged reading.
  TypeFamilyDesc& kind(std::string_view tag, std::string_view written_back, KindReader read) {
    tags_.add(tag);
    written_.push_back(std::string(written_back));
    readers_.push_back(std::move(read));
    return *this;
  }
  // A kind whose record `V` has a description; `build` makes the family's value from it.
  template <class V, class Build>
  TypeFamilyDesc& kind(std::string_view tag, std::string_view written_back, Build build) {
    return kind(tag, written_back, [build](Ctx& c) -> std::expected<T, ReadError> {
      VANTRO_TRY_ASSIGN(V v, Reader<V>::read(c, FieldOptions{}));
      return build(std::move(v));
    });
  }

  std::span<const std::string_view> tags() const { return tags_.views(); }

  // Reads `value` looked at through `view`.
  std::expected<T, ReadError> read(const Value& value, ContentView view) const {
    if (auto tag = detail::content_type_tag(value, view, tags_.views())) {
      std::vector<EntryRef> object = detail::merged_entries_except(value, "type");
      Value written;
      if (!written_[*tag].empty()) {
        written = Value::borrowed(written_[*tag]);
        object.emplace_back("type", &written);
      }
      ContentSource src(object, ContentView::Tree);
      Ctx c(src, false);
      return readers_[*tag](c);
    }
    for (const KindReader& read : readers_) {
      ContentSource src(value, ContentView::Merged);
      Ctx c(src, false);
      if (auto r = read(c)) return r;
    }
    return std::unexpected(ReadError::plain("data did not match any variant of untagged enum " + untagged_));
  }

  // Reads the value at the reading's position (a content source's, looked at as a buffered
  // element of it).
  std::expected<T, ReadError> read(Ctx& c) const {
    ContentSource* src = content_source(c);
    if (!src) return std::unexpected(detail::not_content());
    VANTRO_TRY_ASSIGN(T v, read(src->current(), inner_view(src->view())));
    VANTRO_TRY(src->skip());
    return v;
  }

 private:
  std::string untagged_;
  NameList tags_;
  std::vector<std::string> written_;
  std::vector<KindReader> readers_;
};

}  // namespace vantro::document
