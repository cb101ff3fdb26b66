// The pull interface that the record reader walks, with one implementation per road:
// JSON text (`JsonSource`), YAML events (`YamlSource`, yaml.hpp) and buffered values
// (`BufferedSource`). A custom `Reader<T>` specialisation (record.hpp) reads through it.
//
// Positions: sources fix an error's position as their road prescribes. Scalar reads position
// their own errors; containers call `locate_container` on failures that leave them (JSON: the
// point after the whitespace and the container's closing bracket when that comes next; YAML: the
// container node's line, column and node path). Buffered values carry no positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/error.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/value.hpp"

namespace vantro::document {

// What stands at the reader's position.
enum class Shape : std::uint8_t {
  Null,     // JSON null, a YAML null word or !!null scalar, a buffered null
  Empty,    // YAML: an empty plain scalar (nothing after the colon) or an empty document
  Bool,
  Integer,  // JSON text: any number (its class is known once it is read)
  Float,
  String,
  Seq,
  Map,
  Tagged,   // YAML: a node with a local tag (!name)
};

// The shape of a buffered value.
Shape shape_of(const Value& value);

// A map key as read: text (every JSON key, every YAML scalar key), an unsigned integer (buffered
// YAML integer keys) or something else (a YAML collection key, a buffered bool...).
struct Key {
  enum class Kind : std::uint8_t { Text, Index, Other };
  Kind kind = Kind::Text;
  std::string_view text;
  std::uint64_t index = 0;
  std::string found;  // description of an Other key
  Value buffered;     // YAML: a key typed as a boolean or number, as buffered (null otherwise)
};

// How a variant name is being read: a plain string enum, or the tag of a tagged value.
enum class VariantUse : std::uint8_t { Enum, Tag };

class Source {
 public:
  virtual ~Source() = default;

  virtual Syntax syntax() const = 0;
  // Read straight from the document text (key paths tracked) rather than from a buffered value.
  virtual bool direct() const = 0;
  // Whether a record may be given as a sequence of its values here (not on the YAML road read
  // directly).
  virtual bool positional_records() const = 0;

  virtual std::expected<Shape, ReadError> peek() = 0;
  // Consumes a null standing for "absent" (the optional-value rule of the road) and returns true;
  // returns false and consumes nothing for any other value.
  virtual std::expected<bool, ReadError> take_absent() = 0;
  // Consumes an empty YAML value (Shape::Empty); other roads have none.
  virtual void take_empty() {}

  virtual std::expected<Value, ReadError> buffer() = 0;
  virtual std::expected<void, ReadError> skip() = 0;

  virtual std::expected<bool, ReadError> read_bool() = 0;
  // The string kind: JSON strings, any YAML scalar's text, buffered strings.
  virtual std::expected<std::string, ReadError> read_string(std::string_view expected) = 0;
  // A number as U64, I64 or F64; any other value fails with "invalid type" naming `expected`.
  virtual std::expected<Value, ReadError> read_number(std::string_view expected) = 0;
  // A variant name matched against `names` (exact bytes); returns its index.
  // `collection_expected` is the expected text when a YAML collection stands there.
  virtual std::expected<std::size_t, ReadError> read_variant(std::span<const std::string_view> names, VariantUse use,
                                                             std::string_view collection_expected) = 0;

  // Containers: `enter` at a Map or Seq; `next_key` returns nothing at the end of a map;
  // `next_element` false at the end of a sequence; `leave` after the end or a failure.
  virtual std::expected<void, ReadError> enter() = 0;
  virtual std::expected<std::optional<Key>, ReadError> next_key() = 0;
  virtual std::expected<bool, ReadError> next_element() = 0;
  virtual void leave() = 0;
  // After the last value of a record in positional form (`keys` values read): any further element
  // fails ("trailing characters" in JSON text, "invalid length" on buffered values).
  virtual std::expected<void, ReadError> end_positional(std::uint64_t keys) = 0;

  // An "invalid type" error describing the value at hand (read past it where the road says so).
  virtual ReadError invalid_type(std::string_view expected) = 0;
  // An error about the key just read (e.g. an unknown field), positioned at that key.
  virtual ReadError key_error(std::string message) = 0;
  // An error about the key just read that the record finds (a repeated key): JSON places it after
  // the key and the whitespace after it; other roads leave it to the container.
  virtual ReadError after_key_error(std::string message) { return error(std::move(message)); }
  // A new error not yet positioned.
  ReadError error(std::string message) const {
    ReadError e = ReadError::plain(std::move(message));
    e.syntax = syntax();
    return e;
  }
  virtual void locate_container(ReadError& e) = 0;
  // Positions an error about the scalar just read (JSON: just after it; YAML: at its node).
  virtual void locate_last(ReadError&) {}

  // A token for the value about to be read, and positioning an error at that value (YAML only).
  struct Here {
    std::size_t index = 0;
    std::string node_path;
  };
  virtual Here here() { return {}; }
  virtual void locate_at(ReadError&, const Here&) {}
};

// Reads straight from JSON text. A document whose records end their positional form by rules of
// its own may override `end_positional`.
class JsonSource : public Source {
 public:
  explicit JsonSource(JsonReader& reader) : r_(reader) {}
  // The text reader, for values with a written form of their own (custom `Reader<T>`s).
  JsonReader& reader() { return r_; }
  Syntax syntax() const override { return Syntax::Json; }
  bool direct() const override { return true; }
  bool positional_records() const override { return true; }
  std::expected<Shape, ReadError> peek() override;
  std::expected<bool, ReadError> take_absent() override;
  std::expected<Value, ReadError> buffer() override;
  std::expected<void, ReadError> skip() override { return r_.skip_value(); }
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
  ReadError key_error(std::string message) override;
  ReadError after_key_error(std::string message) override;
  void locate_container(ReadError& e) override;
  void locate_last(ReadError& e) override { r_.locate(e); }

 private:
  struct Frame {
    bool object;
    bool first = true;
    bool closed = false;
  };
  JsonReader& r_;
  std::vector<Frame> frames_;
  std::size_t key_end_ = 0;
};

// Reads from a buffered value; `syntax` is the road the value came from (for its descriptions).
class BufferedSource final : public Source {
 public:
  BufferedSource(const Value& root, Syntax syntax, unsigned depth_limit = 128);
  Syntax syntax() const override { return syntax_; }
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

 private:
  const Value& current() const;
  void advance();
  struct Frame {
    const Value* container;
    std::size_t next = 0;
    bool value_pending = false;  // maps: the key was returned, its value is current
  };
  const Value& root_;
  Syntax syntax_;
  unsigned depth_limit_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
};

}  // namespace vantro::document
