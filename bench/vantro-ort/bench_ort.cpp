// Reports (no assertions):
//  - per-run time of Session::run on add2.onnx against a bare C API Run loop in the same process;
//  - argmax_last_row ns/element for Float32, Float16 and BFloat16 rows at three vocabulary sizes,
//    against a plain f32 max_element scan of the same row.
// Usage: vantro-ort-bench [model.onnx] [runs]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "bench_harness.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

using namespace vantro::ort;
using vantro::bench::best_seconds_per_iteration;

namespace {

// Unwraps a Result, or prints the error's display text and exits with status 1, so each setup step
// either yields its value or stops the benchmark.
template <typename T>
T ok(Result<T> r) {
  if (!r) {
    fmt::print(stderr, "error: {}\n", r.error().display());
    std::exit(1);
  }
  return std::move(*r);
}

// One timing of `iterations` calls, in ns per call.
template <typename F>
double ns_per_iteration(int iterations, F&& body) {
  // Scales seconds per call to nanoseconds, from a single timing pass of `iterations` calls.
  return best_seconds_per_iteration(1, iterations, body) * 1e9;
}

void bench_runs(const std::string& model, int runs) {
  auto env = ok(OrtEnvironment::acquire("bench"));
  auto config = default_session_config(vantro::runtime_config::RuntimeConfig{});
  config.intra_op_threads = 1;
  auto session = ok(Session::create(env, model, config));
  const auto* api = ok(ort_api());
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  auto y = ok(OrtTensor::from_vec_f32({6, 5, 4, 3, 2, 1}, {2, 3}));

  // Both loops call the same C API Run entry on the same session handle, so the reported overhead
  // is what Session::run adds around it.
  auto run = capi::entry<capi::fn::Run>(*api);
  auto release = capi::entry<capi::fn::ReleaseValue>(*api);
  const char* input_names[] = {"X", "Y"};
  const char* output_names[] = {"Z", "W"};
  const capi::OrtValue* inputs[] = {x.value(), y.value()};
  // Passes null run options and requests both outputs. A non-null status goes through
  // status_to_result and the process exits. Both output values are released after each call so the
  // loop does not accumulate them.
  auto bare = [&] {
    capi::OrtValue* outputs[2] = {nullptr, nullptr};
    if (auto* status = run(session.handle(), nullptr, input_names, inputs, 2, output_names, 2, outputs)) {
      (void)status_to_result(status);
      std::exit(1);
    }
    release(outputs[0]);
    release(outputs[1]);
  };
  const std::vector<std::pair<std::string, const OrtTensor*>> named{{"X", &x}, {"Y", &y}};
  auto wrapped = [&] { (void)ok(session.run(named)); };

  // Warms up with runs / 10 calls of each path before timing; the default of 20,000 runs gives
  // 2,000 each.
  for (int i = 0; i < runs / 10; ++i) {
    bare();
    wrapped();
  }
  // Interleave the two loops so drift affects both alike.
  double bare_ns = 0, wrapped_ns = 0;
  // Runs five alternating rounds of runs / 5 calls each and averages them; the default gives 4,000
  // calls per round.
  for (int round = 0; round < 5; ++round) {
    bare_ns += ns_per_iteration(runs / 5, bare);
    wrapped_ns += ns_per_iteration(runs / 5, wrapped);
  }
  bare_ns /= 5;
  wrapped_ns /= 5;
  vantro::bench::Report("vantro-ort", "session-run-add2", wrapped_ns, "ns/run")
      .baseline("bare-c-api-run", bare_ns)
      .field("overhead_ns", wrapped_ns - bare_ns)
      .print();
}

void bench_argmax() {
  // The fixed seed yields the same rows on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> logits(0.0f, 4.0f);
  for (const std::int64_t vocab : {32'000, 152'000, 262'000}) {
    std::vector<float> row(static_cast<std::size_t>(vocab));
    for (auto& v : row) v = logits(rng);
    // Aims at about 50 million scanned elements per timing, with at least 20 reps. That gives
    // 1,562 reps at 32,000, 328 at 152,000 and 190 at 262,000.
    const int reps = static_cast<int>(std::max<std::int64_t>(20, 50'000'000 / vocab));
    // The volatile store keeps each computed index from being optimized away.
    volatile std::size_t sink = 0;
    const double baseline = ns_per_iteration(reps, [&] {
      sink = static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
    }) / static_cast<double>(vocab);
    for (auto type : {TensorElementType::Float32, TensorElementType::Float16, TensorElementType::BFloat16}) {
      // Converts the same f32 row to each element type, so all three argmax timings scan equal
      // values against the one f32 baseline.
      auto tensor = ok(OrtTensor::from_f32_as(row, {1, vocab}, type));
      const double per_element = ns_per_iteration(reps, [&] { sink = ok(argmax_last_row(tensor)); }) /
                                 static_cast<double>(vocab);
      vantro::bench::Report("vantro-ort", fmt::format("argmax-last-row-{}-vocab-{}", element_type_name(type), vocab), per_element,
             "ns/element")
          .baseline("f32-max-element", baseline)
          .print();
    }
    (void)sink;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  const std::string model = argc > 1 ? argv[1] : std::string(VANTRO_BENCH_FIXTURES_DIR) + "/ort/add2.onnx";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20000;
  // The floor of 50 keeps runs / 10 and runs / 5 positive: 50 gives 5 warm-up calls and 10 per
  // round.
  bench_runs(model, std::max(runs, 50));
  bench_argmax();
  return 0;
}
