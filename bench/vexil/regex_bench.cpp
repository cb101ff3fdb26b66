// Derivative regex throughput: compile time (pattern to automaton) and lazy-automaton walk MB/s,
// cold (states built on the way) and warm, on a JSON-string pattern and a 50-keyword pattern. Walk
// speeds are also given as a ratio to a baseline measured in the same run: a 256-entry table
// lookup per byte over the same input (the least work a byte-driven automaton can do).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vexil/builder.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double best_of(int n, F&& f) {
  double best = 1e100;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double baseline_seconds(const std::string& text) {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>((i * 7) & 3);
  volatile std::uint32_t sink = 0;
  return best_of(5, [&] {
    std::uint32_t s = 0;
    for (char c : text) s = table[static_cast<std::uint8_t>(c) ^ (s & 1)] + s;
    sink = s;
  });
}

void run(const char* name, const std::string& pattern, const std::string& text) {
  const double mb = static_cast<double>(text.size()) / 1e6;
  vexil::Regex* keep = nullptr;
  std::optional<vexil::Regex> rx;
  const double compile = best_of(5, [&] {
    vexil::RegexBuilder b;
    auto e = b.mk_regex(pattern);
    auto r = b.to_regex_limited(*e, 1000000);
    rx.emplace(std::move(*r));
  });
  (void)keep;
  auto t0 = Clock::now();
  const bool ok = rx->is_match(text);
  const double cold = seconds_since(t0);
  const double warm = best_of(5, [&] { rx->is_match(text); });
  const double base = baseline_seconds(text);
  std::printf("%-10s compile %8.3f ms  states %4zu  classes %3u  match=%d  cold %8.1f MB/s  warm %8.1f MB/s  "
              "(warm/baseline %.2f; baseline %.1f MB/s)\n",
              name, compile * 1e3, rx->num_states(), rx->alphabet().class_count, ok ? 1 : 0, mb / cold, mb / warm,
              base / warm, mb / base);
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  // A JSON string literal of about 8 MB: text, escapes and \u sequences.
  std::string json = "\"";
  const char* pieces[] = {"hello world ", "caf\xC3\xA9 ", "\\n", "\\\"quoted\\\" ", "\\u00e9", "tab\\t", "\xE4\xB8\xAD\xE6\x96\x87 ", "12345 "};
  while (json.size() < 8000000) json += pieces[rng() % 8];
  json += "\"";
  run("json", R"("(?:[^"\\\x00-\x1F]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")", json);

  // 50 keywords, and about 8 MB of them separated by single spaces.
  std::vector<std::string> words;
  const char* stems[] = {"select", "from", "where", "group", "order", "limit", "insert", "update", "delete", "create"};
  const char* suffixes[] = {"", "_by", "_all", "_into", "_view"};
  for (const char* s : stems)
    for (const char* x : suffixes) words.push_back(std::string(s) + x);
  std::string alt;
  for (const auto& w : words) alt += (alt.empty() ? "" : "|") + w;
  const std::string kw = "(?:" + alt + ")(?: (?:" + alt + "))*";
  std::string text;
  while (text.size() < 8000000) text += (text.empty() ? "" : " ") + words[rng() % words.size()];
  run("keywords", kw, text);
  return 0;
}
