// Times sample_token over logits rows read from a file, with temperature 0.8, top-k 40, top-p 0.9
// and repetition penalty 1.1 over a 256-token history.
//
//   sample_token_bench ROWS_FILE VOCAB ITERATIONS
//
// ROWS_FILE holds little-endian float32 rows of VOCAB logits, back to back. Prints one result line
// (bench=sample-token case=vocab-VOCAB, the best of three timings in ns per token) and, for each
// row, "check <row> <variate> <token>" from one draw with a known variate, so a second
// implementation can compare its choices.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "vantro/engine/decode/chain.hpp"
#include "vantro/engine/decode/sampling.hpp"

using namespace vantro::engine::decode;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROWS_FILE VOCAB ITERATIONS\n", argv[0]);
    return 2;
  }
  const std::size_t vocab = std::strtoull(argv[2], nullptr, 10);
  const long iterations = std::strtol(argv[3], nullptr, 10);
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<float> all;
  for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) all.push_back(x);
  if (vocab == 0 || all.size() % vocab != 0 || all.empty()) {
    std::fprintf(stderr, "rows file does not hold whole rows of %zu floats\n", vocab);
    return 2;
  }
  const std::size_t rows = all.size() / vocab;

  GenerateOptions options;
  options.max_new_tokens = 1;
  options.greedy = false;
  options.temperature = 0.8f;
  options.top_k = 40;
  options.top_p = 0.9f;
  options.repetition_penalty = 1.1f;
  options.seed = 7;
  auto processors = build_logits_processors(options);
  if (!processors) {
    std::fprintf(stderr, "%s\n", processors.error().message.c_str());
    return 1;
  }
  std::vector<TokenId> history;
  for (std::size_t i = 0; i < 256; ++i) history.push_back(static_cast<TokenId>((i * 7919) % vocab));
  const SamplingContext context{history, {}, "", 0};
  SamplingRng rng = seed_rng_from_u64(7);
  std::vector<float> row(vocab);

  unsigned long long sink = 0;
  bool failed = false;
  long it = 0;
  const double seconds = vantro::bench::best_seconds_per_iteration(3, iterations, [&] {
    const float* src = all.data() + (static_cast<std::size_t>(it++) % rows) * vocab;
    std::copy(src, src + vocab, row.begin());
    auto token = sample_token(row, context, options, *processors, rng);
    failed = failed || !token;
    sink += token.value_or(0);
  });
  if (failed) return 1;
  vantro::bench::Report("sample-token", fmt::format("vocab-{}", vocab), seconds * 1e9, "ns/token").print();

  SamplingRng check = seed_rng_from_u64(11);
  for (std::size_t r = 0; r < rows; ++r) {
    SamplingRng peek = check;
    const float variate = peek.next_variate();
    std::copy(all.data() + r * vocab, all.data() + (r + 1) * vocab, row.begin());
    auto token = sample_token(row, context, options, *processors, check);
    if (!token) return 1;
    std::printf("check %zu %.9g %u\n", r, static_cast<double>(variate), *token);
  }
  std::fprintf(stderr, "(sink %llu)\n", sink);
  return 0;
}
