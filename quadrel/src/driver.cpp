// Requests from every caller form, their validation, and the compilation driver.
#include "quadrel/driver.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "grammar_builder.hpp"
#include "json/json_schema.hpp"
#include "lark/lark.hpp"
#include "regex_rewrite.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/document/json.hpp"

namespace quadrel {

namespace {

namespace doc = vantro::document;

// Every failure made here is of kind Grammar.
std::unexpected<QuadrelError> fail(std::string text) {
  return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, std::move(text)));
}

// Picks the largest fitting unit. Example: 2,500,000 ns gives "2.500ms", and anything under 1000
// ns is printed as a whole number of ns.
std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return fmt::format("{:.3f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.3f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.3f}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

}  // namespace

// Wraps one schema as a request with a single grammar named "json_schema".
TopLevelGrammar top_level_from_json_schema(doc::Value schema) {
  TopLevelGrammar t;
  GrammarWithLexer g;
  g.name = "json_schema";
  g.json_schema = std::move(schema);
  t.grammars.push_back(std::move(g));
  return t;
}

TopLevelGrammar top_level_from_lark(std::string text) {
  TopLevelGrammar t;
  GrammarWithLexer g;
  g.name = "lark_grammar";
  g.lark_grammar = std::move(text);
  t.grammars.push_back(std::move(g));
  return t;
}

// The regex is rewritten and embedded as the single rule "start: /.../" of a lark grammar.
GrammarWithLexer grammar_from_regex(std::string_view regex) {
  GrammarWithLexer g;
  g.name = "regex";
  g.lark_grammar = fmt::format("start: /{}/", regex_rewrite(regex, ""));
  return g;
}

TopLevelGrammar top_level_from_regex(std::string_view regex) {
  TopLevelGrammar t;
  t.grammars.push_back(grammar_from_regex(regex));
  return t;
}

// The trimmed text decides the form: a leading '{' is read as a native JSON request, anything else
// as lark. The untrimmed text is what gets parsed, and empty or blank text fails.
Result<TopLevelGrammar> top_level_from_native_text(std::string_view text) {
  const std::string_view content = vantro::strings::trim_unicode(text);
  if (content.empty()) return fail("Empty grammar");
  if (content.front() == '{') {
    auto r = read_top_level_grammar(text);
    if (!r) return fail(r.error().text());
    return std::move(*r);
  }
  return top_level_from_lark(std::string(text));
}

// Maps a constraint type name to a request. "json_object" ignores the text and uses the schema
// {"type":"object"}, and unknown names fail.
Result<TopLevelGrammar> top_level_from_constraint_type(std::string_view type, std::string_view text) {
  if (type == "json" || type == "json_schema") {
    auto v = doc::parse_json(text);  // nesting up to 127 levels
    if (!v) return fail(v.error().text());
    v->own_strings();
    return top_level_from_json_schema(std::move(*v));
  }
  if (type == "json_object") {
    doc::Map m;
    m.push_back(doc::Entry{doc::Value::string("type"), doc::Value::string("object")});
    return top_level_from_json_schema(doc::Value::map(std::move(m)));
  }
  if (type == "lark") return top_level_from_lark(std::string(text));
  if (type == "regex") return top_level_from_regex(text);
  if (type == "guidance" || type == "quadrel") return top_level_from_native_text(text);
  return fail(fmt::format("unknown constraint type: {}", type));
}

// The buffer and stderr each take the text independently when their own level is 2 or higher.
void LogSink::write_info(std::string_view text) {
  if (buffer_level >= 2) buffer.append(text);
  if (stderr_level >= 2) std::fwrite(text.data(), 1, text.size(), stderr);
}

// Runs two passes. The first checks that each grammar has a source and that names are unique,
// recording each name's index. The second compiles the grammars in order, keeping each start
// symbol with its class. Named grammars are then linked to their starts by that index.
Result<GrammarWithSpec> build_grammar_with_lexer_spec(TopLevelGrammar request, std::optional<lattix::TokEnvHandle> env,
                                                      const EarleyLimits& limits) {
  if (request.grammars.empty()) return fail("empty grammars array");
  GrammarBuilder b(std::move(env), limits);
  std::map<std::string, std::size_t> names;
  for (std::size_t i = 0; i < request.grammars.size(); ++i) {
    const GrammarWithLexer& g = request.grammars[i];
    if (!g.lark_grammar && !g.json_schema) return fail("grammar must have either lark_grammar or json_schema");
    if (g.name) {
      if (names.contains(*g.name)) return fail(fmt::format("duplicate grammar name: {}", GrammarRef{*g.name}.display()));
      names.emplace(*g.name, i);
    }
  }
  std::vector<std::pair<SymIdx, LexemeClass>> starts;
  // The lark compiler gets this callback so JSON schemas embedded in lark text compile with the
  // options it passes.
  const lark::JsonSchemaCompiler json = [](GrammarBuilder& builder, const doc::Value& schema,
                                           const JsonCompileOptions& options) {
    return json::compile_json_schema(builder, schema, options);
  };
  for (GrammarWithLexer& g : request.grammars) {
    // Checked only in this pass, so earlier grammars are already compiled in the builder when this
    // fails.
    if (g.lark_grammar && g.json_schema) return fail("cannot have both lark_grammar and json_schema");
    Result<SymIdx> start = g.lark_grammar ? lark::compile_lark_text(b, *g.lark_grammar, json)
                                          : json::compile_json_schema(b, *g.json_schema, JsonCompileOptions{});
    VANTRO_TRY(start);
    // Checking limits after each grammar stops the build before a later grammar adds to an
    // oversized one.
    VANTRO_TRY(b.check_limits());
    starts.emplace_back(*start, b.grammar().symbol(*start).props.grammar_class);
  }
  std::map<std::string, std::pair<SymIdx, LexemeClass>> nested;
  for (const auto& [name, i] : names) nested.emplace(name, starts[i]);
  // Warnings are taken before the grammar and lexer spec are moved out of the builder.
  auto warnings = b.sorted_warnings();
  GrammarWithSpec out{std::move(b.grammar()), std::move(b.lexer_spec())};
  VANTRO_TRY(link_nested_grammars(out.grammar, out.spec, nested));
  out.spec.set_grammar_warnings(std::move(warnings));
  return out;
}

// Lists symbols that stand for nested grammars first, then every rule of each symbol. Rule-less
// symbols are shown only when they carry a token limit, a capture or the start flag, and spec is
// not read.
std::string grammar_dump_text(const Grammar& g, const LexerSpec& spec) {
  std::string out = "Grammar:\n";
  for (const Symbol& s : g.symbols())
    if (s.nested_grammar) out += fmt::format("{:15} ==> {}\n", s.name, s.nested_grammar->grammar.display());
  for (const Symbol& s : g.symbols()) {
    if (!s.rules.empty()) {
      bool first = true;
      for (const GrammarRule& r : s.rules) {
        out += g.rule_line(r, first) + "\n";
        first = false;
      }
    } else if (s.props.max_tokens < UNLIMITED_TOKENS || s.props.capture_name || s.props.stop_capture_name ||
               s.props.is_grammar_start) {
      out += fmt::format("{:15} ⇦ {}  {}\n", s.name, s.lexeme ? fmt::format("Some({})", *s.lexeme) : "None", s.props.text());
    }
  }
  (void)spec;
  out += fmt::format("stats: {}\n\n", g.stats().text());
  return out;
}

// At log level 3, or level 2 with fewer than 200 symbols, the full grammar is dumped before and
// after optimize. Other level-2 runs print only stats. The second timing starts before optimize
// and ends after compile, so it covers both.
Result<std::shared_ptr<const CGrammar>> compile_top_level_grammar(TopLevelGrammar request,
                                                                  std::optional<lattix::TokEnvHandle> env, LogSink& log,
                                                                  const EarleyLimits& limits,
                                                                  std::vector<std::string> extra_lexemes) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  VANTRO_TRY_ASSIGN(GrammarWithSpec gs, build_grammar_with_lexer_spec(std::move(request), std::move(env), limits));
  VANTRO_TRY(gs.spec.add_extra_lexemes(extra_lexemes));
  const std::uint32_t level = log.level();
  const std::size_t symbols = gs.grammar.symbols().size();
  bool full = false;
  if (level >= 3 || (level == 2 && symbols < 200)) {
    log.write_info(fmt::format("{}\n{}\n\n", gs.spec.debug(), grammar_dump_text(gs.grammar, gs.spec)));
    full = true;
  } else if (level == 2) {
    log.write_info(fmt::format("Grammar: (skipping body; log_level=3 will print it); {}\n", gs.grammar.stats().text()));
  }
  const auto t1 = clock::now();
  Grammar optimized = optimize(gs.grammar);
  if (full) log.write_info(fmt::format("  == Optimize ==>\n{}", grammar_dump_text(optimized, gs.spec)));
  else if (level >= 2) log.write_info(fmt::format("  ==> {}\n", optimized.stats().text()));
  VANTRO_TRY_ASSIGN(CGrammar cg, compile(optimized, std::move(gs.spec), limits));
  auto shared = std::make_shared<const CGrammar>(std::move(cg));
  if (level >= 2)
    log.write_info(fmt::format("build grammar: {}; optimize: {}\n", duration_text(t1 - t0), duration_text(clock::now() - t1)));
  return shared;
}

// Only builds the grammar; nothing is optimized or compiled. The result is Error with its message,
// Warnings when the spec has any, or Valid.
GrammarValidation validate_top_level_grammar(TopLevelGrammar request, std::optional<lattix::TokEnvHandle> env,
                                             const EarleyLimits& limits) {
  GrammarValidation v;
  auto r = build_grammar_with_lexer_spec(std::move(request), std::move(env), limits);
  if (!r) {
    v.kind = GrammarValidation::Kind::Error;
    v.error = r.error().display();
    return v;
  }
  v.warnings = r->spec.warning_texts();
  v.kind = v.warnings.empty() ? GrammarValidation::Kind::Valid : GrammarValidation::Kind::Warnings;
  return v;
}

// Joins the warnings with newlines and adds no trailing newline.
std::string GrammarValidation::render() const {
  std::string out;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += '\n';
    out += warnings[i];
  }
  return out;
}

}  // namespace quadrel
