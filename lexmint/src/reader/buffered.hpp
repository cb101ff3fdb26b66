// How the tokenizer file reader looks at one buffered JSON value.
//
// A buffered value holds a value exactly as the document wrote it (repeated keys kept, strings
// without escapes borrowed from the document text). A value tree is never materialised: a `Node`
// looks at a buffered value through a `Road`, which says whether repeated keys are merged and
// whether strings count as borrowed. So a component keeps one copy of the document's strings
// however it is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantro/document/error.hpp"
#include "vantro/document/value.hpp"

namespace lexmint::reader {

using Buffered = vantro::document::Value;
using K = Buffered::Kind;

// How a value is being looked at:
//  Text   - a buffered copy made straight from the document text: repeated keys stay, strings
//           without escapes are borrowed;
//  Merged - a buffered copy made from a value tree: repeated keys merged (first place, last
//           value), every string owned;
//  Tree   - a value tree: as Merged, but surplus array elements have the tree's message.
enum class Road : std::uint8_t { Text, Merged, Tree };

using EntryRefs = std::vector<std::pair<std::string_view, const Buffered*>>;

// An empty Map, standing for objects that the reader assembles itself.
const Buffered& empty_map();

struct Node {
  const Buffered* v;
  Road road;
  // An object assembled by the reader (a component's entries with `type` written back); when set,
  // the node is that object and `v` is an empty Map.
  const EntryRefs* object = nullptr;

  K kind() const { return object ? K::Map : v->kind(); }
  // A child looked at on the same road (a tree's children are tree values too).
  Node child(const Buffered& c) const { return Node{&c, road}; }
  static Node assembled(const EntryRefs& entries, Road road) { return Node{&empty_map(), road, &entries}; }
};

// The entries of a Map as the road shows them: all of them on the Text road, else each key once.
EntryRefs entries_of(Node map);
// Each key once, at its first place, with its last value.
EntryRefs merge_repeated(const EntryRefs& entries);

// The value as the found part of a message ("integer `5`", "map", ...).
inline std::string unexpected_text(const Buffered& v) {
  return vantro::document::msg::describe(v, vantro::document::Syntax::Json);
}

}  // namespace lexmint::reader
