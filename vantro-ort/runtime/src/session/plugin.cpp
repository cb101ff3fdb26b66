// Plugin execution providers: registration in the shared environment, device discovery and
// appending with SessionOptionsAppendExecutionProvider_V2.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "provider_registry.hpp"
#include "session/provider_chain.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/api.hpp"

namespace vantro::ort {
namespace {

// Diagnostic target for plugin warnings and the success message.
constexpr std::string_view kTarget = "vantro_ort::session::plugin";

// Returns a snapshot of the environment's EP device pointers, which are owned by ORT. A null array
// yields an empty list.
Result<std::vector<const capi::OrtEpDevice*>> list_devices(const capi::OrtApi& api, const OrtEnvironment& env) {
  VANTRO_TRY_ASSIGN(auto get, require<capi::fn::GetEpDevices>(api));
  const capi::OrtEpDevice* const* devices = nullptr;
  std::size_t count = 0;
  VANTRO_TRY(status_to_result(get(env.handle(), &devices, &count)));
  std::vector<const capi::OrtEpDevice*> out;
  if (devices) out.assign(devices, devices + count);
  return out;
}

// Counts devices per EP name so that listings taken before and after registration can be compared;
// devices with a null name are ignored.
std::map<std::string, std::size_t> count_by_name(const capi::OrtApi& api,
                                                 const std::vector<const capi::OrtEpDevice*>& devices) {
  std::map<std::string, std::size_t> counts;
  auto name_of = capi::entry<capi::fn::EpDevice_EpName>(api);
  for (const auto* d : devices) {
    if (const char* n = name_of(d)) ++counts[from_c_string(n)];
  }
  return counts;
}

// Trims the text, upper-cases its ASCII letters, and maps CPU/GPU/NPU to 0/1/2 for comparison with
// HardwareDevice_Type; for example, " gpu " gives 1. Any other text gives nullopt.
std::optional<std::int32_t> device_class(const std::string& text) {
  std::string upper(strings::trim_unicode(text));
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CPU") return 0;
  if (upper == "GPU") return 1;
  if (upper == "NPU") return 2;
  return std::nullopt;
}

}  // namespace

// Rejects a library path that is empty or not a regular file, and checks for the needed API
// entries before anything is registered. Under the discovery lock it registers the library and
// works out the provider name, then selects that provider's devices, narrows them by
// VANTRO_EP_DEVICE and appends them with the V2 call.
Status append_plugin_provider(const OrtEnvironment& env, SessionOptionsHandle options, const std::string& registration,
                              const std::string& library, const OptionPairs& option_pairs,
                              const std::optional<std::string>& device) {
  const auto shown = strings::lossy_utf8(library);
  struct stat st{};
  if (library.empty() || ::stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return invalid(fmt::format("execution provider plugin library not found at {}", shown));
  }
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY(require<capi::fn::GetEpDevices>(*api));
  VANTRO_TRY(require<capi::fn::EpDevice_EpName>(*api));
  VANTRO_TRY_ASSIGN(auto append, require<capi::fn::SessionOptionsAppendExecutionProvider_V2>(*api));
  std::string provider;
  {
    // The lock stays held until the end of this block, spanning the before snapshot, the
    // registration and the recording of the name.
    VANTRO_TRY_ASSIGN(auto discovery, lock_provider_discovery());
    VANTRO_TRY_ASSIGN(auto before_devices, list_devices(*api, env));
    const auto before = count_by_name(*api, before_devices);
    // registered_now is false when this registration was done earlier; in that case the name
    // recorded at that time is reused.
    VANTRO_TRY_ASSIGN(const bool registered_now, register_provider_library(env, registration, library));
    if (registered_now) {
      VANTRO_TRY_ASSIGN(auto after_devices, list_devices(*api, env));
      std::vector<std::string> fresh;
      // A name is fresh when its device count grew. Example: before {A:1}, after {A:1, B:2} gives
      // fresh [B]; a name absent before counts as 0.
      for (const auto& [name, count] : count_by_name(*api, after_devices)) {
        auto it = before.find(name);
        if (count > (it == before.end() ? 0 : it->second)) fresh.push_back(name);
      }
      if (fresh.empty()) {
        return invalid(fmt::format(
            "execution provider plugin '{}' registered from {} but contributed no new execution-provider devices",
            registration, shown));
      }
      // Sorting makes the choice deterministic. The first name without a dot is preferred, else
      // the alphabetically first.
      std::sort(fresh.begin(), fresh.end());
      provider = first_undotted_provider_name(fresh).value_or(fresh.front());
      VANTRO_TRY(record_provider_name(registration, provider));
    } else {
      VANTRO_TRY_ASSIGN(auto recorded, registered_provider_name(registration));
      if (!recorded) {
        return invalid(fmt::format(
            "execution provider plugin '{}' (from {}) was already registered but its provider name is unknown",
            registration, shown));
      }
      provider = *recorded;
    }
  }
  // The devices are listed again after the lock is released, and every device whose EP name equals
  // the provider is selected.
  VANTRO_TRY_ASSIGN(auto devices, list_devices(*api, env));
  auto name_of = capi::entry<capi::fn::EpDevice_EpName>(*api);
  std::vector<const capi::OrtEpDevice*> selected;
  for (const auto* d : devices) {
    const char* n = name_of(d);
    if (n && from_c_string(n) == provider) selected.push_back(d);
  }
  if (selected.empty()) {
    return invalid(fmt::format(
        "execution provider plugin '{}' registered from {} but contributed no execution-provider devices",
        registration, shown));
  }
  // Unrecognized device text only logs a warning and keeps every matching device. A recognized
  // class narrows the selection to the first device of that hardware type.
  if (device) {
    if (const auto wanted = device_class(*device); !wanted) {
      diag::warn(kTarget, "VANTRO_EP_DEVICE is not a recognized hardware class (expected CPU, GPU, or NPU); ignoring",
                 {{"requested", *device}});
    } else {
      auto ep_device = capi::entry<capi::fn::EpDevice_Device>(*api);
      auto hw_type = capi::entry<capi::fn::HardwareDevice_Type>(*api);
      if (!ep_device || !hw_type) {
        return fail(OrtError::api_unavailable(
            "EpDevice_Device/HardwareDevice_Type (required for VANTRO_EP_DEVICE selection)"));
      }
      const capi::OrtEpDevice* match = nullptr;
      for (const auto* d : selected) {
        if (hw_type(ep_device(d)) == *wanted) {
          match = d;
          break;
        }
      }
      if (!match) {
        return invalid(fmt::format(
            "execution provider plugin '{}' exposes no {} device; unset VANTRO_EP_DEVICE or choose an available "
            "hardware class",
            registration, *device));
      }
      selected = {match};
    }
  }
  VANTRO_TRY_ASSIGN(auto pairs,
                    to_c_string_pairs(option_pairs, "EP option key contains NUL", "EP option value contains NUL"));
  // With no options, null arrays and a count of 0 are passed rather than pointers into empty
  // vectors.
  const bool none = pairs.keys.empty();
  VANTRO_TRY(status_to_result(append(options, env.handle(), selected.data(), selected.size(),
                                  none ? nullptr : pairs.key_ptrs.data(), none ? nullptr : pairs.value_ptrs.data(),
                                  pairs.keys.size())));
  // An empty provider name is logged as "<unknown>".
  diag::info(kTarget, "Enabled ONNX Runtime execution provider plugin",
             {{"plugin", shown},
              {"registration", registration},
              {"provider", provider.empty() ? std::string("<unknown>") : provider},
              {"devices", std::to_string(selected.size())}});
  return {};
}

}  // namespace vantro::ort
