// Times sample_token over logits rows read from a file, with temperature 0.8, top-k 40, top-p 0.9
// and repetition penalty 1.1 over a 256-token history.
//
//   sample_token_bench ROWS_FILE VOCAB ITERATIONS
//
// ROWS_FILE holds little-endian float32 rows of VOCAB logits, back to back. Prints one line
// "ns_per_token <value>" and, for each row, "check <row> <variate> <token>" from one draw with a
// known variate, so a second implementation can compare its choices.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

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
  const auto start = std::chrono::steady_clock::now();
  for (long it = 0; it < iterations; ++it) {
    const float* src = all.data() + (static_cast<std::size_t>(it) % rows) * vocab;
    std::copy(src, src + vocab, row.begin());
    auto token = sample_token(row, context, options, *processors, rng);
    if (!token) return 1;
    sink += *token;
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("ns_per_token %.1f\n", elapsed / static_cast<double>(iterations));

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
