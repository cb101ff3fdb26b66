/*
 * Keeps process-wide bookkeeping for ONNX Runtime environments and execution-provider libraries.
 * acquire creates an environment and counts it as live, and each destructor releases one; when the
 * last live environment goes, the provider registry is emptied. register_provider_library records
 * a library under a name once the runtime accepts it. record_provider_name later attaches the
 * provider name resolved for that entry, and registered_provider_name reads it back. Each part of
 * the shared state has its own mutex, and the destructor takes lifecycle before registry_mutex.
 */
#include "vantro/ort/env.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <map>

#include "provider_registry.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/api.hpp"

namespace vantro::ort {
namespace {

// The library path as passed at registration, kept for later path comparison; provider_name stays
// empty until record_provider_name sets it.
struct RegistryEntry {
  std::string library;
  std::optional<std::string> provider_name;
};

// lifecycle guards live and ever_created, and registry_mutex guards registry. registration_call is
// held for a whole registration, and discovery is only handed out by lock_provider_discovery. The
// transparent comparator lets lookups take a string_view without building a string.
struct EnvState {
  std::mutex lifecycle;
  std::uint64_t live = 0;
  bool ever_created = false;
  std::mutex registry_mutex;
  std::map<std::string, RegistryEntry, std::less<>> registry;
  std::mutex registration_call;
  std::mutex discovery;
};

EnvState& state() {
  // Allocated once and never freed, so the state stays valid even while static objects are
  // destroyed at exit.
  static auto* s = new EnvState();
  return *s;
}

// Splits a path into its elements and drops the empty one a trailing separator yields, so
// "/opt/lib/" and "/opt//lib" both give {"/", "opt", "lib"}; symlinks and ".." are not resolved.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

Result<std::shared_ptr<OrtEnvironment>> OrtEnvironment::acquire(std::string_view log_id) {
  auto& s = state();
  std::lock_guard lock(s.lifecycle);
  // Checked before anything is created, so a full count fails without touching the runtime.
  if (s.live == std::numeric_limits<std::uint64_t>::max()) {
    return invalid("ORT environment reference count overflowed");
  }
  VANTRO_TRY_ASSIGN(auto name, to_c_string(log_id, "environment name contains NUL"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto create, require<capi::fn::CreateEnv>(*api));
  s.ever_created = true;  // also when the creation fails: the runtime may have started its threads
  capi::OrtEnv* env = nullptr;
  VANTRO_TRY(status_to_result(create(capi::kLoggingLevelWarning, name.c_str(), &env)));
  if (!env) return fail(OrtError::null_pointer());
  // Counted only after the runtime returned a non-null handle, so failed creations leave live
  // unchanged.
  ++s.live;
  diag::info("vantro_ort::env", fmt::format("Creating ORT environment: {}", log_id));
  return std::shared_ptr<OrtEnvironment>(new OrtEnvironment(std::string(log_id), env));
}

OrtEnvironment::~OrtEnvironment() {
  auto& s = state();
  std::lock_guard lock(s.lifecycle);
  auto api = ort_api();
  if (!api) return;
  auto release = capi::entry<capi::fn::ReleaseEnv>(**api);
  if (!release) return;
  release(env_);
  // The guard keeps a count already at zero from wrapping. Registrations go with the last
  // environment, so a later environment starts with an empty registry and must register its
  // libraries again.
  if (s.live > 0 && --s.live == 0) {
    std::lock_guard registry_lock(s.registry_mutex);
    s.registry.clear();
  }
}

std::uint64_t live_environment_count() {
  auto& s = state();
  std::lock_guard lock(s.lifecycle);
  return s.live;
}

bool environment_ever_created() {
  auto& s = state();
  std::lock_guard lock(s.lifecycle);
  return s.ever_created;
}

Result<bool> register_provider_library(const OrtEnvironment& env, std::string_view name, const std::string& library) {
  auto& s = state();
  // Held until return so two callers registering one name cannot both pass the lookup and both
  // call the runtime.
  std::lock_guard call_lock(s.registration_call);
  {
    std::lock_guard lock(s.registry_mutex);
    if (auto it = s.registry.find(name); it != s.registry.end()) {
      // Same name and same path elements: nothing is registered again and false is returned; a
      // different path under that name is an error.
      if (same_path_components(it->second.library, library)) return false;
      return invalid(fmt::format("execution provider {} is already registered from {}", name,
                                 strings::lossy_utf8(it->second.library)));
    }
  }
  VANTRO_TRY_ASSIGN(auto c_name, to_c_string(name, "execution provider registration name contains NUL"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto reg, require<capi::fn::RegisterExecutionProviderLibrary>(*api));
  if (library.find('\0') != std::string::npos) return fail(ep_library_path_nul_error());
  const auto c_path = strings::lossy_utf8(library);
  VANTRO_TRY(status_to_result(reg(env.handle(), c_name.c_str(), c_path.c_str())));
  std::lock_guard lock(s.registry_mutex);
  // The name was absent at the lookup above and registration_call still excludes other
  // registrations, so this inserts a fresh entry with no provider name yet.
  s.registry[std::string(name)] = RegistryEntry{library, std::nullopt};
  return true;
}

Status record_provider_name(std::string_view name, std::string_view provider_name) {
  auto& s = state();
  std::lock_guard lock(s.registry_mutex);
  auto it = s.registry.find(name);
  if (it == s.registry.end()) return invalid(fmt::format("execution provider {} was not registered", name));
  // Recording the same provider name again succeeds; only a different name for an already resolved
  // entry is rejected.
  if (it->second.provider_name && *it->second.provider_name != provider_name) {
    return invalid(fmt::format("execution provider {} was already resolved as {}, not {}", name,
                               *it->second.provider_name, provider_name));
  }
  it->second.provider_name = std::string(provider_name);
  return {};
}

Result<std::optional<std::string>> registered_provider_name(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.registry_mutex);
  auto it = s.registry.find(name);
  // An unknown name and a registered but unresolved one both give an empty optional, never an
  // error.
  if (it == s.registry.end()) return std::optional<std::string>();
  return it->second.provider_name;
}

// The discovery mutex stays held for as long as the caller keeps the returned lock.
Result<std::unique_lock<std::mutex>> lock_provider_discovery() { return std::unique_lock(state().discovery); }

OrtError ep_registration_lock_poisoned_error() {
  return OrtError::invalid_argument("execution provider registration lock was poisoned");
}

OrtError ep_library_path_nul_error() {
  return OrtError::invalid_argument("execution provider library path contains NUL");
}

// Names are scanned in the given order; an empty list, or one where every name has a dot, gives
// nullopt.
std::optional<std::string> first_undotted_provider_name(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n.find('.') == std::string::npos) return n;
  }
  return std::nullopt;
}

}  // namespace vantro::ort
