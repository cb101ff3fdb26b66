/*
 * Declares how the API's records are read from documents, through one lazily built, shared
 * description per record type that lists its fields as required, optional or defaulted. The read_
 * functions then turn JSON text or an already parsed value into a record through those
 * descriptions. Readers of options and added tokens reword one length error on the way. Debug text
 * for RegexExt and the text and JSON forms of a stop reason follow.
 */
#include <fmt/format.h>

#include "quadrel/api.hpp"
#include "vantro/base/display.hpp"

namespace quadrel {

namespace doc = vantro::document;

// Each needs_position() follows the field declared just before it. All three grammar sources are
// optional at this level.
const doc::RecordDesc<GrammarWithLexer>& document_description(std::type_identity<GrammarWithLexer>) {
  // A function-local static, so the chain runs once, on first use, and every later call returns
  // the same description.
  static const auto d = doc::RecordDesc<GrammarWithLexer>("GrammarWithLexer")
                            .optional("name", &GrammarWithLexer::name)
                            .needs_position()
                            .optional("json_schema", &GrammarWithLexer::json_schema)
                            .needs_position()
                            .optional("lark_grammar", &GrammarWithLexer::lark_grammar)
                            .needs_position()
                            .skip_unknown();
  return d;
}

// Only "grammars" must be present; without it the read fails.
const doc::RecordDesc<TopLevelGrammar>& document_description(std::type_identity<TopLevelGrammar>) {
  static const auto d = doc::RecordDesc<TopLevelGrammar>("TopLevelGrammar")
                            .required("grammars", &TopLevelGrammar::grammars)
                            .optional("max_tokens", &TopLevelGrammar::max_tokens)
                            .needs_position()
                            .skip_unknown();
  return d;
}

// Unlike GrammarWithLexer, this chain ends without skip_unknown().
const doc::RecordDesc<RegexExt>& document_description(std::type_identity<RegexExt>) {
  static const auto d = doc::RecordDesc<RegexExt>("RegexExt")
                            .optional("substring_chunks", &RegexExt::substring_chunks)
                            .needs_position()
                            .optional("substring_words", &RegexExt::substring_words)
                            .needs_position()
                            .optional("substring_chars", &RegexExt::substring_chars)
                            .needs_position();
  return d;
}

// An absent flag reads as false.
const doc::RecordDesc<QuadrelOptions>& document_description(std::type_identity<QuadrelOptions>) {
  static const auto d = doc::RecordDesc<QuadrelOptions>("QuadrelOptions")
                            .defaulted("no_forcing", &QuadrelOptions::no_forcing, false)
                            .defaulted("allow_invalid_utf8", &QuadrelOptions::allow_invalid_utf8, false)
                            .defaulted("allow_initial_skip", &QuadrelOptions::allow_initial_skip, false)
                            .skip_unknown();
  return d;
}

// An absent field takes the default given here, for example "," and ":" as separators and flexible
// whitespace on. The pattern and escape fields stay empty options when absent.
const doc::RecordDesc<JsonCompileOptions>& document_description(std::type_identity<JsonCompileOptions>) {
  static const auto d = doc::RecordDesc<JsonCompileOptions>("JsonCompileOptions")
                            .defaulted("item_separator", &JsonCompileOptions::item_separator, std::string(","))
                            .defaulted("key_separator", &JsonCompileOptions::key_separator, std::string(":"))
                            .defaulted("whitespace_flexible", &JsonCompileOptions::whitespace_flexible, true)
                            .optional("whitespace_pattern", &JsonCompileOptions::whitespace_pattern)
                            .defaulted("coerce_one_of", &JsonCompileOptions::coerce_one_of, false)
                            .defaulted("lenient", &JsonCompileOptions::lenient, false)
                            .optional("json_allowed_escapes", &JsonCompileOptions::json_allowed_escapes);
  return d;
}

const doc::RecordDesc<AddedToken>& document_description(std::type_identity<AddedToken>) {
  static const auto d = doc::RecordDesc<AddedToken>("AddedToken")
                            .required("id", &AddedToken::id)
                            .required("content", &AddedToken::content)
                            .required("special", &AddedToken::special)
                            .skip_unknown();
  return d;
}

// Reads the record straight from JSON text. Errors keep the shared reader's own wording, since
// from_value is not used here.
std::expected<TopLevelGrammar, ReadError> read_top_level_grammar(std::string_view json) {
  return doc::read_json<TopLevelGrammar>(json);
}
std::expected<RegexExt, ReadError> read_regex_ext(std::string_view json) { return doc::read_json<RegexExt>(json); }
namespace {

// Surplus elements of a record read from a parsed value: "invalid length {n}, expected fewer
// elements in array" (the shared reader words it for sequences in general).
template <class T>
std::expected<T, ReadError> from_value(const doc::Value& v) {
  // The message is rewritten only when all three checks hold; any other error passes through
  // unchanged.
  auto r = doc::read_from_value<T>(v);
  if (!r) {
    std::string& m = r.error().message;
    constexpr std::string_view tail = " elements in sequence";
    // For "invalid length 3, expected 2 elements in sequence", the cut falls before ", expected ",
    // giving "invalid length 3, expected fewer elements in array".
    const auto expected = m.find(", expected ");
    if (m.starts_with("invalid length ") && m.ends_with(tail) && expected != std::string::npos)
      m = m.substr(0, expected) + ", expected fewer elements in array";
  }
  return r;
}

}  // namespace

// Both option readers go through from_value, so their surplus-element errors carry the array
// wording.
std::expected<QuadrelOptions, ReadError> read_quadrel_options(const doc::Value& v) { return from_value<QuadrelOptions>(v); }
std::expected<JsonCompileOptions, ReadError> read_json_compile_options(const doc::Value& v) {
  return from_value<JsonCompileOptions>(v);
}
std::expected<std::vector<AddedToken>, ReadError> read_added_tokens(const doc::Value& v) {
  return from_value<std::vector<AddedToken>>(v);
}
// Calls the shared reader directly, so its length errors keep the sequence wording.
std::expected<std::map<std::string, std::uint32_t>, ReadError> read_vocab(const doc::Value& v) {
  return doc::read_from_value<std::map<std::string, std::uint32_t>>(v);
}

// Absent fields print as None and present ones as Some(...) around their quoted text. For example,
// two chunks print as Some([first, second]), each quoted.
std::string RegexExt::debug() const {
  auto opt = [](const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", vantro::display::quoted(*s)) : std::string("None");
  };
  std::string chunks = "None";
  if (substring_chunks) {
    std::string items;
    for (std::size_t i = 0; i < substring_chunks->size(); ++i) {
      if (i) items += ", ";
      items += vantro::display::quoted((*substring_chunks)[i]);
    }
    chunks = fmt::format("Some([{}])", items);
  }
  return fmt::format("RegexExt {{ substring_chunks: {}, substring_words: {}, substring_chars: {} }}", chunks,
                     opt(substring_words), opt(substring_chars));
}

std::string_view stop_reason_text(StopReason r) {
  // Indexed by the enumerator's integer value, so this order must match the order in StopReason's
  // declaration.
  static constexpr std::string_view names[] = {"NotStopped",      "MaxTokensTotal", "MaxTokensParser",
                                               "NoExtension",     "NoExtensionBias", "EndOfSentence",
                                               "InternalError",   "LexerTooComplex", "ParserTooComplex"};
  return names[static_cast<int>(r)];
}

// The name is simply wrapped in double quotes with no escaping, which these plain identifier names
// never need.
std::string stop_reason_json(StopReason r) { return fmt::format("\"{}\"", stop_reason_text(r)); }

}  // namespace quadrel
