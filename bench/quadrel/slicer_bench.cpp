// Token-mask time per step with the vocabulary slicer against the whole-trie walk (the baseline),
// on a deterministic synthetic byte-level vocabulary of 128k tokens. Both parsers follow the same
// token path; besides times the lines carry machine-independent counters (trie nodes walked,
// Earley items, slices applied) summed over the walk.
//
//   quadrel-slicer-bench [most steps per case]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_harness.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "slicer.hpp"
#include "quadrel/token_parser.hpp"

using namespace quadrel;

namespace {

struct Rng {
  // The state must never be zero, because every shift-and-xor step would then keep it at zero; the
  // fixed seed makes the vocabulary identical on every run.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // n must be nonzero; the result is the remainder of the next draw, in 0..n-1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// 256 byte tokens, then words, numbers, punctuation runs, blank runs and a few non-ASCII pieces,
// and the end-of-sequence special token last.
std::vector<std::string> synthetic_vocab(std::size_t size) {
  // Ids 0..255 are the single bytes, so any byte string can be tokenized.
  std::vector<std::string> words;
  for (int b = 0; b < 256; ++b) words.emplace_back(1, static_cast<char>(b));
  // Generated pieces that are already present are dropped, and the loop keeps drawing until enough
  // distinct ones exist.
  std::unordered_set<std::string> seen(words.begin(), words.end());
  Rng rng;
  static const char* const kPunct[] = {"\":", "\",", "{\"", "\"}", "},", "],", "[\"", "\":\"", "\", \"", "://", "...", "->",
                                       "==", "();", "\\n", "\\\"", "</", "/>", "--", "**"};
  static const char* const kWide[] = {"\xC3\xA9", "\xC3\xBC", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xD0\xB6", "\xCE\xBB"};
  const std::string letters = "etaoinshrdlucmfwypvbgkjqxz";
  // The loop stops one short of size so the end-of-sequence token lands at id size-1. With size at
  // or below 257 it does not run, and the result still has 257 entries.
  while (words.size() + 1 < size) {
    std::string w;
    switch (rng.below(10)) {
      case 0: w = std::to_string(rng.below(100000)); break;
      // The substring starts at 0..19 and takes 0..3 letters, so it never runs past the 26-letter
      // string.
      case 1: w = kPunct[rng.below(std::size(kPunct))]; w += letters.substr(rng.below(20), rng.below(4)); break;
      // One to eight spaces, half the time preceded by a newline.
      case 2: w = std::string(1 + rng.below(8), ' '); if (rng.below(2)) w.insert(0, "\n"); break;
      case 3: w = kWide[rng.below(std::size(kWide))]; w += kWide[rng.below(std::size(kWide))]; break;
      // Cases 4..9 reach this branch, so six draws in ten make a word of 2..10 letters, half of
      // them with a leading space.
      default: {
        if (rng.below(2)) w = " ";
        const std::size_t n = 2 + rng.below(9);
        // Taking the smaller of two draws skews picks toward the front of letters. Index 0 comes
        // up with probability 1-(25/26)^2, about 0.075, while index 25 comes up with 1/676.
        for (std::size_t i = 0; i < n; ++i) w.push_back(letters[std::min(rng.below(26), rng.below(26))]);
        // One word in eight has its character at index 1 upper-cased. Since n is at least 2 this
        // is always index 1: the first letter after a leading space, otherwise the second letter.
        if (rng.below(8) == 0) w[w.size() > 1 ? 1 : 0] = static_cast<char>(std::toupper(w[w.size() > 1 ? 1 : 0]));
      }
    }
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  // Appended after the loop so its id is size-1, the id main sets as eos_id.
  words.push_back("\xFF<eos>");
  return words;
}

struct Case {
  const char* name;
  const char* type;
  const char* text;
  // Tokenized with the benchmark's environment, and each token must be allowed by both parsers'
  // masks.
  std::string document;  // the walk: its greedy tokens, fed one by one
};

// The raw-string part keeps its backslashes, so the JSON string receives escape sequences instead
// of a bare quote that would end it.
std::string free_text() {
  std::string t;
  for (int i = 0; i < 12; ++i)
    t += "The quick brown fox, \xC3\xA9t\xC3\xA9 or not, jumps over the lazy dog near 42 rivers; "
         "r\xC3\xA9sum\xC3\xA9s " R"(\"quoted\" text\n)";
  return t;
}

const Case kCases[] = {
    {"nested-schema", "json_schema",
     R"({"type":"object","properties":{"id":{"type":"string","pattern":"^[a-z]{3}-[0-9]{4}$"},"kind":{"enum":["alpha","beta","gamma"]},)"
     R"("when":{"type":"string","format":"date-time"},"mail":{"type":"string","format":"email"},)"
     R"("tags":{"type":"array","items":{"type":"string","maxLength":20},"maxItems":8},)"
     R"("owner":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0,"maximum":150}},"required":["name","age"]}},)"
     R"("required":["id","kind","when","owner","tags"]})",
     R"({"id":"abc-1234","kind":"beta","when":"2024-05-17T10:20:30Z","mail":"someone@example.com",)"
     R"("tags":["alpha team","red","blue sky","sixty-six"],"owner":{"name":"Jane Q. Public","age":42}})"},
    {"free-text", "json_schema", R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})",
     "{\"text\":\"" + free_text() + "\"}"},
    {"lark", "lark",
     "start: stmt+\nstmt: NAME \"=\" expr \";\"\nexpr: term ((\"+\"|\"-\") term)*\nterm: NAME | NUMBER | \"(\" expr \")\"\n"
     "%import common.CNAME -> NAME\n%import common.NUMBER\n%ignore /[ \\t\\n]+/\n",
     "alpha = beta + 12;\ngamma = (alpha - 3) + delta;\nomega = ((gamma + 7) - epsilon) + 1024;\n"},
    {"regex", "regex", "([A-Z][a-z]+ ){2,6}(19|20)[0-9]{2}\\.", "Hello Wonderful World Again 1999."},
};

// Truncates to whole microseconds. The millisecond figures divide by 1000, so they have
// microsecond resolution.
std::uint64_t micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Index 0 holds the sliced parser and index 1 the whole-trie parser. Samples are added only for
// masks that allowed the next token.
struct Walk {
  std::vector<double> us, cpu_us;  // wall time, and this thread's CPU time (steadier on a busy host)
  std::uint64_t nodes = 0, items = 0, slices = 0;
  double compile_ms = 0;
};

// Takes a copy to sort and picks index floor(q*n), clamped to n-1. With n=10, q=0.5 gives index 5
// and q=0.99 gives index 9, the maximum. An empty vector gives 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 steps. A negative one becomes a huge size_t in the loop test,
  // so the whole document is walked.
  const int steps = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto words = synthetic_vocab(131072);
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  // Matches the eos piece that synthetic_vocab appends last.
  info.eos_id = info.vocab_size - 1;
  auto trie = lattix::TokenTrie::from_words(info, words);
  if (!trie) return 1;
  // The same environment feeds the slicer, both parser contexts and the document tokenizer, so
  // both walks see identical token ids.
  lattix::TokEnvHandle env = std::make_shared<const lattix::TrieTokEnv>(std::move(*trie), false);

  const auto t0 = std::chrono::steady_clock::now();
  auto slicer = Slicer::create(env, default_slices());
  if (!slicer) return 1;
  vantro::bench::Report("quadrel-slicer", "slicer-build", static_cast<double>(micros(std::chrono::steady_clock::now() - t0)) / 1000.0,
                        "ms")
      .field("vocab", static_cast<double>(words.size()))
      .print();
  // Only this context gets the slicer's bias computer and slices. off walks the whole trie and is
  // the baseline.
  auto on = ParserContext::create(env, {}, std::make_shared<const SlicerBiasComputer>(*slicer), default_slices());
  auto off = ParserContext::create(env, {});
  if (!on || !off) return 1;
  (*on)->stderr_log_level = 0;
  (*off)->stderr_log_level = 0;

  for (const Case& c : kCases) {
    auto grammar = top_level_from_constraint_type(c.type, c.text);
    if (!grammar) return 1;
    Walk w[2];
    std::vector<TokenParser> parsers;
    // Parsers are pushed in mode order, so parsers[m] lines up with w[m] and with mode[m].
    for (int m = 0; m < 2; ++m) {
      const auto c0 = std::chrono::steady_clock::now();
      auto p = TokenParser::from_grammar_with_context(m == 0 ? **on : **off, *grammar);
      if (!p) return 1;
      w[m].compile_ms = static_cast<double>(micros(std::chrono::steady_clock::now() - c0)) / 1000.0;
      // Each parser must be started before its first compute_mask.
      p->start_without_prompt();
      parsers.push_back(std::move(*p));
    }
    const std::vector<lattix::TokenId> doc = env->tokenize_bytes(c.document);
    for (std::size_t step = 0; step < doc.size() && step < static_cast<std::size_t>(steps); ++step) {
      bool ok = true;
      // The sliced parser is timed first. If its mask rejects the token, the whole parser is not
      // timed for that step.
      for (int m = 0; m < 2 && ok; ++m) {
        // The stats snapshot makes the counters below cover only this one mask computation.
        const EarleyStats before = parsers[m].parser().stats();
        const double k0 = vantro::bench::thread_cpu_us();
        const auto s0 = std::chrono::steady_clock::now();
        auto r = parsers[m].compute_mask();
        const auto d = std::chrono::steady_clock::now() - s0;
        const double cpu = vantro::bench::thread_cpu_us() - k0;
        // A missing result, or a mask without the document's token, means the walk cannot
        // continue, so the case stops there.
        ok = r && r->contains(doc[step]);
        if (!ok) {
          std::fprintf(stderr, "%s: token %zu (%s) not allowed after %s\n", c.name, step,
                       env->trie().describe_token(doc[step]).c_str(),
                       env->trie().describe_tokens(std::span(doc).subspan(step > 4 ? step - 4 : 0, std::min<std::size_t>(step, 4)), true).c_str());
          break;
        }
        w[m].us.push_back(std::chrono::duration<double, std::micro>(d).count());
        w[m].cpu_us.push_back(cpu);
        const EarleyStats delta = parsers[m].parser().stats().delta(before);
        w[m].nodes += delta.trie_nodes_walked;
        w[m].items += delta.all_items;
        w[m].slices += delta.slices_applied;
      }
      // Both parsers consume the same token so they stay on one path. If either refuses, the case
      // ends, and w[0] may then hold one more sample than w[1].
      if (!ok || !parsers[0].consume_token(doc[step]) || !parsers[1].consume_token(doc[step])) break;
    }
    // Setting this variable prints the tokens the whole-trie parser consumed, decoded as raw
    // bytes.
    if (std::getenv("MASK_BENCH_SHOW")) {
      const auto& out = parsers[1].output_tokens();
      std::fprintf(stderr, "%s: %s\n", c.name, env->trie().decode_raw(out).c_str());
    }
    const char* mode[2] = {"sliced", "whole"};
    for (int m = 0; m < 2; ++m) {
      // Row names look like "regex-sliced-p50". Only the sliced row carries the whole-trie median
      // as its baseline.
      vantro::bench::Report r("quadrel-slicer", std::string(c.name) + "-" + mode[m] + "-p50", quantile(w[m].us, 0.5), "us");
      if (m == 0) r.baseline("whole-p50", quantile(w[1].us, 0.5));
      r.field("p99_us", quantile(w[m].us, 0.99))
          .field("max_us", w[m].us.empty() ? 0 : *std::max_element(w[m].us.begin(), w[m].us.end()))
          .field("cpu_p50_us", quantile(w[m].cpu_us, 0.5))
          .field("cpu_p99_us", quantile(w[m].cpu_us, 0.99))
          .field("cpu_max_us", w[m].cpu_us.empty() ? 0 : *std::max_element(w[m].cpu_us.begin(), w[m].cpu_us.end()))
          .field("max_step", w[m].cpu_us.empty() ? 0.0 : static_cast<double>(std::max_element(w[m].cpu_us.begin(), w[m].cpu_us.end()) - w[m].cpu_us.begin()))
          .field("first_cpu_us", w[m].cpu_us.empty() ? 0.0 : w[m].cpu_us.front())
          .field("steps", static_cast<double>(w[m].us.size()))
          .field("trie_nodes", static_cast<double>(w[m].nodes))
          .field("items", static_cast<double>(w[m].items))
          .field("slices_applied", static_cast<double>(w[m].slices))
          .field("compile_ms", w[m].compile_ms)
          .field("ns_per_node", w[m].nodes == 0 ? 0.0 : std::accumulate(w[m].us.begin(), w[m].us.end(), 0.0) * 1000.0 /
                                                             static_cast<double>(w[m].nodes))
          .print();
    }
  }
  return 0;
}
