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
template <typename T>
using TR = std::expected<T, ReadError>;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A failure without a place of its own, placed where the reader stands after the enclosing object
// or array has given up: after whitespace, and after its closing bracket when that comes next.
ReadError settle(JsonReader& r, char close, std::string message) {
  r.step_over_close(close);
  return r.error_here(std::move(message));
}

// Records read straight from the text: after the values of the positional form, the array must
// close (anything else but a comma before the bracket is "expected `,` or `]`").
class RootSource final : public doc::JsonSource {
 public:
  using JsonSource::JsonSource;
  std::expected<void, ReadError> end_positional(std::uint64_t) override {
    bool first = false;
    VANTRO_TRY_ASSIGN(bool more, reader().next_element(first));
    if (more) return std::unexpected(reader().error_at(reader().offset() + 1, "trailing characters"));
    return {};
  }
};

// Reads one scalar straight from the text with a value reader (reading from a buffered copy of
// it). A refused scalar is placed just after it; an array or object (not read) just before it.
template <typename T, typename F>
TR<T> text_value(JsonReader& r, F&& fn) {
  auto read = [&](const Value& v) {
    doc::ContentSource src(v, ContentView::Document);
    Ctx c(src, false);
    return fn(c);
  };
  int c = r.peek();
  Value v;
  if (c == '[' || c == '{') {
    // The scalar readers refuse arrays and objects.
    auto out = c == '[' ? read(Value::seq({})) : read(Value::map({}));
    return std::unexpected(r.error_here(out ? std::string("expected value") : out.error().message));
  }
  if (c < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
  if (c == '"') {
    bool borrowed = false;
    VANTRO_TRY_ASSIGN(std::string_view s, r.read_string(&borrowed));
    v = borrowed ? Value::borrowed(s) : Value::string(std::string(s));
  } else if (c == 't' || c == 'f' || c == 'n') {
    VANTRO_TRY_ASSIGN(v, r.read_literal());
  } else if (c == '-' || is_digit(c)) {
    VANTRO_TRY_ASSIGN(v, r.read_number());
  } else {
    return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
  }
  auto out = read(v);
  if (!out) return std::unexpected(r.error_here(out.error().message));
  return std::move(*out);
}

template <typename T>
TR<T> scalar(Ctx& c) {
  return doc::Reader<T>::read(c, {});
}
TR<std::uint64_t> usize(Ctx& c) { return doc::Reader<std::uint64_t>::read(c, {doc::NumberType::Usize}); }

// Walks an object whose `{` is next: `on_key` reads each key's value (the reader standing before
// it); the closing brace is consumed at the end.
template <typename F>
TR<void> walk_object(JsonReader& r, F&& on_key) {
  VANTRO_TRY(r.begin_object());
  bool first = true;
  while (true) {
    std::string_view key;
    VANTRO_TRY_ASSIGN(bool more, r.next_key(first, key));
    if (!more) break;
    VANTRO_TRY(on_key(key));
  }
  r.end_container();
  return {};
}

// A record that is neither an object nor an array, refused as "struct {name}".
template <typename T>
TR<T> refuse_record(JsonReader& r, std::string_view name) {
  auto expected = fmt::format("struct {}", name);
  auto res = text_value<bool>(r, [&](Ctx& c) -> TR<bool> { return std::unexpected(c.src.invalid_type(expected)); });
  return std::unexpected(res.error());
}

// ---------------------------------------------------------------------------------------------
// Enumerations read straight from the text: a string, or an object with one key.

struct TextEnum {
  std::size_t index = 0;
  std::uint64_t fixed = 0;
};

TR<std::size_t> match_name(JsonReader& r, std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(r.error_here(doc::msg::unknown_variant(name, names)));
}

// `fixed_index`: the variant that carries an unsigned size (PaddingStrategy's `Fixed`), if any.
// Failures without a place are returned unplaced.
TR<TextEnum> read_text_enum(JsonReader& r, std::span<const std::string_view> names,
                            std::optional<std::size_t> fixed_index = std::nullopt) {
  int c = r.peek();
  TextEnum out;
  if (c == '"') {
    VANTRO_TRY_ASSIGN(std::string_view s, r.read_string());
    VANTRO_TRY_ASSIGN(out.index, match_name(r, s, names));
    if (fixed_index && out.index == *fixed_index)
      return std::unexpected(ReadError::plain("invalid type: unit variant, expected newtype variant"));
    return out;
  }
  if (c == '{') {
    VANTRO_TRY(r.begin_object());
    int k = r.peek();
    if (k < 0) return std::unexpected(r.error_here("EOF while parsing a value"));
    if (k == '}') return std::unexpected(r.error_at(r.offset() + 1, "expected value"));
    if (k != '"') return std::unexpected(r.error_at(r.offset() + 1, "key must be a string"));
    VANTRO_TRY_ASSIGN(std::string_view s, r.read_string());
    VANTRO_TRY_ASSIGN(out.index, match_name(r, s, names));
    int colon = r.peek();
    if (colon < 0) return std::unexpected(r.error_here("EOF while parsing an object"));
    if (colon != ':') return std::unexpected(r.error_at(r.offset() + 1, "expected `:`"));
    r.step_over_close(':');
    if (fixed_index && out.index == *fixed_index) {
      VANTRO_TRY_ASSIGN(out.fixed, text_value<std::uint64_t>(r, usize));
    } else {
      VANTRO_TRY(text_value<bool>(r, [](Ctx& c) -> TR<bool> {
        VANTRO_TRY_ASSIGN(bool absent, c.src.take_absent());
        if (absent) return true;
        return std::unexpected(c.src.invalid_type("unit"));
      }));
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

// The text reader of a record read straight from the text.
TR<JsonReader*> text_reader(Ctx& c) {
  if (auto* src = dynamic_cast<doc::JsonSource*>(&c.src)) return &src->reader();
  return std::unexpected(ReadError::plain("internal failure: a text record was read from a buffered value"));
}

// A record field holding an enumeration written in the text; `set` stores the value read.
template <typename R, typename E, typename Set>
std::function<Status(Ctx&, R&)> text_enum_field(const doc::EnumDesc<E>& desc, Set set) {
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
constexpr std::size_t kFixed = 1;

const RecordDesc<TruncationParams>& truncation_desc() {
  using P = TruncationParams;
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
  static const auto d = std::move(
      RecordDesc<P>("PaddingParams")
          .custom("strategy", Presence::Required,
                  [](Ctx& c, P& p) -> Status {
                    VANTRO_TRY_ASSIGN(JsonReader * r, text_reader(c));
                    VANTRO_TRY_ASSIGN(TextEnum e, read_text_enum(*r, kPaddingStrategies, kFixed));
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

template <typename T>
TR<T> read_text_record(JsonReader& r, const RecordDesc<T>& desc) {
  RootSource src(r);
  Ctx c(src, false);
  auto out = desc.read(c);
  if (!out) r.locate(out.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Added tokens: `id` read straight from the text, the other keys kept and read afterwards.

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

TR<AddedTokenWithId> read_added_token_entry(JsonReader& r) {
  if (r.peek() != '{') return refuse_record<AddedTokenWithId>(r, "AddedTokenWithId");
  AddedTokenWithId entry{};
  bool seen_id = false;
  doc::Map kept;
  VANTRO_TRY(walk_object(r, [&](std::string_view key) -> TR<void> {
    if (key == "id") {
      if (seen_id) return std::unexpected(r.error_at(r.offset() - 1, doc::msg::duplicate_field("id")));
      seen_id = true;
      VANTRO_TRY_ASSIGN(entry.id, text_value<std::uint32_t>(r, scalar<std::uint32_t>));
      return {};
    }
    Value owned_key = Value::string(std::string(key));
    VANTRO_TRY_ASSIGN(Value value, r.read_buffered());
    kept.push_back(doc::Entry{std::move(owned_key), std::move(value)});
    return {};
  }));
  if (!seen_id) return std::unexpected(r.error_here(doc::msg::missing_field("id")));
  Value rest = Value::map(std::move(kept));
  doc::ContentSource src(rest, ContentView::Document);
  Ctx c(src, false);
  auto token = added_token_desc().read(c);
  if (!token) return std::unexpected(r.error_here(token.error().message));
  entry.token = std::move(*token);
  return entry;
}

TR<std::vector<AddedTokenWithId>> read_added_tokens(JsonReader& r) {
  if (r.peek() != '[') {
    auto res = text_value<bool>(r, [](Ctx& c) -> TR<bool> { return std::unexpected(c.src.invalid_type("a sequence")); });
    return std::unexpected(res.error());
  }
  VANTRO_TRY(r.begin_array());
  std::vector<AddedTokenWithId> out;
  bool first = true;
  while (true) {
    VANTRO_TRY_ASSIGN(bool more, r.next_element(first));
    if (!more) break;
    VANTRO_TRY_ASSIGN(AddedTokenWithId entry, read_added_token_entry(r));
    out.push_back(std::move(entry));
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
    VANTRO_TRY(r.read_literal());
    slot.reset();
    return {};
  }
  return read(slot);
}

template <typename T>
T&& unwrap(T&& v) {
  return std::forward<T>(v);
}
template <typename T>
T&& unwrap(Built<T>&& v) {
  return std::move(v.value);
}

// A component: its value read whole into a buffered copy, then read by its description, whose
// result replaces the slot's; the description's failure is placed by the root.
template <typename T, typename F>
TR<void> component(JsonReader& r, std::optional<T>& slot, F&& read) {
  VANTRO_TRY_ASSIGN(Value value, r.read_buffered());
  auto built = read(std::move(value), ContentView::Document);
  if (!built) return std::unexpected(settle(r, '}', std::move(built.error().message)));
  slot.reset();
  slot.emplace(unwrap(std::move(*built)));
  return {};
}

// A component that `null` leaves out.
template <typename T, typename F>
TR<void> optional_component(JsonReader& r, std::optional<T>& slot, F&& read) {
  return optional_value(r, slot, [&](std::optional<T>& s) { return component(r, s, read); });
}

TR<void> read_root_object(JsonReader& r, TokenizerParts& parts) {
  VANTRO_TRY(walk_object(r, [&](std::string_view key_view) -> TR<void> {
    std::string key(key_view);
    if (key == "version") {
      VANTRO_TRY_ASSIGN(std::string v, text_value<std::string>(r, scalar<std::string>));
      if (v != "1.0") return std::unexpected(settle(r, '}', fmt::format("Unknown tokenizer version '{}'", v)));
    } else if (key == "truncation") {
      return optional_value(r, parts.truncation, [&](auto& slot) -> TR<void> {
        VANTRO_TRY_ASSIGN(slot, read_text_record(r, truncation_desc()));
        return {};
      });
    } else if (key == "padding") {
      return optional_value(r, parts.padding, [&](auto& slot) -> TR<void> {
        VANTRO_TRY_ASSIGN(slot, read_text_record(r, padding_desc()));
        return {};
      });
    } else if (key == "normalizer") {
      return optional_component(r, parts.normalizer, read_normalizer);
    } else if (key == "pre_tokenizer") {
      return optional_component(r, parts.pre_tokenizer, read_pre_tokenizer);
    } else if (key == "post_processor") {
      return optional_component(r, parts.post_processor, [](Value v, ContentView view) { return read_post_processor(v, view); });
    } else if (key == "decoder") {
      return optional_component(r, parts.decoder, read_decoder);
    } else if (key == "model") {
      return component(r, parts.model, read_model);
    } else if (key == "added_tokens") {
      VANTRO_TRY_ASSIGN(parts.added_tokens, read_added_tokens(r));
    } else {
      return r.skip_value();
    }
    return {};
  }));
  if (!parts.model) return std::unexpected(r.error_here("Model missing."));
  return {};
}

}  // namespace

std::expected<TokenizerParts, ReadError> read_tokenizer_parts(std::string_view text) {
  JsonReader r(text);
  TokenizerParts parts;
  int c = r.peek();
  if (c == '{') {
    VANTRO_TRY(read_root_object(r, parts));
  } else if (c == '[') {
    VANTRO_TRY(r.begin_array());
    return std::unexpected(settle(r, ']', "invalid type: sequence, expected struct Tokenizer"));
  } else {
    return refuse_record<TokenizerParts>(r, "Tokenizer");
  }
  VANTRO_TRY(r.finish());
  return parts;
}

}  // namespace lexmint::reader
