// Reports (no assertions) greedy decode-step throughput of SharedBuffer against ZeroCopyRebind (the
// baseline, measured in the same run) at three context lengths, on decode/gqa-bench.onnx (4 layers,
// 8 heads over 2 KV heads of 32, vocabulary 512), one intra-op thread, best of 3 rounds. A bare
// IoBinding loop over fixed buffers (no decode session) gives the model's own cost per step.
// Usage: vantro-decode-bench [model.onnx] [steps]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>

#include "vantro/ort/binding.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

using namespace vantro::ort;
using Clock = std::chrono::steady_clock;

namespace {

// Exits with code 1 and the error's display text on any failed Status, so the benchmark code below
// either succeeds or stops.
void ok(Status s) {
  if (!s) {
    fmt::print(stderr, "error: {}\n", s.error().display());
    std::exit(1);
  }
}
// Result overload: the same exit on failure, otherwise moves the held value out to the caller.
template <typename T>
T ok(Result<T> r) {
  if (!r) {
    fmt::print(stderr, "error: {}\n", r.error().display());
    std::exit(1);
  }
  return std::move(*r);
}

constexpr int kLayers = 4;
// Position capacity of each decode session and of the bare loop's fixed buffers: the largest
// context, 4096, plus the default 64 steps needs 4160.
constexpr std::uint64_t kMaxLength = 4608;

// Per layer, one key and one value cache name for inputs and for outputs, in the same order: for 4
// layers that is 8 each, from past_key_values.0.key and present.0.key up to
// past_key_values.3.value and present.3.value.
DecoderAbi abi() {
  DecoderAbi a;
  a.attention_mask_input = "attention_mask";
  a.position_ids_input = "position_ids";
  a.kv_inputs.emplace();
  a.kv_outputs.emplace();
  for (int l = 0; l < kLayers; ++l) {
    for (const char* kind : {"key", "value"}) {
      a.kv_inputs->push_back(fmt::format("past_key_values.{}.{}", l, kind));
      a.kv_outputs->push_back(fmt::format("present.{}.{}", l, kind));
    }
  }
  return a;
}

// Tokens per second of `steps` greedy steps after a prefill of `context` tokens.
double tokens_per_second(const Session& session, bool shared, std::uint64_t context, int steps) {
  const auto declared = abi();
  // Each call creates a fresh decode session, and the shared flag picks the mode being measured:
  // true for SharedBuffer, false for ZeroCopyRebind.
  auto decode = ok(DecodeSession::create(session, {kMaxLength, 1, shared}, &declared));
  std::vector<std::int64_t> prompt(context);
  // Deterministic prompt ids within the 512-token vocabulary: i = 0 gives 3, i = 1 gives 10, and i
  // = 100 gives 703 % 512 = 191.
  for (std::size_t i = 0; i < context; ++i) prompt[i] = static_cast<std::int64_t>((7 * i + 3) % 512);
  std::vector<std::int64_t> mask(context, 1), positions(context);
  std::iota(positions.begin(), positions.end(), 0);
  // The prefill runs before the clock starts; its sampled token feeds the first timed step.
  auto token = static_cast<std::int64_t>(ok(decode.step_and_sample(prompt, mask, positions)));
  // The reservation for context plus steps positions also happens before the clock starts, so its
  // cost is not in the measured rate.
  if (shared) (void)ok(decode.reserve_kv_capacity(context + static_cast<std::uint64_t>(steps)));
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    // The mask covers all positions so far, so it grows by one per step: after a 128-token
    // prefill, the first step sends 129 ones.
    mask.push_back(1);
    const std::int64_t position = static_cast<std::int64_t>(decode.length());
    token = static_cast<std::int64_t>(ok(decode.step_and_sample(std::vector<std::int64_t>{token}, mask,
                                                               std::vector<std::int64_t>{position})));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Wall-clock time of the step loop only, with the prefill excluded.
  return steps / seconds;
}

// The same steps as plain runs over fixed-capacity buffers bound as past and present.
double bare_tokens_per_second(const Session& session, std::uint64_t context, int steps) {
  auto binding = ok(IoBinding::create(session));
  std::vector<std::pair<std::string, OrtTensor>> buffers;
  for (int l = 0; l < kLayers; ++l) {
    for (const char* kind : {"key", "value"}) {
      // Each zeroed cache buffer has shape [1, 2, kMaxLength, 32], that is 2 KV heads by 4608
      // positions by head size 32, which is 294912 floats. The same buffer is bound as both past
      // input and present output.
      auto buffer = ok(OrtTensor::from_vec_f32(std::vector<float>(2 * kMaxLength * 32, 0.0f),
                                               {1, 2, static_cast<std::int64_t>(kMaxLength), 32}));
      // Keyed by a suffix such as "0.key", which run prefixes with past_key_values. or present.
      buffers.emplace_back(fmt::format("{}.{}", l, kind), std::move(buffer));
    }
  }
  auto cpu = ok(MemoryInfo::cpu());
  std::vector<const capi::OrtValue*> handles;
  for (const auto& [_, b] : buffers) handles.push_back(b.value());
  // One model run for `ids` at positions start .. start+n-1, with a mask of start + n ones.
  // Prefill: 128 ids, start 0, positions 0..127. First step at context 128: one id at position 128
  // and a mask of 129.
  auto run = [&](const std::vector<std::int64_t>& ids, std::int64_t start) {
    const auto n = static_cast<std::int64_t>(ids.size());
    auto id_tensor = ok(OrtTensor::from_i64_slice(ids, {1, n}));
    auto mask = ok(OrtTensor::from_vec_i64(std::vector<std::int64_t>(start + n, 1), {1, start + n}));
    std::vector<std::int64_t> pos(ids.size());
    std::iota(pos.begin(), pos.end(), start);
    auto positions = ok(OrtTensor::from_vec_i64(pos, {1, n}));
    // All bindings are cleared on every run because the id, mask and position tensors are new each
    // call.
    ok(binding.clear());
    ok(binding.bind_input("input_ids", id_tensor));
    ok(binding.bind_input("attention_mask", mask));
    ok(binding.bind_input("position_ids", positions));
    for (const auto& [suffix, b] : buffers) {
      ok(binding.bind_input("past_key_values." + suffix, b));
      ok(binding.bind_output("present." + suffix, b));
    }
    ok(binding.bind_output_to_device("logits", cpu));
    ok(session.run_with_binding(binding));
    auto values = ok(binding.output_values(handles));
    // The last value returned by output_values has its last row argmaxed to give the greedy next
    // token.
    return ok(argmax_last_row(*values.back()));
  };
  std::vector<std::int64_t> prompt(context);
  for (std::size_t i = 0; i < context; ++i) prompt[i] = static_cast<std::int64_t>((7 * i + 3) % 512);
  auto token = static_cast<std::int64_t>(run(prompt, 0));
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    // Step i sits at position context + i, the same positions the decode-session loop uses.
    token = static_cast<std::int64_t>(run({token}, static_cast<std::int64_t>(context) + i));
  }
  return steps / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  const std::string model = argc > 1 ? argv[1] : std::string(VANTRO_BENCH_FIXTURES_DIR) + "/decode/gqa-bench.onnx";
  // Never below 1: a non-numeric argument makes atoi return 0, which is then raised to 1.
  const int steps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
  auto env = ok(OrtEnvironment::acquire("bench"));
  auto config = default_session_config(vantro::runtime_config::RuntimeConfig{});
  config.intra_op_threads = 1;
  auto session = ok(Session::create(env, model, config));
  // Each context runs 3 rounds of all three measurements, and each keeps its best rate.
  for (const std::uint64_t context : {128u, 1024u, 4096u}) {
    double rebind = 0, shared = 0, bare = 0;
    for (int round = 0; round < 3; ++round) {
      rebind = std::max(rebind, tokens_per_second(session, false, context, steps));
      shared = std::max(shared, tokens_per_second(session, true, context, steps));
      bare = std::max(bare, bare_tokens_per_second(session, context, steps));
    }
    // A ratio above 1 means SharedBuffer is faster than ZeroCopyRebind; SharedBuffer / bare
    // compares it with the model's own per-step cost.
    fmt::print(
        "decode step context {:>4}: ZeroCopyRebind {:.0f} tok/s, SharedBuffer {:.0f} tok/s, ratio {:.2f}; bare "
        "fixed-buffer runs {:.0f} tok/s (SharedBuffer / bare {:.2f})\n",
        context, rebind, shared, shared / rebind, bare, shared / bare);
  }
  return 0;
}
