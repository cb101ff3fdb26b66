#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {

std::shared_ptr<OrtEnvironment> PipelineEnvironmentSlot::get() const {
  std::lock_guard lock(mutex_);
  return env_;
}

std::shared_ptr<OrtEnvironment> PipelineEnvironmentSlot::fill(std::shared_ptr<OrtEnvironment> env) {
  std::lock_guard lock(mutex_);
  if (!env_) env_ = std::move(env);
  return env_;
}

Result<std::shared_ptr<OrtEnvironment>> pipeline_ort_environment(PipelineEnvironmentSlot& slot) {
  if (auto env = slot.get()) return env;
  auto acquired = OrtEnvironment::acquire("vantro-pipeline");
  if (!acquired) return fail(std::move(acquired.error()));
  // A racing initialiser may have filled the slot; the loser's environment goes with `acquired`.
  return slot.fill(std::move(*acquired));
}

}  // namespace vantro::ort
