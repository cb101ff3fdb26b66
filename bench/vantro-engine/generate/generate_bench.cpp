// Engine::generate against a bare greedy loop over the ONNX Runtime binding with IO binding (past
// KV bound from the previous step's present outputs, logits read on the host, argmax), on one
// model directory, at the prompt lengths given. Both loops' ids are compared. With profiling on,
// the engine's own session-run spans give its time per token outside the run; the bare loop's time
// outside its own run calls is reported beside it. A turn of one token gives the per-turn work
// (the prompt's), and the rest over the remaining steps the time per decode step; the flatness of
// both figures is the longest prompt's over the shortest's. The session runs' own time per token
// is compared with the bare loop's. The bare loop's own per-step flatness is the floor's; as a
// control, the bare loop at the shortest prompt is run again with as many bytes as the longest
// prompt's run reads and writes of KV swept through memory after each run (counted as run time),
// which shows how much of the growth the run's memory traffic alone gives the calls around it.
// Then the decode session's two KV bindings (ZeroCopyRebind, SharedBuffer) step the same prompt.
//
//   vantro-generate-bench MODEL_DIR STEPS PROMPT_LEN...
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/base/profile.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/profile.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace {

using namespace vantro;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    if constexpr (requires { r.error().to_string(); }) {
      fmt::print(stderr, "{}\n", r.error().to_string());
    } else {
      fmt::print(stderr, "{}\n", r.error().display());
    }
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct BareLoop {
  ort::Session session;
  std::vector<std::string> past, present;
  std::vector<std::int64_t> kv_dims;  // [kv_heads, head_dim]
  double run_seconds = 0;             // time inside the run calls, summed over every call
  std::vector<unsigned char> sweep;   // written over after each run when not empty

  std::vector<TokenId> run(std::vector<std::int64_t> tokens, int steps) {
    auto binding = must(ort::IoBinding::create(session));
    const auto cpu = must(ort::MemoryInfo::cpu());
    std::vector<ort::OrtTensor> kv;
    for (std::size_t i = 0; i < past.size(); ++i) {
      kv.push_back(must(ort::OrtTensor::from_vec_f32({}, {1, kv_dims[0], 0, kv_dims[1]})));
    }
    std::vector<TokenId> out;
    std::size_t start = 0;
    for (int s = 0; s < steps; ++s) {
      const std::vector<std::int64_t> ids(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end());
      const auto n = static_cast<std::int64_t>(ids.size());
      std::vector<std::int64_t> positions(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<std::int64_t>(start + i);
      auto input_ids = must(ort::OrtTensor::from_vec_i64(ids, {1, n}));
      auto mask = must(ort::OrtTensor::from_vec_i64(std::vector<std::int64_t>(tokens.size(), 1),
                                                    {1, static_cast<std::int64_t>(tokens.size())}));
      auto pos = must(ort::OrtTensor::from_vec_i64(std::move(positions), {1, n}));
      must(binding.clear());
      must(binding.bind_input("input_ids", input_ids));
      must(binding.bind_input("attention_mask", mask));
      must(binding.bind_input("position_ids", pos));
      for (std::size_t i = 0; i < past.size(); ++i) must(binding.bind_input(past[i], kv[i]));
      must(binding.bind_output_to_device("logits", cpu));
      for (const auto& name : present) must(binding.bind_output_to_device(name, cpu));
      const auto run_start = std::chrono::steady_clock::now();
      must(session.run_with_binding(binding));
      if (!sweep.empty()) std::fill(sweep.begin(), sweep.end(), static_cast<unsigned char>(s + 1));
      run_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
      auto outputs = must(binding.output_tensors());
      const auto bytes = must(outputs[0].as_bytes());
      const auto* logits = reinterpret_cast<const float*>(bytes.data());
      const auto vocab = static_cast<std::size_t>(outputs[0].shape().back());
      const auto* row = logits + (static_cast<std::size_t>(n) - 1) * vocab;
      const auto next = static_cast<TokenId>(std::max_element(row, row + vocab) - row);
      for (std::size_t i = 0; i < past.size(); ++i) kv[i] = std::move(outputs[i + 1]);
      start = tokens.size();
      tokens.push_back(next);
      out.push_back(next);
    }
    return out;
  }
};

double session_run_seconds() {
  const auto table = base::profile_table_snapshot();
  const auto it = table.find("ort.session_run");
  return it == table.end() ? 0.0 : static_cast<double>(it->second.total_ns) * 1e-9;
}

// Greedy steps over a decode session in one KV binding mode; seconds per generated token (best of
// three), or the creation/step error.
std::expected<std::pair<double, std::vector<TokenId>>, std::string> decode_session_loop(
    const ort::Session& session, const BareLoop& names, const std::vector<std::int64_t>& prompt, int steps,
    bool shared_buffer) {
  ort::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.attention_mask_input = "attention_mask";
  abi.position_ids_input = "position_ids";
  abi.logits_output = "logits";
  abi.kv_inputs = names.past;
  abi.kv_outputs = names.present;
  ort::DecodeSessionOptions options;
  options.shared_buffer = shared_buffer;
  options.max_length = prompt.size() + static_cast<std::uint64_t>(steps) + 1;
  std::vector<TokenId> ids;
  auto once = [&]() -> std::expected<void, std::string> {
    auto decode = ort::DecodeSession::create(session, options, &abi);
    if (!decode) return std::unexpected(decode.error().display());
    ids.clear();
    std::vector<std::int64_t> feed = prompt;
    std::uint64_t past = 0;
    for (int s = 0; s < steps; ++s) {
      const auto n = feed.size();
      std::vector<std::int64_t> mask(past + n, 1), positions(n);
      for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<std::int64_t>(past + i);
      auto logits = decode->step_logits(feed, mask, positions);
      if (!logits) return std::unexpected(logits.error().display());
      auto bytes = logits->as_bytes();
      if (!bytes) return std::unexpected(bytes.error().display());
      const auto* row_data = reinterpret_cast<const float*>(bytes->data());
      const auto vocab = static_cast<std::size_t>(logits->shape().back());
      const auto* row = row_data + (bytes->size() / sizeof(float) / vocab - 1) * vocab;
      const auto next = static_cast<TokenId>(std::max_element(row, row + vocab) - row);
      ids.push_back(next);
      past += n;
      feed = {static_cast<std::int64_t>(next)};
    }
    return {};
  };
  if (auto r = once(); !r) return std::unexpected(r.error());
  std::string failure;
  const auto t = bench::best_seconds(3, [&] {
    if (auto r = once(); !r) failure = r.error();
  });
  if (!failure.empty()) return std::unexpected(failure);
  return std::pair{t / steps, ids};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: vantro-generate-bench MODEL_DIR STEPS PROMPT_LEN...\n");
    return 2;
  }
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  const std::filesystem::path dir = argv[1];
  const int steps = std::atoi(argv[2]);
  const auto config = ort::session_config_from_runtime(runtime_config::runtime_config());

  ort::Session bare_session = [&] {
    auto env = must(ort::OrtEnvironment::acquire("generate-bench"));
    return must(ort::Session::create(env, (dir / "model.onnx").string(), config));
  }();
  BareLoop bare{bare_session, {}, {}, {}};
  for (const auto& input : bare_session.inputs()) {
    if (input.name.rfind("past_key_values", 0) == 0) {
      bare.past.push_back(input.name);
      bare.present.push_back("present" + input.name.substr(std::string("past_key_values").size()));
      bare.kv_dims = {input.dims[1], input.dims[3]};
    }
  }
  auto engine = must(engine::Engine::load(dir, engine::EngineConfig{}));

  std::vector<std::pair<int, double>> outside_by_context;  // engine's time outside the run per token
  std::vector<std::pair<int, double>> step_outside_by_context;  // the same per decode step, turn work apart
  std::vector<std::pair<int, double>> bare_step_by_context;     // the bare loop's per decode step
  const auto per_step = [&](const auto& all, const auto& turn) {
    return steps > 1 ? std::max(0.0, all.outside - turn.outside) / (steps - 1) : all.outside;
  };
  for (int i = 3; i < argc; ++i) {
    const int prompt_len = std::atoi(argv[i]);
    std::vector<std::int64_t> prompt(prompt_len);
    for (int t = 0; t < prompt_len; ++t) prompt[t] = 300 + (t * 37) % 1500;
    auto request = [&] {
      engine::GenerateRequest r;
      r.options.max_new_tokens = static_cast<std::uint64_t>(steps);
      r.prompt = engine::PromptTokens{std::vector<TokenId>(prompt.begin(), prompt.end())};
      return r;
    };
    const auto ids = must(engine.generate(request())).token_ids;
    const auto want = bare.run(prompt, steps);
    // The engine and the loop take turns, so a slower spell of the shared machine falls on both.
    double t_engine = 1e300, t_bare = 1e300;
    for (int r = 0; r < 3; ++r) {
      t_engine = std::min(t_engine, bench::best_seconds(1, [&] { bench::keep(engine.generate(request())); }));
      t_bare = std::min(t_bare, bench::best_seconds(1, [&] { bench::keep(bare.run(prompt, steps)); }));
    }
    // Wall time and session-run time of the same calls: of three calls, the one with the least time
    // outside the run, and the least run time of any.
    struct Split {
      double outside = 1e300, run = 0, wall = 0, least_run = 1e300;
    };
    auto keep_least = [](Split& best, double wall, double run) {
      if (wall - run < best.outside) best = Split{wall - run, run, wall, best.least_run};
      best.least_run = std::min(best.least_run, run);
    };
    auto engine_once = [&](Split& best, std::uint64_t new_tokens) {
      auto req = request();
      req.options.max_new_tokens = new_tokens;
      const auto run_before = session_run_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      bench::keep(engine.generate(std::move(req)));
      const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      keep_least(best, wall, session_run_seconds() - run_before);
    };
    auto bare_once = [&](Split& best, int new_tokens) {
      const auto run_before = bare.run_seconds;
      const auto t0 = std::chrono::steady_clock::now();
      bench::keep(bare.run(prompt, new_tokens));
      const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      keep_least(best, wall, bare.run_seconds - run_before);
    };
    // Profiling is on for the engine's calls only; the spans are those of its full turns. A turn of
    // one token gives the prompt's run and the per-turn work around it.
    Split engine_all, engine_turn, bare_all, bare_turn;
    std::map<std::string, base::ProfileEntry> spans;
    for (int r = 0; r < 3; ++r) {
      base::set_profile_switch_source([] { return base::ProfileSwitches{true, std::nullopt}; });
      const auto spans_before = base::profile_table_snapshot();
      engine_once(engine_all, static_cast<std::uint64_t>(steps));
      for (auto [name, entry] : base::profile_table_snapshot()) {
        if (const auto it = spans_before.find(name); it != spans_before.end()) {
          entry.total_ns -= it->second.total_ns;
          entry.count -= it->second.count;
        }
        spans[name].total_ns += entry.total_ns;
        spans[name].count += entry.count;
      }
      engine_once(engine_turn, 1);
      base::set_profile_switch_source(&ort::runtime_profile_switches);
      bare_once(bare_all, steps);
      bare_once(bare_turn, 1);
    }
    if (std::getenv("VANTRO_BENCH_SPANS")) {
      // Every span of this prompt's three profiled calls, per generated token.
      for (const auto& [name, entry] : spans) {
        fmt::print("  span {:<32} {:>10.1f} us/token {:>8} calls\n", name,
                   static_cast<double>(entry.total_ns) * 1e-3 / (3.0 * steps), entry.count);
      }
    }
    const auto outside_per_token = engine_all.outside / steps;
    // The decode steps alone: the turn of `steps` tokens less the turn of one, over the steps after
    // the first.
    const auto engine_step = per_step(engine_all, engine_turn);
    outside_by_context.emplace_back(prompt_len, outside_per_token);
    step_outside_by_context.emplace_back(prompt_len, engine_step);
    bare_step_by_context.emplace_back(prompt_len, per_step(bare_all, bare_turn));
    bench::Report("generate", fmt::format("context-{}", prompt_len), steps / t_engine, "tokens/s")
        .baseline("bare-ort-io-binding-loop", steps / t_bare)
        .field("ids_equal", std::string(ids == want ? "true" : "false"))
        .print();
    bench::Report("generate", fmt::format("outside-run-per-token-context-{}", prompt_len), outside_per_token * 1e6,
                  "us")
        .baseline("session-run-per-token", engine_all.run / steps * 1e6)
        .field("share_of_step", fmt::format("{:.4f}", engine_all.outside / engine_all.wall))
        .print();
    bench::Report("generate", fmt::format("outside-run-per-token-bare-loop-context-{}", prompt_len),
                  bare_all.outside / steps * 1e6, "us")
        .baseline("engine", outside_per_token * 1e6)
        .print();
    bench::Report("generate", fmt::format("outside-run-per-turn-context-{}", prompt_len), engine_turn.outside * 1e6,
                  "us")
        .baseline("bare-loop", bare_turn.outside * 1e6)
        .print();
    bench::Report("generate", fmt::format("outside-run-per-decode-step-context-{}", prompt_len), engine_step * 1e6,
                  "us")
        .baseline("bare-loop", per_step(bare_all, bare_turn) * 1e6)
        .print();
    bench::Report("generate", fmt::format("session-run-per-token-context-{}", prompt_len),
                  engine_all.least_run / steps * 1e6, "us")
        .baseline("bare-loop", bare_all.least_run / steps * 1e6)
        .print();
    const auto rebind = decode_session_loop(bare_session, bare, prompt, steps, false);
    const auto shared = decode_session_loop(bare_session, bare, prompt, steps, true);
    if (rebind) {
      bench::Report("generate", fmt::format("zero-copy-rebind-per-token-context-{}", prompt_len), rebind->first * 1e6,
                    "us")
          .print();
    }
    if (rebind && shared) {
      bench::Report("generate", fmt::format("shared-buffer-per-token-context-{}", prompt_len),
                    shared->first * 1e6, "us")
          .baseline("zero-copy-rebind", rebind->first * 1e6)
          .field("ids_equal", std::string(shared->second == rebind->second ? "true" : "false"))
          .print();
    } else {
      fmt::print("generate shared-buffer-per-token-context-{}: not comparable: {}\n", prompt_len,
                 rebind ? shared.error() : rebind.error());
    }
  }
  // Flatness: the time outside the run at the longest prompt over that at the shortest, per
  // generated token (the turn's work on the prompt included) and per decode step.
  auto flatness = [](const char* what, const std::vector<std::pair<int, double>>& by_context) {
    if (by_context.size() < 2) return;
    const auto [short_len, short_outside] = *std::min_element(by_context.begin(), by_context.end());
    const auto [long_len, long_outside] = *std::max_element(by_context.begin(), by_context.end());
    bench::Report("generate", fmt::format("{}-flatness-context-{}", what, long_len), long_outside * 1e6, "us")
        .baseline(fmt::format("context-{}", short_len), short_outside * 1e6)
        .print();
  };
  flatness("outside-run-per-token", outside_by_context);
  flatness("outside-run-per-decode-step", step_outside_by_context);
  flatness("outside-run-per-decode-step-bare-loop", bare_step_by_context);
  if (bare_step_by_context.size() >= 2) {
    const auto [short_len, short_step] = *std::min_element(bare_step_by_context.begin(), bare_step_by_context.end());
    const auto [long_len, long_step] = *std::max_element(bare_step_by_context.begin(), bare_step_by_context.end());
    // The KV of the longest prompt, read as pasts and written as presents (Float32).
    std::size_t kv_bytes = 2 * bare.past.size() * sizeof(float) * static_cast<std::size_t>(long_len);
    for (const auto d : bare.kv_dims) kv_bytes *= static_cast<std::size_t>(d);
    bare.sweep.assign(kv_bytes, 0);
    std::vector<std::int64_t> prompt(short_len);
    for (int t = 0; t < short_len; ++t) prompt[t] = 300 + (t * 37) % 1500;
    struct Split {
      double outside = 1e300;
    } all, turn;
    for (int r = 0; r < 3; ++r) {
      for (auto [split, n] : {std::pair{&all, steps}, std::pair{&turn, 1}}) {
        const auto run_before = bare.run_seconds;
        const auto t0 = std::chrono::steady_clock::now();
        bench::keep(bare.run(prompt, n));
        const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        split->outside = std::min(split->outside, wall - (bare.run_seconds - run_before));
      }
    }
    bench::Report("generate", fmt::format("outside-run-per-decode-step-bare-loop-swept-context-{}", short_len),
                  per_step(all, turn) * 1e6, "us")
        .baseline(fmt::format("bare-loop-context-{}", short_len), short_step * 1e6)
        .field(fmt::format("bare_loop_context_{}_us", long_len), fmt::format("{:.1f}", long_step * 1e6))
        .field("swept_mb", fmt::format("{:.1f}", static_cast<double>(kv_bytes) / (1 << 20)))
        .print();
  }
  return 0;
}
