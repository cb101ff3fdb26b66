// tokenizer-reader-bench FILE [REPEATS]
//
// Reads FILE as a tokenizer file REPEATS times (default 3) and prints one line of JSON: the file
// size, the best load time, the best time of the baseline (the same text parsed into a plain JSON
// value, no tokenizer built), their ratio, and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/document/json.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tokenizer-reader-bench FILE [REPEATS]\n");
    return 1;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  using clock = std::chrono::steady_clock;
  double best_load = 1e30, best_parse = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = clock::now();
    auto parsed = vantro::document::parse_json(text);
    auto t1 = clock::now();
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().reader_text().c_str());
      return 2;
    }
    best_parse = std::min(best_parse, std::chrono::duration<double>(t1 - t0).count());
  }
  for (int i = 0; i < repeats; ++i) {
    auto t0 = clock::now();
    auto tokenizer = lexmint::reader::read_tokenizer_json(text);
    auto t1 = clock::now();
    if (!tokenizer) {
      std::fprintf(stderr, "%s\n", tokenizer.error().reader_text().c_str());
      return 2;
    }
    best_load = std::min(best_load, std::chrono::duration<double>(t1 - t0).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("%s\n", fmt::format(R"({{"file_mb": {:.2f}, "load_s": {:.4f}, "load_s_per_10mb": {:.4f}, "json_parse_s": {:.4f}, "load_to_parse_ratio": {:.2f}, "peak_rss_mb": {:.1f}}})",
                                  mb, best_load, best_load / mb * 10, best_parse, best_load / best_parse,
                                  static_cast<double>(usage.ru_maxrss) / 1024.0)
                          .c_str());
  return 0;
}
