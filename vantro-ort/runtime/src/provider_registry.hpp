// The registry of execution-provider plugin libraries registered in the shared environment.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/ort/env.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

// True when this call registered the library, false when `name` was already registered from the
// same path.
Result<bool> register_provider_library(const OrtEnvironment& env, std::string_view name, const std::string& library);
Status record_provider_name(std::string_view name, std::string_view provider_name);
Result<std::optional<std::string>> registered_provider_name(std::string_view name);
Result<std::unique_lock<std::mutex>> lock_provider_discovery();

// Support operations of plugin registration.
OrtError ep_registration_lock_poisoned_error();
OrtError ep_library_path_nul_error();
std::optional<std::string> first_undotted_provider_name(const std::vector<std::string>& names);

// Two paths naming the same file component by component (repeated or trailing separators ignored).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace vantro::ort
