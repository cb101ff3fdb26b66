// Steady-state cost of a three-component chain (width 512, batch 1) run as one fused execution
// island against the same components run one after another in the same process: microseconds
// per step and bytes copied per island run. The step input changes every step; the request and
// package inputs stay, so a hit copies only the step input and retains the output. Also reports
// the island's first run (the miss: eager run plus building the stable binding).
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "pipeline/islands/island_execution.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace {

using namespace vantro;
using namespace vantro::engine;
using ort::OrtTensor;
using workflow::ValueEnv;

constexpr std::int64_t kDim = 512;
constexpr long kSteps = 2000;
constexpr int kRepeats = 5;

template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, EngineError>) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    } else {
      std::fprintf(stderr, "%s\n", std::string(r.error().display()).c_str());
    }
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

OrtTensor row(float seed, std::vector<std::int64_t> shape) {
  std::vector<float> v(kDim);
  for (std::int64_t i = 0; i < kDim; ++i) v[i] = seed + 0.001f * static_cast<float>(i % 97);
  return must(OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
}

}  // namespace

int main() {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  const auto dir = std::filesystem::path(VANTRO_FIXTURES_DIR) / "island_chain_bench";
  // One thread per session: the figures compare dispatch and copies, not the thread pool.
  auto config = ort::default_session_config(runtime_config::RuntimeConfig{});
  config.intra_op_threads = 1;
  config.inter_op_threads = 1;
  auto env_handle = must(ort::OrtEnvironment::acquire("island-bench"));
  auto open = [&](const char* part) {
    return must(ort::Session::create(env_handle, (dir / fmt::format("{}.onnx", part)).string(), config));
  };
  auto embed = open("embed");
  auto mix = open("mix");
  auto head = open("head");

  ValueEnv env;
  env.insert("request.bias", row(0.01f, {kDim}));
  env.insert("package.scale", row(0.5f, {kDim}));
  env.insert("state.x", row(0.0f, {1, kDim}));

  islands::IslandRuntime island;
  island.session = std::make_shared<islands::OrtIslandSession>(open("fused"));
  island.component_names = {"embed", "mix", "head"};
  island.inputs = {{"in_bias", "request.bias"}, {"in_scale", "package.scale"}, {"in_x", "state.x"}};
  island.outputs = {{"out_y", "head.y"}};
  island.pass_invariant_inputs = islands::collect_pass_invariant_inputs(island.inputs);
  island.epoch = 1;

  float seed = 0.0f;
  auto next_input = [&] {
    seed += 0.001f;
    env.insert("state.x", row(seed, {1, kDim}));
  };

  using In = std::vector<std::pair<std::string, const OrtTensor*>>;
  auto unfused_step = [&] {
    next_input();
    auto a = must(embed.run(In{{"X", env.get("state.x")}, {"scale", env.get("package.scale")}}));
    auto b = must(mix.run(In{{"X", &a[0]}}));
    auto c = must(head.run(In{{"X", &b[0]}, {"bias", env.get("request.bias")}}));
    env.insert("head.y", std::move(c[0]));
  };
  auto eager_step = [&] {
    next_input();
    auto out = must(island.session->run(
        In{{"in_bias", env.get("request.bias")}, {"in_scale", env.get("package.scale")}, {"in_x", env.get("state.x")}}));
    env.insert("head.y", std::move(out[0]));
  };
  auto island_step = [&] {
    next_input();
    must(islands::run_execution_island(island, env, nullptr));
  };
  // Warm every session up, so the miss below is the island's own cost.
  for (int i = 0; i < 50; ++i) {
    unfused_step();
    eager_step();
  }
  const double miss = bench::best_seconds(1, island_step);

  // Rounds alternate between the three forms so load changes hit them alike; best round wins.
  double unfused = 1e9, fused = 1e9, eager_fused = 1e9;
  const auto bytes_before = island.statistics.total_copy_bytes();
  const auto runs_before = island.statistics.invocations;
  for (int round = 0; round < kRepeats; ++round) {
    unfused = std::min(unfused, bench::best_seconds_per_iteration(1, kSteps, unfused_step));
    fused = std::min(fused, bench::best_seconds_per_iteration(1, kSteps, island_step));
    eager_fused = std::min(eager_fused, bench::best_seconds_per_iteration(1, kSteps, eager_step));
  }
  const double per_run_bytes = static_cast<double>(island.statistics.total_copy_bytes() - bytes_before) /
                               static_cast<double>(island.statistics.invocations - runs_before);

  bench::Report("island_bench", "chain3_w512_b1_island_hit", fused * 1e6, "us")
      .baseline("unfused_components", unfused * 1e6)
      .field("bytes_copied_per_run", per_run_bytes)
      .field("hits", static_cast<double>(island.statistics.stable_binding_hits))
      .print();
  bench::Report("island_bench", "chain3_w512_b1_fused_eager", eager_fused * 1e6, "us")
      .baseline("unfused_components", unfused * 1e6)
      .print();
  bench::Report("island_bench", "chain3_w512_b1_island_miss", miss * 1e6, "us")
      .baseline("island_hit", fused * 1e6)
      .print();
  return 0;
}
