// Reading rules shared by every record of a tokenizer file: value types with their expected texts,
// records in object and array form, enumerations in their string and single-key forms, and the
// messages of each.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reader/buffered.hpp"

namespace lexmint::reader {

// A built normalizer or pre-tokenizer held in a result. Those wrappers convert from any value,
// so a result holding one directly would ask, while it is moved, whether the wrapper converts
// from the result itself; this holder converts from the wrapper alone.
template <typename T>
struct Built {
  template <typename U>
    requires std::same_as<std::remove_cvref_t<U>, T>
  Built(U&& v) : value(std::forward<U>(v)) {}  // NOLINT: implicit from the component
  T value;
};

// The component a result holds, whether or not it is held in `Built`.
template <typename T>
T&& unwrap(T&& v) {
  return std::forward<T>(v);
}
template <typename T>
T&& unwrap(Built<T>&& v) {
  return std::move(v.value);
}
template <typename T>
struct Unbuilt {
  using type = T;
};
template <typename T>
struct Unbuilt<Built<T>> {
  using type = T;
};

// Failures of values read from buffered copies carry no place; the root adds it.
using Message = std::string;
template <typename T>
using R = std::expected<T, Message>;

inline std::unexpected<Message> fail(std::string message) { return std::unexpected(std::move(message)); }

Message invalid_type(const Buffered& v, std::string_view expected);
Message invalid_value(const Buffered& v, std::string_view expected);
Message invalid_length(std::uint64_t count, std::string_view expected);
Message missing_field(std::string_view key);
Message duplicate_field(std::string_view key);
Message unknown_variant(std::string_view name, std::span<const std::string_view> names);
Message untagged(std::string_view name);
// "1 element" / "{} elements".
std::string elements(std::size_t n);

// Value types (the expected text is in each reader).
R<bool> read_bool(Node n);
R<std::uint32_t> read_u32(Node n);
R<std::uint64_t> read_usize(Node n);
R<float> read_f32(Node n);
R<double> read_f64(Node n);
R<std::string_view> read_str(Node n);            // "a string"
R<std::string_view> read_borrowed_str(Node n);   // "a borrowed string"
R<char32_t> read_char(Node n);                   // "a character"
R<std::span<const Buffered>> read_seq(Node n);   // "a sequence"
// A string-keyed map; `fn` gets each member in document order (a later equal key wins).
R<void> read_map(Node n, const std::function<R<void>(std::string_view, Node)>& fn);
// A pair read from an array of two (Algorithms of pairs: short, surplus by road).
R<void> read_pair(Node n, const std::function<R<void>(Node)>& first, const std::function<R<void>(Node)>& second);

// Surplus elements of an array read from a buffered copy or a value tree.
Message surplus_elements(Road road, std::size_t length, std::size_t read);

// Records.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};
struct RecordDesc {
  std::string_view name;
  std::span<const Field> fields;
};
using FieldReader = std::function<R<void>(std::size_t field, Node value)>;

// A plain record from an object (keys in order, duplicates refused on the text road, unknown keys
// skipped, then the first missing required field) or, when `allow_array`, from an array of its
// values. Defaulted and optional fields that are absent are left to the caller's initial values.
R<void> read_record(Node n, const RecordDesc& desc, const FieldReader& fn, bool allow_array = true);

// A record read from a list of kept entries (the inner layer of a two-layer record).
R<void> read_record_entries(std::span<const std::pair<std::string_view, Node>> entries, const RecordDesc& desc,
                            const FieldReader& fn);

// Enumerations.
enum class Attach : std::uint8_t { Unit, UnitOrEmptyMap, String, Record };
struct EnumDesc {
  std::span<const std::string_view> names;
};
struct EnumValue {
  std::size_t index = 0;
  std::optional<Node> attached;  // the attached value of a string- or record-carrying value
  std::string_view text;         // the attached text of a string-carrying value
};
R<EnumValue> read_enum(Node n, const EnumDesc& desc, Attach attach);
// Match a name against the list.
R<std::size_t> match_enum_name(std::string_view name, const EnumDesc& desc);

// A one-value type tag (`NFCType` and the like).
R<void> read_type_tag(Node n, std::string_view name);

// Two-layer records: the outer layer reads `type` with a one-value tag, the others are kept.
struct Kept {
  std::vector<std::pair<std::string_view, Node>> entries;
};
R<Kept> read_outer_type(Node n, std::string_view outer_name, std::string_view type_name);

// The road of kept entries and of a list's buffered elements taken from a node on `road`.
inline Road buffered_road(Road road) { return road == Road::Tree ? Road::Merged : road; }

}  // namespace lexmint::reader
