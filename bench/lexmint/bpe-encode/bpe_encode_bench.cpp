// lexmint-bpe-encode-bench TOKENIZER_JSON TEXT_FILE CASE [REPEATS [lines|string]]
//
// Loads TOKENIZER_JSON (best load time of REPEATS) and encodes TEXT_FILE with it, single thread,
// as many short lines (each line with its line break) and as one string; prints one result line
// per figure: the load time, and the MB/s and token count of both encodings (best of REPEATS
// passes; the first pass fills the word cache). run.py adds the baseline library's figures.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_harness.hpp"
#include "lexmint/reader/tokenizer_file.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lexmint-bpe-encode-bench TOKENIZER_JSON TEXT_FILE CASE [REPEATS [lines|string]]\n");
    return 1;
  }
  const std::string json = read_file(argv[1]);
  const std::string text = read_file(argv[2]);
  const std::string name = argv[3];
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string only = argc > 5 ? argv[5] : "";

  // Load time up to a usable tokenizer; the loaded ones are released after the timing.
  std::vector<lexmint::Tokenizer> loaded;
  const double load = vantro::bench::best_seconds(repeats, [&] {
    auto tokenizer = lexmint::reader::read_tokenizer_json(json);
    if (!tokenizer) {
      std::fprintf(stderr, "%s\n", tokenizer.error().reader_text().c_str());
      std::exit(2);
    }
    loaded.push_back(std::move(*tokenizer));
  });
  loaded.clear();
  vantro::bench::Report("lexmint-bpe-encode", name + "-load", load * 1e3, "ms")
      .field("file_mb", static_cast<double>(json.size()) / 1e6)
      .print();

  auto tokenizer = lexmint::reader::read_tokenizer_json(json);
  if (!tokenizer) return 2;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end;
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  auto run = [&](const char* mode, const std::vector<std::string_view>& inputs) {
    std::size_t tokens = 0;
    const double seconds = vantro::bench::best_seconds(repeats, [&] {
      tokens = 0;
      for (std::string_view input : inputs) {
        auto encoding = tokenizer->encode(input, false);
        if (!encoding) {
          std::fprintf(stderr, "%s\n", encoding.error().message.c_str());
          std::exit(2);
        }
        tokens += encoding->size();
      }
    });
    vantro::bench::Report("lexmint-bpe-encode", name + "-" + mode, mb / seconds, "MB/s")
        .field("tokens", std::to_string(tokens))
        .field("inputs", std::to_string(inputs.size()))
        .print();
  };
  if (only.empty() || only == "lines") run("lines", lines);
  if (only.empty() || only == "string") run("string", {std::string_view(text)});
  return 0;
}
