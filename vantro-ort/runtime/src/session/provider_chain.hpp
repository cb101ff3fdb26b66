// Provider resolution (the option table, VANTRO_EP item routing, plugin specs) and the chain of
// session attempts with the appending of providers to session options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/session_inner.hpp"
#include "vantro/ort/providers.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::ort {

bool is_nvidia_vendor(const std::optional<std::string>& vendor);

// The option table: a lower-cased name and its options to a ProviderSpec.
ProviderSpec resolve_provider_spec(const ProviderRequest& request, const runtime_config::RuntimeConfig& config);
ProviderSpec cpu_provider_spec();
void add_option_if_absent(OptionPairs& pairs, const std::string& key, const std::optional<std::string>& value);

// Routing of one VANTRO_EP item (plugin entries, the environment-configured plugin, the table).
ProviderSpec resolve_provider_item(const ProviderItem& item, const runtime_config::RuntimeConfig& config);

ProviderSpec plugin_provider_spec(const PluginRequest& request);
ProviderSpec build_plugin_provider_spec(const std::string& requested, const std::string& library,
                                        const std::string& registration, OptionPairs options,
                                        const std::optional<std::string>& device);
std::string default_plugin_registration(const std::string& library);

// The list of accepted provider names shown to users.
inline constexpr const char* kKnownProviderValues =
    "cpu, cuda, webgpu (aliases: web-gpu, web_gpu), coreml (aliases: core-ml, core_ml), metal, qnn (aliases: "
    "qnn-htp, qnn_htp), plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>";

struct SessionAttempt {
  std::vector<ProviderSpec> providers;
  bool cpu_fallback_allowed = false;
  bool is_cpu_fallback = false;
};

void finalize_session_config(SessionConfig& session_config, const runtime_config::RuntimeConfig& config);
std::vector<SessionAttempt> build_session_attempts(const SessionConfig& config);
SessionConfig session_config_for_attempt(const SessionConfig& base, const std::vector<ProviderSpec>& providers,
                                         bool cpu_fallback_allowed, const runtime_config::RuntimeConfig& config);
std::optional<AppendFailure> append_execution_providers(const OrtEnvironment& env, SessionOptionsHandle options,
                                                        const std::vector<ProviderSpec>& providers);
Result<std::vector<std::string>> available_providers();
Status add_webgpu_entries(SessionOptionsHandle options, const SessionConfig& config);
std::string provider_chain_text(const std::vector<ProviderSpec>& providers);
bool targets_nvidia_gpu(const SessionConfig& config);

// Plugin providers: registration, device selection and appending.
Status append_plugin_provider(const OrtEnvironment& env, SessionOptionsHandle options, const std::string& registration,
                              const std::string& library, const OptionPairs& options_pairs,
                              const std::optional<std::string>& device);

}  // namespace vantro::ort
