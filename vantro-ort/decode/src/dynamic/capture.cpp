// Captured single-token decode steps: fixed-address step tensors replayed under a graph id.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "dynamic/state.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/library.hpp"
#include "vantro/ort/profile.hpp"

namespace vantro::ort::decode {
namespace {

// Shared by every decode session in the process; it starts at 1 and advances only through
// next_graph_id.
std::atomic<std::uint32_t> g_graph_ids{1};

// Built once per capture: [1, 1] token and position tensors, a [1, capacity] mask starting all
// zero, and CPU logits of [1, 1, vocab], where vocab is the logits output's static last dimension.
// With no KV bucket yet (capacity 0) it fails, which sends the step to the fallback.
Status ensure_capture_state(DecodeSession::State& s) {
  if (s.capture) return {};
  if (s.capacity == 0) return invalid("captured decode requires an allocated KV bucket");
  const auto& outputs = s.session.outputs();
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const PortInfo& p) { return p.name == s.logits_output; });
  if (it == outputs.end()) return invalid(fmt::format("resolved logits output '{}' is not exposed", s.logits_output));
  if (it->dims.empty() || it->dims.back() <= 0) return invalid("logits output has no static vocab dim");
  const auto vocab = it->dims.back();
  VANTRO_TRY_ASSIGN(auto token, OrtTensor::from_vec_i64({0}, {1, 1}));
  VANTRO_TRY_ASSIGN(auto position, OrtTensor::from_vec_i64({0}, {1, 1}));
  VANTRO_TRY_ASSIGN(auto mask, OrtTensor::from_vec_i64(std::vector<std::int64_t>(s.capacity, 0),
                                                       {1, static_cast<std::int64_t>(s.capacity)}));
  VANTRO_TRY_ASSIGN(auto logits, OrtTensor::allocate_cpu({1, 1, vocab}, it->element_type));
  s.graph_id = next_graph_id();
  s.capture = CaptureState{std::move(token), std::move(position), std::move(mask), std::move(logits), s.capacity, 0,
                           static_cast<std::uint64_t>(vocab)};
  return {};
}

// Captured steps carry one token, so only the first id and position are written. Only the mask's
// length m is used: positions below m become ones and the rest zeros, and only the change is
// written. With m = 10 before, m = 11 sets position 10; after a rewind, m = 7 clears positions 7
// to 9.
Status write_step_inputs(CaptureState& c, StepInputs in) {
  auto span = ProfileSpan::start("ort.write_step_inputs");
  const std::uint64_t m = in.mask.size();
  VANTRO_TRY(c.token.write_i64_prefix(in.ids.first(1)));
  VANTRO_TRY(c.position.write_i64_prefix(in.positions.first(1)));
  const auto v = c.valid_mask_length;
  if (m > v) VANTRO_TRY(c.mask.fill_i64_range(v, m - v, 1));
  if (m < v) VANTRO_TRY(c.mask.fill_i64_range(m, v - m, 0));
  c.valid_mask_length = m;
  std::move(span).finish();
  return {};
}

// Once a graph is recorded, only the inputs are rebound, so every replay writes to the same output
// addresses. Before that the binding is rebuilt: each present goes onto its pair's shared buffer,
// which is also the bound past, the logits onto the capture logits, and other outputs to CPU.
Status bind_capture(DecodeSession::State& s, CaptureState& c) {
  auto span = ProfileSpan::start("ort.bind_inputs");
  std::vector<OrtTensor> keep;
  if (s.captured) {
    VANTRO_TRY(s.binding.clear_inputs());
    VANTRO_TRY(bind_step_inputs(s, c.token, c.mask, c.position));
    VANTRO_TRY(bind_past_kv_inputs(s, keep));
  } else {
    VANTRO_TRY(s.binding.clear());
    VANTRO_TRY(bind_step_inputs(s, c.token, c.mask, c.position));
    VANTRO_TRY(bind_past_kv_inputs(s, keep));
    VANTRO_TRY_ASSIGN(auto cpu, MemoryInfo::cpu());
    for (const auto& name : s.session.output_names()) {
      if (const DecodeKvPair* pair = pair_for_output(s, name)) {
        VANTRO_TRY_ASSIGN(const OrtTensor* buffer, shared_buffer(s, *pair));
        VANTRO_TRY(s.binding.bind_output(name, *buffer));
      } else if (name == s.logits_output) {
        VANTRO_TRY(s.binding.bind_output(name, c.logits));
      } else {
        VANTRO_TRY(s.binding.bind_output_to_device(name, cpu));
      }
    }
  }
  std::move(span).finish();
  return {};
}

// Disables capture for the rest of the session, drops the capture tensors and returns the standard
// step's result for the same inputs.
Result<StepOutput> fall_back(DecodeSession::State& s, StepInputs in, const OrtError& error) {
  diag::warn(kDecodeTarget,
             "CUDA graph decode setup failed; disabling graph capture and falling back to the standard decode path for "
             "the rest of this session",
             {{"error", error.display()}});
  s.capture_disabled = true;
  s.capture.reset();
  return run_standard_step(s, in);
}

}  // namespace

// Masked to 31 bits so the id stays positive as a signed 32-bit value; when the counter reaches
// 2^31 the masked value is 0, and 2147483647 is returned instead.
std::uint32_t next_graph_id() {
  const std::uint32_t id = g_graph_ids.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
  return id == 0 ? 2147483647u : id;
}

void release_captured_graph(const Session& session, std::uint32_t graph_id) {
  auto api = ort_api();
  if (!api) return;
  // The release entry's slot is fixed only for the table version it was verified against.
  static_assert(capi::kApiVersion == 29);
  if (!api_table_overridden() && ort_library_api_version() != capi::kApiVersion) return;
  auto release = capi::entry<capi::fn::SessionReleaseCapturedGraph>(**api);
  if (!release) return;
  (void)status_to_result(release(session.handle(), static_cast<int>(graph_id)));
}

// Releases a recorded graph and takes a new id; clearing captured makes the next capture step bind
// in full.
void invalidate_graph_capture(DecodeSession::State& s) {
  if (!s.captured) return;
  if (s.graph_id) release_captured_graph(s.session, *s.graph_id);
  s.graph_id = next_graph_id();
  s.captured = false;
}

Result<StepOutput> run_capture_step(DecodeSession::State& s, StepInputs in, std::optional<TokenSelectRequest> select) {
  if (auto built = ensure_capture_state(s); !built) return fall_back(s, in, built.error());
  // The tensors leave the state during the step and return only at its end, so any early return
  // leaves s.capture empty and the next capture step rebuilds them.
  CaptureState c = std::move(*s.capture);
  s.capture.reset();
  // mask_capacity is the KV capacity when the tensors were built; once the context outgrows it,
  // the fallback disables capture for good.
  if (in.mask.size() > c.mask_capacity) {
    return fall_back(s, in,
                     OrtError::invalid_argument(fmt::format("attention length {} exceeds captured mask capacity {}",
                                                            in.mask.size(), c.mask_capacity)));
  }
  if (auto w = write_step_inputs(c, in); !w) return fall_back(s, in, w.error());
  if (auto b = bind_capture(s, c); !b) return fall_back(s, in, b.error());
  {
    auto span = ProfileSpan::start("ort.session_run");
    if (!s.graph_id) {
      std::move(span).finish();
      return fall_back(s, in, OrtError::invalid_argument("capture graph id assigned in ensure_capture_state"));
    }
    auto run = s.session.run_with_binding_graph(s.binding, static_cast<std::int32_t>(*s.graph_id));
    std::move(span).finish();
    if (run.kind == GraphRunResult::Kind::SetupFailure) return fall_back(s, in, *run.error);
    if (run.kind == GraphRunResult::Kind::RunFailure) {
      // The next capture step builds new tensors, which must be bound in full.
      s.captured = false;
      return fail(std::move(*run.error));
    }
  }
  s.captured = true;
  if (s.length == UINT64_MAX) {
    s.captured = false;  // the capture tensors are dropped with this failure
    return invalid("decode length overflow");
  }
  s.length += 1;
  Result<StepOutput> out = [&]() -> Result<StepOutput> {
    auto span = ProfileSpan::start("ort.extract_outputs");
    Result<StepOutput> r = fail(OrtError::null_pointer());
    // Greedy selection reads the capture logits in place; otherwise they are copied out, as the
    // next replay overwrites them.
    if (select && select->greedy) {
      auto token = argmax_last_row(c.logits);
      r = token ? Result<StepOutput>(StepOutput{*token}) : fail(token.error());
    } else {
      auto copy = c.logits.clone_to_host();
      r = copy ? Result<StepOutput>(StepOutput{std::move(*copy)}) : fail(copy.error());
    }
    std::move(span).finish();
    return r;
  }();
  s.capture = std::move(c);
  return out;
}

}  // namespace vantro::ort::decode
