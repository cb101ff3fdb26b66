// Masks of many constraints at once, on the process-wide worker pool.
#include <algorithm>
#include <memory>
#include <vector>

#include "capi/engine_handles.hpp"
#include "vantro/base/worker_pool.hpp"

using namespace quadrel::capi;

namespace {

void compute_step(const QdlConstraintStep& step) {
  QdlConstraint& h = *step.constraint;
  if (!h.constraint) return;
  // Only whole 32-bit words are filled; the entry point refused byte lengths that are not a
  // multiple of 4.
  const std::size_t n = step.mask_byte_len / 4;
  uint32_t* dest = step.mask_dest;
  // Read before computing, because a failed computation drops the constraint.
  const quadrel::TokenId eos = h.constraint->parser().tok_env()->trie().info().eos_id;
  // Zeroed first, so a step that fails leaves an all-zero mask.
  std::fill(dest, dest + n, 0u);
  if (compute_constraint_mask(h) != 0) return;
  const quadrel::StepResult& r = h.constraint->last_result();
  if (r.sample_mask) {
    const auto words = r.sample_mask->words();
    // Copies at most n words, and any destination words beyond the mask stay zero.
    std::copy_n(words.begin(), std::min(n, words.size()), dest);
  } else if (r.is_stop() && eos / 32 < n) {
    dest[eos / 32] |= 1u << (eos % 32);
  }
}

void run_steps(const std::vector<QdlConstraintStep>& steps) {
  // Each step is guarded on its own, so one failure does not keep the other steps from running.
  vantro::base::parallel_for(steps.size(), [&](std::size_t i) { c_guard_void([&] { compute_step(steps[i]); }); });
}

}  // namespace

extern "C" int32_t qdl_par_compute_mask(const QdlConstraintStep* steps, size_t n_steps, const void* user_data,
                                        QdlDoneCallback done_cb) {
  // Refused calls write nothing and call nothing.
  if (steps == nullptr && n_steps != 0) return -1;
  for (std::size_t i = 0; i < n_steps; ++i)
    if (steps[i].constraint == nullptr || steps[i].mask_dest == nullptr || steps[i].mask_byte_len % 4 != 0) return -1;
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    // One worker per constraint: a handle named twice would be raced on.
    std::vector<const QdlConstraint*> handles;
    handles.reserve(n_steps);
    for (std::size_t i = 0; i < n_steps; ++i) handles.push_back(steps[i].constraint);
    std::sort(handles.begin(), handles.end());
    if (std::adjacent_find(handles.begin(), handles.end()) != handles.end()) return -1;
    // The steps are copied so the background run does not read the caller's array after return;
    // the handles and destinations themselves must outlive the run.
    auto list = std::make_shared<const std::vector<QdlConstraintStep>>(steps, steps + n_steps);
    // Without a callback every mask is computed before the call returns.
    if (done_cb == nullptr) {
      run_steps(*list);
      return 0;
    }
    // done_cb runs after all steps, even if running them failed.
    vantro::base::spawn([list, user_data, done_cb] {
      c_guard_void([&] { run_steps(*list); });
      done_cb(user_data);
    });
    return 0;
  });
}
