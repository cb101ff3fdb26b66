// The workflow runtime's cost per generation-loop iteration: the authored decoder workflow at 2
// and 32 layers over a null host that returns a fixed token, 4,096 iterations. Reports nanoseconds
// and heap allocations per iteration for the first and the last quarter of the run, which should
// match: no per-iteration cost grows with the index.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/workflow/driver.hpp"
#include "pipeline/workflow/turn.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace {

// Counts every call to the replaced global operator new in the process. Relaxed ordering is enough
// because the host only reads a running total.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Replaces the global allocating operator new so each heap allocation bumps the counter. A
// zero-byte request asks malloc for one byte, and a failed malloc throws std::bad_alloc.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both the unsized and the sized delete release through free, to pair with the malloc in the
// replacement new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantro;
using namespace vantro::engine;
using namespace vantro::engine::workflow;

// Used both as max_new_tokens and as the reservation for the stamp vectors, so recording stamps
// inside the timed turn never reallocates and adds to the counts.
constexpr std::uint64_t kIterations = 4096;

// Executes the two runtime contracts without a model: the policy writes token 7, keeps every row
// active and records when each iteration ends.
class NullHost final : public WorkflowHost {
 public:
  // Holds one entry per token-policy invocation: nanoseconds since `start`, and the cumulative
  // allocation count at that moment.
  std::vector<std::uint64_t> stamps_ns;
  std::vector<std::uint64_t> stamps_alloc;
  bench::Clock::time_point start;

  std::vector<std::string> implemented_contracts() const override {
    return {std::string(kAutoregressiveDecode), std::string(kTokenPolicy)};
  }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override { return {}; }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  void commit_staged(TurnOutcome) override {}
  void abort_staged(TurnOutcome) override {}
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
  // Only token-policy calls produce tensors; any other hosted contract is accepted with no output.
  // Each requested port gets its fixed tensor inserted under the bound value name, and a port
  // outside the four known names keeps the placeholder error and fails the call. Stamping after
  // the outputs are written makes each stamp mark the end of one iteration.
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation& call) override {
    if (call.contract != kTokenPolicy) return true;
    for (const auto& [port, value] : *call.outputs) {
      std::expected<ort::OrtTensor, ort::OrtError> t = std::unexpected(ort::OrtError::runtime(1, "unused"));
      if (port == "token") t = ort::OrtTensor::from_vec_i64({7}, {1, 1});
      if (port == "active") t = ort::OrtTensor::from_raw_bytes({1}, {1}, ort::TensorElementType::Bool);
      if (port == "done") t = ort::OrtTensor::from_raw_bytes({0}, {1}, ort::TensorElementType::Bool);
      if (port == "accepted_len") t = ort::OrtTensor::from_vec_i64({1}, {1});
      if (!t) return std::unexpected(EngineError(std::move(t.error())));
      call.env->insert(value, std::move(*t));
    }
    stamps_ns.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(bench::Clock::now() - start).count()));
    stamps_alloc.push_back(g_allocations.load(std::memory_order_relaxed));
    return true;
  }
};

// Builds a decoder ABI, authors the workflow from it, prepares a pass over a three-token prompt
// and executes one turn. Any failing step prints its error and exits with status 1.
void run(int layers) {
  metadata::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  abi.kv_inputs.emplace();
  abi.kv_outputs.emplace();
  // Produces one key and one value name per layer on each side. For layers = 2 that is
  // past_key_values.0.key, past_key_values.0.value, past_key_values.1.key,
  // past_key_values.1.value, plus the four matching present names.
  for (int layer = 0; layer < layers; ++layer) {
    for (const char* kind : {"key", "value"}) {
      abi.kv_inputs->push_back(fmt::format("past_key_values.{}.{}", layer, kind));
      abi.kv_outputs->push_back(fmt::format("present.{}.{}", layer, kind));
    }
  }
  auto spec = metadata::author_decoder_workflow(abi, "model.onnx", metadata::DecoderAuthoringContext{});
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().text().c_str());
    std::exit(1);
  }
  auto pipeline = setup_workflow_pipeline(std::move(*spec));
  if (!pipeline) {
    std::fprintf(stderr, "%s\n", pipeline.error().to_string().c_str());
    std::exit(1);
  }
  NullHost host;
  host.stamps_ns.reserve(kIterations);
  host.stamps_alloc.reserve(kIterations);
  GenerateOptions options;
  options.max_new_tokens = kIterations;
  auto context = new_pass_context(WorkflowRequest{PromptTokenIds{{1, 2, 3}}, options, std::nullopt});
  auto pass = prepare_pass(**pipeline, std::move(context), host.implemented_contracts());
  if (!pass) {
    std::fprintf(stderr, "%s\n", pass.error().to_string().c_str());
    std::exit(1);
  }
  // Set immediately before execution, so the stamps exclude authoring, setup and pass preparation.
  host.start = bench::Clock::now();
  auto result = execute_workflow_turn(**pipeline, std::move(*pass), &host);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::exit(1);
  }
  const auto n = host.stamps_ns.size();
  // With 4,096 stamps, quarter is 1,024. The first window runs from stamp 1 to stamp 1,024 and the
  // last from 3,072 to 4,095, each spanning 1,023 iterations.
  const auto quarter = n / 4;
  // Divides the stamp difference by the index span. For example, allocation totals of 500 at stamp
  // 1 and 2,546 at stamp 1,024 give 2,046 / 1,023 = 2 allocations per iteration.
  auto per_iteration = [&](const std::vector<std::uint64_t>& stamps, std::size_t from, std::size_t to) {
    return static_cast<double>(stamps[to] - stamps[from]) / static_cast<double>(to - from);
  };
  const auto name = fmt::format("authored_loop_L{}", layers);
  bench::Report("workflow_loop", name + "_first_quarter", per_iteration(host.stamps_ns, 1, quarter), "ns")
      .field("allocations_per_iteration", per_iteration(host.stamps_alloc, 1, quarter))
      .field("iterations", static_cast<double>(n))
      .print();
  // Carries the first-quarter time as its baseline so growth between the two windows shows
  // directly in one report.
  bench::Report("workflow_loop", name + "_last_quarter", per_iteration(host.stamps_ns, n - quarter, n - 1), "ns")
      .baseline(name + "_first_quarter", per_iteration(host.stamps_ns, 1, quarter))
      .field("allocations_per_iteration", per_iteration(host.stamps_alloc, n - quarter, n - 1))
      .print();
}

}  // namespace

int main() {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  run(2);
  // The allocation counter is never reset between runs, which is harmless because only differences
  // within a run are reported.
  run(32);
  return 0;
}
