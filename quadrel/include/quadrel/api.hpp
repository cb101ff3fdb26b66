// The records of a constrained-decoding request, read from JSON by the declarative record reader.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quadrel/options.hpp"
#include "vantro/document/record.hpp"

namespace quadrel {

using vantro::document::ReadError;

struct GrammarWithLexer {
  std::optional<std::string> name;
  std::optional<vantro::document::Value> json_schema;  // null reads as absent
  std::optional<std::string> lark_grammar;
};

struct TopLevelGrammar {
  std::vector<GrammarWithLexer> grammars;
  std::optional<std::uint64_t> max_tokens;
};

// Extensions of the Lark %regex directive.
struct RegexExt {
  std::optional<std::vector<std::string>> substring_chunks;
  std::optional<std::string> substring_words;
  std::optional<std::string> substring_chars;
  std::string debug() const;
};

struct JsonCompileOptions {
  std::string item_separator = ",";
  std::string key_separator = ":";
  bool whitespace_flexible = true;
  std::optional<std::string> whitespace_pattern;
  bool coerce_one_of = false;
  bool lenient = false;
  std::optional<std::string> json_allowed_escapes;
};

// An entry of a tokenizer.json file's added_tokens, as the C interface reads it.
struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool special = false;
};

enum class StopReason : std::uint8_t {
  NotStopped, MaxTokensTotal, MaxTokensParser, NoExtension, NoExtensionBias, EndOfSentence, InternalError,
  LexerTooComplex, ParserTooComplex,
};
std::string_view stop_reason_text(StopReason r);
// The JSON form: a string holding the name.
std::string stop_reason_json(StopReason r);

const vantro::document::RecordDesc<GrammarWithLexer>& document_description(std::type_identity<GrammarWithLexer>);
const vantro::document::RecordDesc<TopLevelGrammar>& document_description(std::type_identity<TopLevelGrammar>);
const vantro::document::RecordDesc<RegexExt>& document_description(std::type_identity<RegexExt>);
const vantro::document::RecordDesc<QuadrelOptions>& document_description(std::type_identity<QuadrelOptions>);
const vantro::document::RecordDesc<JsonCompileOptions>& document_description(std::type_identity<JsonCompileOptions>);
const vantro::document::RecordDesc<AddedToken>& document_description(std::type_identity<AddedToken>);

// The native grammar format: one JSON value and nothing but whitespace after it.
std::expected<TopLevelGrammar, ReadError> read_top_level_grammar(std::string_view json);
std::expected<RegexExt, ReadError> read_regex_ext(std::string_view json);
std::expected<QuadrelOptions, ReadError> read_quadrel_options(const vantro::document::Value& v);
std::expected<JsonCompileOptions, ReadError> read_json_compile_options(const vantro::document::Value& v);
std::expected<std::vector<AddedToken>, ReadError> read_added_tokens(const vantro::document::Value& v);
std::expected<std::map<std::string, std::uint32_t>, ReadError> read_vocab(const vantro::document::Value& v);

}  // namespace quadrel
