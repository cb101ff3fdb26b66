// Token-mask time per step over a synthetic 128k-token vocabulary (tests/fixtures/synthetic_vocab.py
// writes it; its path is the first argument): median as the value, p99 and max as fields, for a
// nested schema, a long free string, a Lark grammar and a regex along seeded walks, plus the time
// to compile each grammar and build its parser. Steps whose lexer state and row repeat are served
// from the parser's mask cache, which the median shows.
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "trie_env.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"

using namespace quadrel;

namespace {

lattix::TokEnvHandle load_vocab(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> words;
  for (std::string line; std::getline(f, line);) {
    std::string w;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) w.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    words.push_back(std::move(w));
  }
  words.push_back("\xFF<eos>");
  return vantro::bench::trie_env(words, static_cast<TokenId>(words.size() - 1));
}

struct Case {
  const char* name;
  const char* type;
  const char* text;
};

const Case kCases[] = {
    {"nested_schema", "json_schema",
     R"({"type":"object","properties":{"id":{"type":"integer"},"status":{"enum":["active","inactive","pending"]},
        "user":{"type":"object","properties":{"name":{"type":"string","pattern":"^[A-Za-z ]+$"},"email":{"type":"string","format":"email"},
        "tags":{"type":"array","items":{"type":"string","maxLength":12},"maxItems":4}},"required":["name","email"]},
        "date":{"type":"string","format":"date"}},"required":["id","status","user","date"]})"},
    {"free_string", "json_schema", R"({"type":"string"})"},
    {"lark", "lark",
     "start: stmt+\nstmt: NAME \"=\" expr \";\"\nexpr: term ((\"+\"|\"-\") term)*\nterm: NAME | NUMBER | \"(\" expr \")\"\n"
     "NAME: /[a-z_]+/\nNUMBER: /[0-9]+/\n%ignore /[ \\n]+/\n"},
    {"regex", "regex", "([a-z]+ ){3,}[0-9]{2,4}(\\.[0-9]+)?"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quadrel-mask-bench VOCAB_FILE (from tests/fixtures/synthetic_vocab.py)\n";
    return 2;
  }
  const auto env = load_vocab(argv[1]);
  auto ctx = ParserContext::create(env, {});
  (*ctx)->stderr_log_level = 0;
  for (const Case& c : kCases) {
    auto req = top_level_from_constraint_type(c.type, c.text);
    const auto t0 = vantro::bench::Clock::now();
    Matcher m(TokenParser::from_grammar_with_context(**ctx, *req));
    const double compile_s = vantro::bench::seconds_since(t0);
    if (m.is_error()) {
      std::cerr << c.name << ": " << m.error_text() << "\n";
      return 1;
    }
    std::mt19937 rng(7);
    std::vector<double> us, walked_us, cpu_us;  // wall time; this thread's CPU time (steadier on a busy host)
    double nodes = 0;
    for (int step = 0; step < 150; ++step) {
      const double k0 = vantro::bench::thread_cpu_us();
      const auto s0 = vantro::bench::Clock::now();
      auto mask = m.compute_mask();
      us.push_back(vantro::bench::seconds_since(s0) * 1e6);
      cpu_us.push_back(vantro::bench::thread_cpu_us() - k0);
      if (!mask || m.is_stopped()) break;
      if (const auto n = m.token_parser()->last_step_stats().trie_nodes_walked; n > 0) {
        walked_us.push_back(us.back());
        nodes += static_cast<double>(n);
      }
      std::vector<TokenId> allowed;
      for (TokenId t = 0; t + 1 < env->trie().vocab_size(); ++t)
        if (mask->contains(t)) allowed.push_back(t);
      if (allowed.empty()) break;
      // Prefer long tokens so walks advance; a fixed seed keeps runs comparable.
      std::sort(allowed.begin(), allowed.end(), [&](TokenId a, TokenId b) {
        return env->trie().token_len(a) > env->trie().token_len(b);
      });
      const TokenId t = allowed[rng() % std::min<std::size_t>(allowed.size(), 64)];
      if (!m.consume_tokens(std::span<const TokenId>(&t, 1))) break;
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    const double p50 = sorted[sorted.size() / 2];
    const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    std::sort(cpu_us.begin(), cpu_us.end());
    vantro::bench::Report("quadrel-mask", c.name, p50, "us")
        .field("p99_us", p99)
        .field("max_us", sorted.back())
        .field("cpu_p50_us", cpu_us[cpu_us.size() / 2])
        .field("cpu_p99_us", cpu_us[std::min(cpu_us.size() - 1, cpu_us.size() * 99 / 100)])
        .field("cpu_max_us", cpu_us.back())
        .field("steps", static_cast<double>(us.size()))
        .field("walk_p50_us", walked_us.empty() ? 0.0 : [&] {
          std::sort(walked_us.begin(), walked_us.end());
          return walked_us[walked_us.size() / 2];
        }())
        .field("walks", static_cast<double>(walked_us.size()))
        .field("nodes_per_walk", walked_us.empty() ? 0.0 : nodes / static_cast<double>(walked_us.size()))
        .field("compile_ms", compile_s * 1e3)
        .print();
  }
  return 0;
}
