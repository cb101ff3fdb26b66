/*
 * Feeds the base profiling switches from the runtime configuration's profile and trace flags once
 * registered as their source.
 */
#include "vantro/ort/profile.hpp"

#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::ort {

base::ProfileSwitches runtime_profile_switches() {
  const auto& config = runtime_config::runtime_config();
  return {config.profile, config.trace};
}

void use_runtime_profile_switches() { base::set_profile_switch_source(&runtime_profile_switches); }

}  // namespace vantro::ort
