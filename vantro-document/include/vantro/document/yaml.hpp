// The YAML reader, on libyaml's event API.
//
// A document is parsed once into a list of events (scalars with their text, style and resolved
// tag; aliases; sequence and mapping starts and ends), each with its line and column. Aliases are
// not expanded: an alias event links to the first event of its anchored node, and an anchor can be
// used only after its node is complete. Only one document is accepted; nesting is limited to 128
// sequences and mappings ("recursion limit exceeded" for the 129th).
//
// `YamlSource` reads the events for the record reader. Following an alias is a jump; more jumps
// than 100 times the document's event count, more nodes read than 101 times that count, or
// replayed content (nodes and scalar bytes read through aliases) outgrowing the document's own
// size (see `ExpansionBudget`) fail with "repetition limit exceeded".
//
// Scalar typing (plain scalars without a tag): "", "~", "null", "Null", "NULL" are null; "true",
// "True", "TRUE", "false", "False", "FALSE" booleans; decimal integers (optionally signed), 0x and
// 0o integers are unsigned 64-bit when not negative, signed 64-bit when negative (a larger
// magnitude becomes the nearest float); decimal floats and .inf/.nan forms are floats; everything
// else, and every quoted or block scalar, is text. The tag !!str makes a plain scalar text. A
// number beyond the float range (1e400, a 400-digit integer) fails with "number out of range" when
// the document is parsed; one too small for it is zero.
//
// Error texts: "{node path}: {message} at line {line} column {column}", the node path being "."
// for the root (then left out), a key under the root as the key alone, nested keys joined by ".",
// sequence items as "[i]"; the position is left out when the node starts at the first character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/source.hpp"

namespace vantro::document {

inline constexpr std::string_view kYamlNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kYamlBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYamlStrTag = "tag:yaml.org,2002:str";

struct YamlEvent {
  enum class Type : std::uint8_t { Scalar, Alias, SeqStart, SeqEnd, MapStart, MapEnd, Empty };
  enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
  Type type = Type::Empty;
  Style style = Style::Plain;
  std::string text;  // scalar text
  std::string tag;   // resolved tag ("tag:yaml.org,2002:null", "!name"), empty when none
  std::size_t link = 0;  // alias: first event of the anchored node; start: index of the matching end
  Mark mark;             // line and column from 1
  std::size_t offset = 0;

  bool has_local_tag() const { return !tag.empty() && tag[0] == '!'; }
};

class YamlDocument {
 public:
  static std::expected<YamlDocument, ReadError> parse(std::string_view text, unsigned depth_limit = 128);

  const std::vector<YamlEvent>& events() const { return events_; }
  // Index one past the node whose first event is `i`.
  std::size_t node_end(std::size_t i) const;
  // One per scalar, alias and empty document, two per sequence and mapping.
  std::size_t event_count() const { return events_.size(); }
  // Bytes of the document text.
  std::size_t text_size() const { return text_size_; }

 private:
  std::vector<YamlEvent> events_;
  std::size_t text_size_ = 0;
};

// The expansion budget of aliases: content read through an alias (replayed) may hold at most one
// node per byte of the document (plus 4096) and four bytes of scalar text per byte (plus 64 KiB).
class ExpansionBudget {
 public:
  explicit ExpansionBudget(std::size_t document_bytes);
  // Counts one node read (when replayed); false once the budget is spent.
  bool spend(const YamlEvent& e, bool replayed);

 private:
  std::uint64_t node_limit_, byte_limit_;
  std::uint64_t nodes_ = 0, bytes_ = 0;
};

// The typed value of a scalar event (see the file comment).
Value yaml_scalar_value(const YamlEvent& scalar);

class YamlSource final : public Source {
 public:
  explicit YamlSource(const YamlDocument& doc, unsigned depth_limit = 128);

  Syntax syntax() const override { return Syntax::Yaml; }
  bool direct() const override { return true; }
  bool positional_records() const override { return false; }
  std::expected<Shape, ReadError> peek() override;
  std::expected<bool, ReadError> take_absent() override;
  void take_empty() override;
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
  std::expected<void, ReadError> end_positional(std::uint64_t) override { return {}; }
  ReadError invalid_type(std::string_view expected) override;
  ReadError key_error(std::string message) override;
  void locate_container(ReadError& e) override;
  void locate_last(ReadError& e) override;
  Here here() override;
  void locate_at(ReadError& e, const Here& h) override;

 private:
  struct Frame {
    bool map;
    std::size_t node;    // first event of the container
    std::size_t resume;  // where reading goes on after the container
    std::uint64_t count = 0;
    std::string_view key;
    bool replayed = false;  // reached through an alias
  };
  std::expected<std::size_t, ReadError> resolve();
  std::expected<std::size_t, ReadError> follow(std::size_t at);
  // Whether the node at hand is replayed content (an alias, or inside a container reached by one).
  bool replaying() const;
  std::expected<void, ReadError> count_node(std::size_t at, bool replayed);
  void consume(std::size_t resolved);
  std::string node_path(std::size_t frames) const;
  void attach(ReadError& e, std::size_t event, std::string path) const;
  std::expected<Value, ReadError> buffer_node(std::size_t at, std::size_t depth, bool replayed);
  std::string describe_node(std::size_t at) const;

  const YamlDocument& doc_;
  unsigned depth_limit_;
  std::size_t cur_ = 0;
  std::size_t memo_from_ = SIZE_MAX, memo_to_ = 0;
  std::size_t key_node_ = 0;
  std::size_t last_node_ = 0;
  std::uint64_t jumps_ = 0, nodes_ = 0;
  ExpansionBudget budget_;
  std::vector<Frame> frames_;
};

// A generic YAML value, for checks on the raw document before its typed reading: scalars typed
// as above, mappings in document order with no key twice, and nodes with a local tag kept as
// tagged values (`tag` without its leading '!', except the bare "!"; `items[0]` the untagged node).
struct YamlGeneric {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Seq, Map, Tagged };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // String: the text; Tagged: the tag
  std::vector<YamlGeneric> items;
  std::vector<std::pair<YamlGeneric, YamlGeneric>> entries;

  friend bool operator==(const YamlGeneric&, const YamlGeneric&) = default;
};

// Reads a whole document as a generic value. A repeated mapping key fails with "duplicate entry
// with null key", "duplicate entry with key `true`", "duplicate entry with key 5",
// "duplicate entry with key \"a\"" or "duplicate entry in YAML map" (for a collection or tagged
// key); aliases are followed under the same limits as `YamlSource`.
std::expected<YamlGeneric, ReadError> read_yaml_generic(std::string_view text, unsigned depth_limit = 128);

}  // namespace vantro::document
