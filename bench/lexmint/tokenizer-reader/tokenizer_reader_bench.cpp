// tokenizer-reader-bench FILE [REPEATS]
//
// Reads FILE as a tokenizer file REPEATS times (default 3) and prints one result line: the file
// size, the best load time, the best time of the baseline (the same text parsed into a plain JSON
// value, no tokenizer built), their ratio, and the process's peak resident memory.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_harness.hpp"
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
  const double best_parse = vantro::bench::best_seconds(repeats, [&] {
    auto parsed = vantro::document::parse_json(text);
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().reader_text().c_str());
      std::exit(2);
    }
  });
  const double best_load = vantro::bench::best_seconds(repeats, [&] {
    auto tokenizer = lexmint::reader::read_tokenizer_json(text);
    if (!tokenizer) {
      std::fprintf(stderr, "%s\n", tokenizer.error().reader_text().c_str());
      std::exit(2);
    }
  });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double mb = static_cast<double>(text.size()) / 1e6;
  vantro::bench::Report("tokenizer-reader", "load", best_load, "s")
      .baseline("json-parse", best_parse)
      .field("file_mb", mb)
      .field("load_s_per_10mb", best_load / mb * 10)
      .field("peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0)
      .print();
  return 0;
}
