// How constraint requests enter the grammar compilers: requests from a schema, Lark text, a regex,
// the native format or a constraint-type name; validation; and the compilation driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/tok_env.hpp"
#include "quadrel/api.hpp"
#include "quadrel/cgrammar.hpp"
#include "quadrel/error.hpp"
#include "quadrel/grammar.hpp"
#include "quadrel/lexerspec.hpp"
#include "quadrel/options.hpp"

namespace quadrel {

TopLevelGrammar top_level_from_json_schema(vantro::document::Value schema);
TopLevelGrammar top_level_from_lark(std::string text);
GrammarWithLexer grammar_from_regex(std::string_view regex);
TopLevelGrammar top_level_from_regex(std::string_view regex);
Result<TopLevelGrammar> top_level_from_native_text(std::string_view text);
// Type names "json", "json_schema", "json_object", "lark", "regex", "guidance", "quadrel".
Result<TopLevelGrammar> top_level_from_constraint_type(std::string_view type, std::string_view text);

// A token parser's log: the information writer appends to the buffer at buffer level 2 or more
// and prints to standard error at standard-error level 2 or more.
struct LogSink {
  std::uint32_t buffer_level = 0;
  std::uint32_t stderr_level = 0;
  std::string buffer;
  std::uint32_t level() const { return std::max(buffer_level, stderr_level); }
  void write_info(std::string_view text);
};

struct GrammarWithSpec {
  Grammar grammar;
  LexerSpec spec;
};

Result<GrammarWithSpec> build_grammar_with_lexer_spec(TopLevelGrammar request, std::optional<lattix::TokEnvHandle> env,
                                                      const EarleyLimits& limits);
Result<std::shared_ptr<const CGrammar>> compile_top_level_grammar(TopLevelGrammar request,
                                                                  std::optional<lattix::TokEnvHandle> env, LogSink& log,
                                                                  const EarleyLimits& limits,
                                                                  std::vector<std::string> extra_lexemes);

struct GrammarValidation {
  enum class Kind : std::uint8_t { Valid, Warnings, Error };
  Kind kind = Kind::Valid;
  std::vector<std::string> warnings;
  std::string error;
  // The warning lines joined by line feeds.
  std::string render() const;
};
GrammarValidation validate_top_level_grammar(TopLevelGrammar request, std::optional<lattix::TokEnvHandle> env,
                                             const EarleyLimits& limits);

// The grammar dump the driver logs.
std::string grammar_dump_text(const Grammar& g, const LexerSpec& spec);

}  // namespace quadrel
