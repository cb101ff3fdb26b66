/*
 * Reads the root object of a tokenizer document straight from the JSON text into `TokenizerParts`.
 * `read_tokenizer_parts` refuses a top-level array, then drives the root description over a
 * `RootSource` that wraps the same `JsonReader`, so every nested read advances one shared
 * position. Truncation, padding and added-token entries are read from the text by their own
 * descriptions. Each component, the model included, is first buffered into a `Value` and then
 * handed to its own reader. Failures that carry no place of their own are placed wherever the
 * reader stands when they surface.
 */
#include "reader/root.hpp"

#include <fmt/format.h>

#include "reader/components.hpp"
#include "reader/fields.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/source.hpp"

namespace lexmint::reader {
namespace {

using doc::JsonReader;
using doc::Presence;
using doc::RecordDesc;
// Unlike `R` in records.hpp, these results carry a `ReadError`, which can hold a place in the
// text.
template <typename T>
using TR = std::expected<T, ReadError>;

// A failure without a place of its own, placed where the reader stands after the enclosing object
// or array has given up: after whitespace, and after its closing bracket when that comes next.
ReadError settle(JsonReader& r, char close, std::string message) {
  // The close bracket is consumed only when it is the next character, so the reported offset lands
  // just past it. For example, `[ ]` is placed after `]`, but `[1]` is placed before the `1`.
  r.step_over_close(close);
  return r.error_here(std::move(message));
}

// Records read straight from the text: after the values of the positional form, the array must
// close (anything else but a comma before the bracket is "expected `,` or `]`").
class RootSource final : public doc::JsonSource {
 public:
  using JsonSource::JsonSource;
  // After the positional values, `next_element` with `first` false looks for a comma or the close.
  // If another element follows, the failure is placed one character past the current offset. The
  // element count is not used here.
  std::expected<void, ReadError> end_positional(std::uint64_t) override {
    bool first = false;
    VANTRO_TRY_ASSIGN(bool more, reader().next_element(first));
    if (more) return std::unexpected(reader().error_at(reader().offset() + 1, "trailing characters"));
    return {};
  }
};

// A value read straight from the text at the reader's place by the document layer's reader.
template <typename T>
TR<T> text_value(JsonReader& r, doc::FieldOptions o = {}) {
  // The source wraps the caller's reader itself, so the value is consumed from `r` and `r` ends up
  // just past it.
  RootSource src(r);
  Ctx c(src, false);
  return doc::Reader<T>::read(c, o);
}

// ---------------------------------------------------------------------------------------------
// Enumerations read straight from the text: a string, or an object with one key.

struct TextEnum {
  // Position of the matched name in the name list given to `read_text_enum`.
  std::size_t index = 0;
  // The size carried by the variant at `fixed_index`, such as 512 from `{"Fixed": 512}`. It stays
  // 0 for every other variant.
  std::uint64_t fixed = 0;
};

// This is a linear scan in which the first equal name wins. An unknown name is placed at the
// reader's current position, which is just after the string that was read.
TR<std::size_t> match_name(JsonReader& r, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(r.error_here(doc::msg::unknown_variant(name, names)));
}

// `fixed_index`: the variant that carries an unsigned size (PaddingStrategy's `Fixed`), if any.
// Failures without a place are returned unplaced.
TR<TextEnum> read_text_enum(JsonReader& r, std::span<const std::string_view> names,
                            std::optional<std::size_t> fixed_index = std::nullopt) {
  // The first character chooses the form. A `"` means a bare variant name, `{` means an object
  // with exactly one key, and anything else is an error.
  int c = r.peek();
  TextEnum out;
  if (c == '"') {
    VANTRO_TRY_ASSIGN(std::string_view s, r.read_string());
    VANTRO_TRY_ASSIGN(out.index, match_name(r, s, names));
    // A bare string naming the size-carrying variant is refused because its size is missing. For
    // example, `"Fixed"` fails here, while `{"Fixed": 8}` is accepted.
    if (fixed_index && out.index == *fixed_index)
      return std::unexpected(ReadError::plain("invalid type: unit variant, expected newtype variant"));
    return out;
  }
  if (c == '{') {
    VANTRO_TRY(r.begin_object());
    int k = r.peek();
    if (k < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
    // An empty object `{}` names no variant, so it is refused, placed one character past the
    // offset.
    if (k == '}') return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
    if (k != '"') return std::unexpected(r.error_at(r.offset() + 1, "key must be a string"));
    VANTRO_TRY_ASSIGN(std::string_view s, r.read_string());
    VANTRO_TRY_ASSIGN(out.index, match_name(r, s, names));
    int colon = r.peek();
    if (colon < 0) return std::unexpected(r.error_here("EOF while parsing an object"));
    if (colon != ':') return std::unexpected(r.error_at(r.offset() + 1, "expected `:`"));
    // This consumes the `:` so that the value read next starts right after it.
    r.step_over_close(':');
    if (fixed_index && out.index == *fixed_index) {
      // The size is read as an unsigned size through the document layer. For `{"Fixed": 512}`,
      // this gives index 1 and fixed 512.
      VANTRO_TRY_ASSIGN(out.fixed, text_value<std::uint64_t>(r, {doc::NumberType::Usize}));
    } else {
      RootSource src(r);
      // Variants that carry nothing accept only a value that `take_absent` reports as absent. Any
      // other value is refused as an invalid type, with "unit" as the expected text.
      VANTRO_TRY_ASSIGN(bool absent, src.take_absent());
      if (!absent) return std::unexpected(src.invalid_type("unit"));
    }
    int close = r.peek();
    if (close < 0) return std::unexpected(r.error_here("EOF while parsing an object"));
    // A comma or a second key at this point is refused, which limits the object form to exactly
    // one key.
    if (close != '}') return std::unexpected(r.error_here("expected value"));
    r.step_over_close('}');
    r.end_container();
    return out;
  }
  // End of input and an unexpected character get different messages. Only the latter is placed one
  // past the offset.
  if (c < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
  return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
}

// The text reader of a record read straight from the text.
TR<JsonReader*> text_reader(Ctx& c) {
  // Text enumerations and added-token entries need the raw reader, so they work only when the
  // context's source is a `JsonSource`. Any other source yields an unplaced internal failure.
  if (auto* src = dynamic_cast<doc::JsonSource*>(&c.src)) return &src->reader();
  return std::unexpected(ReadError::plain("internal failure: a text record was read from a buffered value"));
}

// A record field holding an enumeration written in the text; `set` stores the value read.
template <typename R, typename E, typename Set>
std::function<Status(Ctx&, R&)> text_enum_field(const doc::EnumDesc<E>& desc, Set set) {
  // The lambda captures `desc` by reference, so `desc` must outlive the returned function. The
  // function-local statics returned by `truncation_directions` and `padding_directions` meet this
  // requirement.
  return [&desc, set](Ctx& c, R& out) -> Status {
    VANTRO_TRY_ASSIGN(JsonReader * r, text_reader(c));
    VANTRO_TRY_ASSIGN(TextEnum e, read_text_enum(*r, desc.names()));
    set(out, desc.values()[e.index]);
    return {};
  };
}

// ---------------------------------------------------------------------------------------------
// Records straight from the text.

const doc::EnumDesc<TruncationDirection>& truncation_directions() {
  // Function-local statics are built once, on first use, and are shared by every later read.
  static const doc::EnumDesc<TruncationDirection> d(
      "TruncationDirection", {{"Left", TruncationDirection::Left}, {"Right", TruncationDirection::Right}});
  return d;
}
const doc::EnumDesc<PaddingDirection>& padding_directions() {
  static const doc::EnumDesc<PaddingDirection> d("PaddingDirection",
                                                 {{"Left", PaddingDirection::Left}, {"Right", PaddingDirection::Right}});
  return d;
}
const doc::EnumDesc<TruncationStrategy>& truncation_strategies() {
  static const doc::EnumDesc<TruncationStrategy> d("TruncationStrategy",
                                                   {{"LongestFirst", TruncationStrategy::LongestFirst},
                                                    {"OnlyFirst", TruncationStrategy::OnlyFirst},
                                                    {"OnlySecond", TruncationStrategy::OnlySecond}});
  return d;
}
// `Fixed` carries the length.
constexpr std::string_view kPaddingStrategies[] = {"BatchLongest", "Fixed"};
// This must equal the position of "Fixed" in `kPaddingStrategies`, because `read_text_enum`
// compares the matched index against it.
constexpr std::size_t kFixed = 1;

const RecordDesc<TruncationParams>& truncation_desc() {
  using P = TruncationParams;
  // When `direction` is absent it is set to Right by the default action. `max_length`, `strategy`
  // and `stride` must all be present. Keys not in the description are skipped.
  static const auto d = std::move(
      RecordDesc<P>("TruncationParams")
          .custom("direction", Presence::Default,
                  text_enum_field<P>(truncation_directions(), [](P& p, TruncationDirection v) { p.direction = v; }),
                  [](P& p) { p.direction = TruncationDirection::Right; })
          .required("max_length", &P::max_length, {doc::NumberType::Usize})
          .custom("strategy", Presence::Required,
                  text_enum_field<P>(truncation_strategies(), [](P& p, TruncationStrategy v) { p.strategy = v; }))
          .required("stride", &P::stride, {doc::NumberType::Usize})
          .skip_unknown());
  return d;
}

const RecordDesc<PaddingParams>& padding_desc() {
  using P = PaddingParams;
  // In this description `strategy` becomes either `BatchLongest` or `Fixed` with the size read
  // from the text. `pad_to_multiple_of` may be left out. The remaining keys up to `pad_token` are
  // required, and unknown keys are skipped.
  static const auto d = std::move(
      RecordDesc<P>("PaddingParams")
          .custom("strategy", Presence::Required,
                  [](Ctx& c, P& p) -> Status {
                    VANTRO_TRY_ASSIGN(JsonReader * r, text_reader(c));
                    VANTRO_TRY_ASSIGN(TextEnum e, read_text_enum(*r, kPaddingStrategies, kFixed));
                    // The size was read as a 64-bit unsigned value and is narrowed to
                    // `std::size_t` here.
                    if (e.index == kFixed)
                      p.strategy = Fixed{static_cast<std::size_t>(e.fixed)};
                    else
                      p.strategy = BatchLongest{};
                    return {};
                  })
          .custom("direction", Presence::Required,
                  text_enum_field<P>(padding_directions(), [](P& p, PaddingDirection v) { p.direction = v; }))
          .optional("pad_to_multiple_of", &P::pad_to_multiple_of, {doc::NumberType::Usize})
          .needs_position()
          .required("pad_id", &P::pad_id)
          .required("pad_type_id", &P::pad_type_id)
          .required("pad_token", &P::pad_token)
          .skip_unknown());
  return d;
}

// ---------------------------------------------------------------------------------------------
// Added tokens: `id` read with the entry, the other keys kept and read afterwards as the token.

struct AddedTokenEntry {
  // This is the only key read while the entry is still in the text.
  TokenId id = 0;
  // Every key other than `id` is collected here and later read as the `AddedToken`.
  doc::Map rest;
};

// All six fields are required, and extra keys among the kept ones are ignored.
const RecordDesc<AddedToken>& added_token_desc() {
  static const auto d = std::move(RecordDesc<AddedToken>("AddedToken")
                                      .required("content", &AddedToken::content)
                                      .required("single_word", &AddedToken::single_word)
                                      .required("lstrip", &AddedToken::lstrip)
                                      .required("rstrip", &AddedToken::rstrip)
                                      .required("normalized", &AddedToken::normalized)
                                      .required("special", &AddedToken::special)
                                      .skip_unknown());
  return d;
}

const RecordDesc<AddedTokenEntry>& added_token_entry_desc() {
  // The entry description reads `id` itself and diverts every other key into `rest` through
  // `keep_unknown`.
  static const auto d = std::move(RecordDesc<AddedTokenEntry>("AddedTokenWithId")
                                      .required("id", &AddedTokenEntry::id)
                                      .keep_unknown(&AddedTokenEntry::rest)
                                      .mapping_only());
  return d;
}

// An entry; failures of the token's own keys are placed after the entry.
TR<AddedTokenWithId> read_added_token(Ctx& c) {
  // The reader is fetched first so that, if the token itself fails, the error can be placed where
  // the reader stands after the whole entry.
  VANTRO_TRY_ASSIGN(JsonReader * r, text_reader(c));
  VANTRO_TRY_ASSIGN(AddedTokenEntry entry, added_token_entry_desc().read(c));
  // The kept keys are rebuilt into a map value and read through a content source. Values in that
  // source have no text offsets.
  Value rest = Value::map(std::move(entry.rest));
  doc::ContentSource src(rest, ContentView::Document);
  Ctx rc(src, false);
  auto token = added_token_desc().read(rc);
  // Only the message of the token's failure is kept; it is re-placed at the reader's current
  // position, which is just past the entry.
  if (!token) return std::unexpected(r->error_here(std::move(token.error().message)));
  return AddedTokenWithId{entry.id, std::move(*token)};
}

// ---------------------------------------------------------------------------------------------
// The root object: a repeated key is read again; `null` leaves an optional part out.

// The component a result holds, whether or not it is held in `Built`.
template <typename T>
T&& unwrap(T&& v) {
  return std::forward<T>(v);
}
template <typename T>
T&& unwrap(Built<T>&& v) {
  return std::move(v.value);
}

// A component: its value read whole into a buffered copy, then read by its description, whose
// result replaces the part's; the description's failure is placed by the root.
template <typename T, typename F>
Status component(Ctx& c, std::optional<T>& part, F&& read) {
  // Absence is checked before anything is buffered. The part is reset before reading, so a `null`
  // under a repeated key clears the value stored by an earlier occurrence of that key.
  VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
  part.reset();
  if (absent) return {};
  VANTRO_TRY_ASSIGN(Value value, c.src.buffer());
  // A reader may return either a bare component or one wrapped in `Built`, and `unwrap` yields the
  // component in both cases.
  VANTRO_TRY_ASSIGN(auto built, read(value, ContentView::Document));
  part.emplace(unwrap(std::move(built)));
  return {};
}

template <typename T>
Status record_part(Ctx& c, std::optional<T>& part, const RecordDesc<T>& desc) {
  // A `null` value clears an earlier value. Any other value is read straight from the text by
  // `desc` and replaces the part.
  VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
  if (absent) {
    part.reset();
    return {};
  }
  VANTRO_TRY_ASSIGN(part, desc.read(c));
  return {};
}

// Every root key is optional at this level, and the model is checked only by
// `read_tokenizer_parts`. Because repeated keys are read again, the last occurrence of each key
// decides the stored value. Unknown root keys are skipped.
const RecordDesc<TokenizerParts>& tokenizer_desc() {
  using P = TokenizerParts;
  static const auto d = std::move(
      RecordDesc<P>("Tokenizer")
          .custom("version", Presence::Optional,
                  [](Ctx& c, P&) -> Status {
                    // Only "1.0" is accepted, and the version string is not stored anywhere in the
                    // parts.
                    VANTRO_TRY_ASSIGN(std::string v, c.src.read_string("a string"));
                    if (v != "1.0") return std::unexpected(ReadError::plain(fmt::format("Unknown tokenizer version '{}'", v)));
                    return {};
                  })
          .custom("truncation", Presence::Optional,
                  [](Ctx& c, P& p) { return record_part(c, p.truncation, truncation_desc()); })
          .custom("padding", Presence::Optional, [](Ctx& c, P& p) { return record_part(c, p.padding, padding_desc()); })
          .custom("normalizer", Presence::Optional,
                  [](Ctx& c, P& p) { return component(c, p.normalizer, read_normalizer); })
          .custom("pre_tokenizer", Presence::Optional,
                  [](Ctx& c, P& p) { return component(c, p.pre_tokenizer, read_pre_tokenizer); })
          .custom("post_processor", Presence::Optional,
                  [](Ctx& c, P& p) {
                    // The post-processor reader is called through a lambda with the same `(value,
                    // view)` signature that `component` uses.
                    return component(c, p.post_processor,
                                     [](const Value& v, ContentView view) { return read_post_processor(v, view); });
                  })
          .custom("decoder", Presence::Optional, [](Ctx& c, P& p) { return component(c, p.decoder, read_decoder); })
          .custom("model", Presence::Optional,
                  [](Ctx& c, P& p) -> Status {
                    // Unlike the other components, the model does not check for absence first.
                    // Whatever value stands under `model` is buffered and read by `read_model`.
                    VANTRO_TRY_ASSIGN(Value value, c.src.buffer());
                    VANTRO_TRY_ASSIGN(ModelWrapper model, read_model(value, ContentView::Document));
                    // The earlier model is dropped before the new one is placed, so a repeated
                    // `model` key keeps only its last value.
                    p.model.reset();
                    p.model.emplace(std::move(model));
                    return {};
                  })
          .custom("added_tokens", Presence::Optional,
                  [](Ctx& c, P& p) -> Status {
                    // Entries are collected locally and stored only once the whole list has been
                    // read. A repeated `added_tokens` key therefore replaces the earlier list and
                    // does not extend it.
                    std::vector<AddedTokenWithId> tokens;
                    VANTRO_TRY(doc::read_sequence(c, [&](std::uint64_t) -> Status {
                      VANTRO_TRY_ASSIGN(AddedTokenWithId t, read_added_token(c));
                      tokens.push_back(std::move(t));
                      return {};
                    }));
                    p.added_tokens = std::move(tokens);
                    return {};
                  })
          .read_repeated_keys()
          .skip_unknown()
          .mapping_only());
  return d;
}

}  // namespace

std::expected<TokenizerParts, ReadError> read_tokenizer_parts(std::string_view text) {
  JsonReader r(text);
  // A top-level array is refused with a type error. `settle` places that error after the array's
  // opening and, if it comes next, its close.
  if (r.peek() == '[') {
    VANTRO_TRY(r.begin_array());
    return std::unexpected(settle(r, ']', "invalid type: sequence, expected struct Tokenizer"));
  }
  RootSource src(r);
  Ctx c(src, false);
  VANTRO_TRY_ASSIGN(TokenizerParts parts, tokenizer_desc().read(c));
  // A missing model is reported before `finish` runs, placed where the reader stands after the
  // root object.
  if (!parts.model) return std::unexpected(r.error_here("Model missing."));
  VANTRO_TRY(r.finish());
  return parts;
}

}  // namespace lexmint::reader
