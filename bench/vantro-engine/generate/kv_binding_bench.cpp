// The decode session's two KV bindings on one decoder whose attention reads an explicit KV length
// (so fixed-capacity buffers can be bound as both past and present): SharedBuffer against
// ZeroCopyRebind, per generated token after the prompt's prefill, at the context lengths given.
// Both runs' greedy ids are compared.
//
//   vantro-kv-binding-bench MODEL_DIR STEPS CONTEXT...
//
// MODEL_DIR/model.onnx is written by `run.py --write-only DIR --explicit-kv-length`; intra-op
// threads come from VANTRO_INTRA_OP_THREADS.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace {

using namespace vantro;

// Unwraps an expected result or ends the process: on error it prints the label `what` and the
// error's display text to stderr and exits with status 1. For a void T it returns nothing.
template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().display());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// decode_seconds covers only steps 1 through `steps`, not the prefill at step 0, while ids holds
// every greedy pick, the prefill's included, so steps + 1 entries.
struct Run {
  double decode_seconds = 0;  // the greedy steps after the prefill
  std::vector<TokenId> ids;
};

// Argmax over the last vocab-sized row, whatever the number of rows. That number is bytes /
// sizeof(float) / vocab: 4 rows of 1000 floats are 16000 bytes, so 16000 / 4 / 1000 - 1 = 3, and
// the row starts at float 3000. On a tie, max_element gives the lowest id.
TokenId greedy_last_row(const ort::OrtTensor& logits) {
  const auto bytes = must(logits.as_bytes(), "logits bytes");
  const auto* data = reinterpret_cast<const float*>(bytes.data());
  const auto vocab = static_cast<std::size_t>(logits.shape().back());
  const auto* row = data + (bytes.size() / sizeof(float) / vocab - 1) * vocab;
  return static_cast<TokenId>(std::max_element(row, row + vocab) - row);
}

// Prefill, then `steps` single-token greedy steps, on a fresh decode session.
Run run_once(const ort::Session& session, const ort::DecoderAbi& abi, const std::vector<std::int64_t>& prompt,
             int steps, bool shared_buffer) {
  ort::DecodeSessionOptions options;
  options.shared_buffer = shared_buffer;
  // With a 128-token prompt and 32 steps this is 161. The loop's mask reaches at most 128 + 32 =
  // 160 entries, at the last step.
  options.max_length = prompt.size() + static_cast<std::uint64_t>(steps) + 1;
  auto decode = must(ort::DecodeSession::create(session, options, &abi), "decode session");
  Run run;
  std::vector<std::int64_t> feed = prompt;
  std::uint64_t past = 0;
  bench::Clock::time_point start;
  // Step 0 feeds the whole prompt, and each later step feeds the previous pick, so the loop runs
  // steps + 1 times. The clock starts at s == 1, which leaves the prefill out of decode_seconds.
  for (int s = 0; s <= steps; ++s) {
    if (s == 1) start = bench::Clock::now();
    const auto n = feed.size();
    // The mask covers past and new tokens, all ones, and positions continue from past. After a
    // 128-token prefill, the first decode step has position 128 and a 129-entry mask.
    std::vector<std::int64_t> mask(past + n, 1), positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int64_t>(past + i);
    const auto next = greedy_last_row(must(decode.step_logits(feed, mask, positions), "decode step"));
    run.ids.push_back(next);
    past += n;
    feed = {static_cast<std::int64_t>(next)};
  }
  run.decode_seconds = bench::seconds_since(start);
  return run;
}

Run best_of(int repeats, const ort::Session& session, const ort::DecoderAbi& abi,
            const std::vector<std::int64_t>& prompt, int steps, bool shared_buffer) {
  // The warm-up run's ids are kept. Its time is overwritten by the first repeat's at r == 0, so
  // only the repeats' minimum counts.
  Run best = run_once(session, abi, prompt, steps, shared_buffer);  // warm-up, also the ids
  for (int r = 0; r < repeats; ++r) {
    auto run = run_once(session, abi, prompt, steps, shared_buffer);
    best.decode_seconds = r == 0 ? run.decode_seconds : std::min(best.decode_seconds, run.decode_seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: vantro-kv-binding-bench MODEL_DIR STEPS CONTEXT...\n");
    return 2;
  }
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  const std::filesystem::path dir = argv[1];
  const int steps = std::atoi(argv[2]);
  const auto config = ort::session_config_from_runtime(runtime_config::runtime_config());
  auto env = must(ort::OrtEnvironment::acquire("kv-binding-bench"), "environment");
  const auto session = must(ort::Session::create(env, (dir / "model.onnx").string(), config), "session");

  ort::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  abi.logits_output = "logits";
  // Both lists are set to empty first, so they are engaged even if no input matches below.
  abi.kv_inputs.emplace();
  abi.kv_outputs.emplace();
  for (const auto& input : session.inputs()) {
    // The output name swaps the prefix for "present": past_key_values.0.key pairs with
    // present.0.key. Pairs keep input order, so the i-th input matches the i-th output.
    if (input.name.rfind("past_key_values", 0) == 0) {
      abi.kv_inputs->push_back(input.name);
      abi.kv_outputs->push_back("present" + input.name.substr(std::string("past_key_values").size()));
    }
  }

  for (int i = 3; i < argc; ++i) {
    const int context = std::atoi(argv[i]);
    std::vector<std::int64_t> prompt(static_cast<std::size_t>(context));
    // Prompt ids fall between 300 and 1799. For example, t = 1 gives 337 and t = 41 gives 300 +
    // 1517 % 1500 = 317.
    for (int t = 0; t < context; ++t) prompt[static_cast<std::size_t>(t)] = 300 + (t * 37) % 1500;
    // Both modes use the same session and prompt, and each best_of builds four fresh decode
    // sessions.
    const auto rebind = best_of(3, session, abi, prompt, steps, false);
    const auto shared = best_of(3, session, abi, prompt, steps, true);
    // The time per decode step is in microseconds. ids_equal compares all steps + 1 picks of the
    // two warm-up runs.
    bench::Report("kv-binding", fmt::format("shared-buffer-per-token-context-{}", context),
                  shared.decode_seconds / steps * 1e6, "us")
        .baseline("zero-copy-rebind", rebind.decode_seconds / steps * 1e6)
        .field("ids_equal", std::string(shared.ids == rebind.ids ? "true" : "false"))
        .field("steps", static_cast<double>(steps))
        .print();
  }
  return 0;
}
