// Random documents drawn from compiled schema grammars, judged by the jsonschema package
// (tests/fixtures/jsonschema_judge.py under the system interpreter).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <sys/wait.h>

#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "json/json_schema.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/document/json.hpp"
#include "vexil/regex.hpp"

using namespace quadrel;

namespace {

// Draws one word of a lexeme's language: a random walk over live bytes that stops at an accepting
// state with some chance, and always once the word is long.
std::optional<std::string> sample_lexeme(vexil::Regex& rx, std::mt19937& rng) {
  // Up to 20 random walks of at most 400 bytes each. At an accepting state a walk stops with
  // chance 1/3, and always once the word passes 12 bytes.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string out;
    vexil::StateID s = rx.initial();
    for (int step = 0; step < 400; ++step) {
      const bool accepting = rx.is_accepting(s);
      if (accepting && (out.size() > 12 || rng() % 3 == 0)) return out;
      std::vector<std::uint8_t> live;
      // Prefer printable ASCII; other bytes only when nothing printable continues.
      for (int b = 0x20; b < 0x7F; ++b)
        if (!rx.step(s, static_cast<std::uint8_t>(b)).is_dead()) live.push_back(static_cast<std::uint8_t>(b));
      // No printable byte continues the walk, so all 256 byte values are tried.
      if (live.empty())
        for (int b = 0; b < 256; ++b)
          if (!rx.step(s, static_cast<std::uint8_t>(b)).is_dead()) live.push_back(static_cast<std::uint8_t>(b));
      // A dead end ends the walk: the word so far is returned if it is accepting, otherwise the
      // next attempt starts from scratch.
      if (live.empty()) {
        if (accepting) return out;
        break;
      }
      const std::uint8_t b = live[rng() % live.size()];
      out.push_back(static_cast<char>(b));
      s = rx.step(s, b);
    }
  }
  // Every attempt hit a dead end or ran out of steps.
  return std::nullopt;
}

// Draws random strings top-down from a built grammar; it keeps references to the grammar, the
// lexer spec and the generator, which must outlive it. Parameter expressions on the right-hand
// side are not consulted.
class Sampler {
 public:
  Sampler(const GrammarBuilder& b, std::mt19937& rng) : g_(b.grammar()), spec_(b.lexer_spec()), rng_(rng) {
    // Cost of the cheapest derivation of each symbol, for steering deep expansions home.
    cost_.assign(g_.symbols().size(), kInf);
    // Fixpoint over the symbols: a lexeme symbol costs 1, and a rule costs 1 plus its parts. Costs
    // only fall, so the loop ends; for a symbol with rules "t" (t a lexeme) and "s s", the cost
    // settles at 2. Symbols with no finite derivation stay at kInf.
    for (bool changed = true; changed;) {
      changed = false;
      for (const Symbol& s : g_.symbols()) {
        std::size_t best = s.lexeme ? 1 : kInf;
        for (const GrammarRule& r : s.rules) best = std::min(best, rule_cost(r));
        if (best < cost_[s.idx]) cost_[s.idx] = best, changed = true;
      }
    }
  }

  std::optional<std::string> draw(SymIdx start) {
    std::string out;
    return expand(start, 0, out) ? std::optional(out) : std::nullopt;
  }

 private:
  // A quarter of the maximum, so adding two capped costs can never overflow.
  static constexpr std::size_t kInf = std::numeric_limits<std::size_t>::max() / 4;
  std::size_t rule_cost(const GrammarRule& r) const {
    std::size_t c = 1;
    for (const auto& [x, e] : r.rhs) c = std::min(kInf, c + cost_[x]);
    return c;
  }

  // A lexeme symbol samples one word from its regex, compiled once per lexeme and cached in rx_.
  // Otherwise a random rule of finite cost is expanded left to right, appending to out; any
  // failure abandons the whole draw.
  bool expand(SymIdx s, int depth, std::string& out) {
    const Symbol& sym = g_.symbol(s);
    if (sym.lexeme) {
      auto it = rx_.find(*sym.lexeme);
      if (it == rx_.end()) {
        // Compilation is given a fuel limit; if it fails, the symbol cannot be sampled and the
        // draw fails.
        auto r = vexil::Regex::new_with_fuel(spec_.exprset(), spec_.lexeme(*sym.lexeme).compiled_expr, 10'000'000);
        if (!r) return false;
        it = rx_.emplace(*sym.lexeme, std::move(*r)).first;
      }
      auto word = sample_lexeme(it->second, rng_);
      if (!word) return false;
      out += *word;
      return true;
    }
    std::vector<const GrammarRule*> choices;
    for (const GrammarRule& r : sym.rules)
      if (rule_cost(r) < kInf) choices.push_back(&r);
    if (choices.empty()) return false;
    const GrammarRule* pick = choices[rng_() % choices.size()];
    // Past depth 12, the pick is replaced by a cheapest rule, which steers recursive grammars
    // toward ending.
    if (depth > 12)
      for (const GrammarRule* r : choices)
        if (rule_cost(*r) < rule_cost(*pick)) pick = r;
    for (const auto& [x, e] : pick->rhs)
      if (!expand(x, depth + 1, out)) return false;
    return true;
  }

  const Grammar& g_;
  const LexerSpec& spec_;
  std::mt19937& rng_;
  std::vector<std::size_t> cost_;
  std::map<LexemeIdx, vexil::Regex> rx_;
};

// The process id in the name keeps concurrent test runs from sharing a file.
std::string fmt_name() { return "quadrel_schema_samples_" + std::to_string(::getpid()) + ".jsonl"; }

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Each schema is compiled and sampled on its own; the final "true" schema accepts any JSON
// document.
const char* const kSchemas[] = {
      R"({"type":"object","properties":{"id":{"type":"integer","minimum":-5,"exclusiveMaximum":1000},
          "name":{"type":"string","minLength":1,"maxLength":8},"kind":{"enum":["a","b",3,null]},
          "tags":{"type":"array","items":{"type":"string","pattern":"^[a-z]{2,4}$"},"maxItems":3},
          "when":{"type":"string","format":"date"}},"required":["id","kind"],"additionalProperties":false})",
      R"({"type":"array","prefixItems":[{"type":"boolean"},{"type":"number","minimum":0.5,"maximum":2.25}],
          "items":{"type":"null"},"minItems":1})",
      R"({"$defs":{"node":{"type":"object","properties":{"v":{"type":"integer","multipleOf":3},
          "next":{"$ref":"#/$defs/node"}},"required":["v"],"additionalProperties":false}},"$ref":"#/$defs/node"})",
      R"({"type":"object","patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":{"type":"string","maxLength":3},
          "minProperties":1,"maxProperties":3})",
      R"({"anyOf":[{"type":"string","format":"ipv4"},{"type":"string","format":"uuid"},{"type":"integer","minimum":10,"maximum":99}]})",
      R"({"type":"object","properties":{"a":{"const":"fixed"},"b":{"type":"number","exclusiveMinimum":-1.5,"maximum":-1}},
          "required":["b"]})",
      R"({"type":"string","format":"date-time"})",
      R"({"allOf":[{"type":"integer"},{"minimum":100}],"maximum":130,"multipleOf":7})",
      R"(true)",
};

// Runs the judge over a file of samples; its report, or none when jsonschema is missing.
std::optional<std::string> judge(const std::filesystem::path& file) {
  // stderr is merged into the report, so judge errors become part of the compared text.
  const std::string cmd = "/usr/bin/python3 " + std::string(VANTRO_SOURCE_DIR) + "/tests/fixtures/jsonschema_judge.py " +
                          file.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::string("popen failed");
  std::string report;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) report.append(buf, n);
  const int status = pclose(p);
  // The sample file is removed whatever the judge reported.
  std::filesystem::remove(file);
  // Exit status 77 is the judge's signal that jsonschema is missing; any other outcome returns the
  // report text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  return report;
}

// Draws 25 documents per schema (225 in all) into one JSON-lines file, then has the judge validate
// every line against its schema.
TEST(JsonSchemaSamples, DrawnDocumentsValidate) {
  const auto& schemas = kSchemas;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / fmt_name();
  std::ofstream out(file);
  std::mt19937 rng(1234);
  std::size_t drawn = 0;
  for (const char* text : schemas) {
    auto v = vantro::document::parse_json(text);
    ASSERT_TRUE(v);
    v->own_strings();
    GrammarBuilder b{std::nullopt, EarleyLimits{}};
    auto start = json::compile_json_schema(b, *v, {});
    ASSERT_TRUE(start) << text << "\n" << start.error().display();
    Sampler sampler(b, rng);
    for (int i = 0; i < 25; ++i) {
      auto doc = sampler.draw(*start);
      // A failed draw is skipped, but it still counts against the threshold below.
      if (!doc) continue;
      std::string line = "{\"schema\":" + std::string(text) + ",\"text\":";
      line += json_string(*doc) + "}";
      // Only the multi-line schema literals contain raw newlines, because json_string already
      // escapes the document's own; removing them keeps one record per line.
      std::erase(line, '\n');
      out << line << "\n";
      ++drawn;
    }
  }
  out.close();
  // Out of 225 attempts, more than 150 must succeed.
  EXPECT_GT(drawn, 150u);
  auto report = judge(file);
  if (!report) GTEST_SKIP() << "jsonschema is not installed";
  EXPECT_EQ(*report, "checked; 0 invalid\n");
}

// Documents drawn token by token from the token parser's masks over a small vocabulary.
TEST(JsonSchemaSamples, MaskDrawnDocumentsValidate) {
  // A vocabulary of the 256 single bytes, 14 JSON pieces and a final end-of-sequence token, whose
  // id is the last index.
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.push_back(std::string(1, static_cast<char>(b)));
  for (const char* w : {"{\"", "\":", "\",\"", "true", "false", "null", "\"}", "},", "],", "12", "0.", "e-", "ab", "x_"})
    words.push_back(w);
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  const lattix::TokEnvHandle env =
      std::make_shared<lattix::TrieTokEnv>(std::move(*lattix::TokenTrie::from_words(info, words)), false);
  auto ctx = ParserContext::create(env, {});
  ASSERT_TRUE(ctx);
  (*ctx)->stderr_log_level = 0;
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("mask_" + fmt_name());
  std::ofstream out(file);
  std::mt19937 rng(99);
  std::size_t drawn = 0;
  for (const char* text : kSchemas) {
    auto req = top_level_from_constraint_type("json_schema", text);
    ASSERT_TRUE(req) << req.error().display();
    Matcher base(TokenParser::from_grammar_with_context(**ctx, *req));
    ASSERT_FALSE(base.is_error()) << base.error_text();
    for (int i = 0; i < 20; ++i) {
      // Each draw starts from a clone of the compiled matcher, so draws do not affect each other.
      Matcher m = base.clone();
      std::vector<TokenId> toks;
      bool finished = false;
      // Each step picks a random non-end token from the mask; "closing" tokens are those
      // containing a closing bracket, a quote or a digit.
      for (int step = 0; step < 300 && !finished; ++step) {
        auto mask = m.compute_mask();
        ASSERT_TRUE(mask) << mask.error().display();
        std::vector<TokenId> allowed, closing;
        for (TokenId t = 0; t < info.eos_id; ++t)
          if (mask->contains(t)) {
            allowed.push_back(t);
            if (words[t].find_first_of("}]\"0123456789") != std::string::npos) closing.push_back(t);
          }
        // The draw ends when the end token is allowed and either nothing else is, more than 20
        // tokens were used, or with chance 1/4.
        if (mask->contains(info.eos_id) && (allowed.empty() || toks.size() > 20 || rng() % 4 == 0)) {
          finished = true;
          break;
        }
        if (allowed.empty()) break;
        // After 40 tokens, only closing tokens are chosen, to push the document toward its end.
        const auto& pool = toks.size() > 40 && !closing.empty() ? closing : allowed;
        const TokenId t = pool[rng() % pool.size()];
        ASSERT_TRUE(m.consume_tokens(std::span<const TokenId>(&t, 1))) << m.error_text();
        toks.push_back(t);
      }
      // Draws that hit a dead end or the 300-step limit are dropped.
      if (!finished) continue;
      std::string line = "{\"schema\":" + std::string(text) + ",\"text\":" + json_string(env->trie().decode_raw(toks)) + "}";
      std::erase(line, '\n');
      out << line << "\n";
      ++drawn;
    }
  }
  out.close();
  // Of the 180 draws (9 schemas × 20), more than 100 must reach an allowed end.
  EXPECT_GT(drawn, 100u);
  auto report = judge(file);
  if (!report) GTEST_SKIP() << "jsonschema is not installed";
  EXPECT_EQ(*report, "checked; 0 invalid\n");
}

}  // namespace
