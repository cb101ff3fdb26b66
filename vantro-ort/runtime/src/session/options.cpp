// Session configurations from the runtime configuration, attempts of a provider chain, and the
// appending of providers to session options.
#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/ort/api.hpp"
#include "session/provider_chain.hpp"
#include "vantro/base/display.hpp"

namespace vantro::ort {
namespace rc = runtime_config;
namespace pk = provider_kind;

namespace {

// Diagnostic target shared by the provider info and warning messages emitted from append_named,
// append_execution_providers and add_webgpu_entries.
constexpr std::string_view kProvidersTarget = "vantro_ort::session::providers";

// Keys are compared case-insensitively, so a user entry such as "EP.Context_Enable" already counts
// as present and suppresses the QNN default that finalize_session_config would otherwise add.
bool has_entry_ci(const OptionPairs& entries, std::string_view key) {
  const auto lowered = strings::ascii_lower(key);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return strings::ascii_lower(e.first) == lowered; });
}

// Tests the descriptor name rather than the requested spelling; resolve_provider_spec sets that
// name to "qnn" for the qnn, qnn-htp and qnn_htp aliases.
bool is_qnn(const ProviderSpec& p) { return strings::ascii_lower(p.descriptor.name) == "qnn"; }

bool iequals(std::string_view a, std::string_view b) { return strings::ascii_lower(a) == strings::ascii_lower(b); }

// Accepts an exact case-insensitive match, or a match where one side carries an extra trailing
// "ExecutionProvider". Example: runtime "WebGPU" against "WebGpuExecutionProvider": 6 + 17 = 23
// matches the length, the suffix is present, and "WebGpu" equals "WebGPU" ignoring case, so the
// result is true. The suffix itself is matched with exact case.
bool runtime_name_available(const std::string& runtime, const std::vector<std::string>& available) {
  static constexpr std::string_view kSuffix = "ExecutionProvider";
  for (const auto& a : available) {
    if (iequals(a, runtime)) return true;
    // This branch handles an available entry that has the suffix when the requested name does not.
    if (a.size() == runtime.size() + kSuffix.size() && std::string_view(a).ends_with(kSuffix) &&
        iequals(std::string_view(a).substr(0, runtime.size()), runtime)) {
      return true;
    }
    // This is the mirror case: the requested runtime name carries the suffix and the available
    // entry does not.
    if (runtime.size() == a.size() + kSuffix.size() && std::string_view(runtime).ends_with(kSuffix) &&
        iequals(std::string_view(runtime).substr(0, a.size()), a)) {
      return true;
    }
  }
  return false;
}

// Checks availability before any C API call. When the provider query failed, the caller passes an
// empty list, so every Named provider is rejected here with "Available providers" showing none.
Status append_named(SessionOptionsHandle options, const ProviderSpec& spec, const pk::Named& named,
                    const std::vector<std::string>& available) {
  const auto available_text = display::bracketed_names(available);
  if (!runtime_name_available(named.runtime_name, available)) {
    return fail(OrtError::session_creation(fmt::format(
        "ONNX Runtime execution provider {0} ({1}) was requested, but the linked ONNX Runtime build does not report "
        "it. Available providers: {2}. Install or load an ONNX Runtime build that includes {0}; to intentionally run "
        "on CPU, request it explicitly with VANTRO_EP=cpu; to opt into a visible CPU retry for this request, set "
        "VANTRO_EP_FALLBACK=1",
        named.runtime_name, named.append_name, available_text)));
  }
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto append, require<capi::fn::SessionOptionsAppendExecutionProvider>(*api));
  VANTRO_TRY_ASSIGN(auto name, to_c_string(named.append_name, "execution provider name contains NUL"));
  // The pairs hold parallel key and value pointer arrays; their count is keys.size(), as passed to
  // the append call below.
  VANTRO_TRY_ASSIGN(auto pairs, to_c_string_pairs(spec.options, "provider option key contains NUL",
                                                "provider option value contains NUL"));
  auto status = status_to_result(
      append(options, name.c_str(), pairs.key_ptrs.data(), pairs.value_ptrs.data(), pairs.keys.size()));
  // Runtime-kind errors contribute only their message to the wrapped error, and other kinds use
  // their full display text.
  if (!status) {
    const auto& e = status.error();
    return fail(OrtError::session_creation(fmt::format(
        "failed to initialize requested ONNX Runtime execution provider {} ({}): {}. Available providers: {}. To "
        "intentionally run on CPU, request it explicitly with VANTRO_EP=cpu; to opt into a visible CPU retry for this "
        "request, set VANTRO_EP_FALLBACK=1",
        named.runtime_name, named.append_name, e.kind() == OrtError::Kind::Runtime ? e.message() : e.display(),
        available_text)));
  }
  diag::info(kProvidersTarget, fmt::format("Enabled ONNX Runtime execution provider {}", named.runtime_name));
  return {};
}

}  // namespace

// Joins the names as the user spelled them, not the resolved names: ["web-gpu", "cpu"] becomes
// "web-gpu, cpu".
std::string provider_chain_text(const std::vector<ProviderSpec>& providers) {
  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p.requested);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Requires both an NVIDIA vendor string and the GPU class. In the provider table only cuda sets
// vendor "NVIDIA", but plugin specs carry no vendor and never match.
bool targets_nvidia_gpu(const SessionConfig& config) {
  return std::any_of(config.providers.begin(), config.providers.end(), [](const auto& p) {
    return is_nvidia_vendor(p.descriptor.vendor) && p.descriptor.hardware_class == HardwareClass::Gpu;
  });
}

// The baseline is a CPU-only chain with optimization level 99. Fallback permission comes straight
// from the config's ep_fallback flag, and the config's session option entries are copied in.
SessionConfig default_session_config(const rc::RuntimeConfig& config) {
  SessionConfig c;
  c.providers = {cpu_provider_spec()};
  c.config_entries = config.session_options;
  c.cuda_attention = rc::configured_cuda_attention(config);
  c.optimization_level = 99;
  c.cpu_fallback_allowed = config.ep_fallback;
  return c;
}

// Derives the settings that depend on the provider chain, so it must run after c.providers is
// final; every builder in this file calls it last.
void finalize_session_config(SessionConfig& c, const rc::RuntimeConfig& config) {
  if (std::any_of(c.providers.begin(), c.providers.end(), [](const auto& p) { return p.is_webgpu; })) {
    // disable_webgpu_validation is touched only when a WebGPU provider is present, so otherwise it
    // keeps its previous value; session_config_for_attempt resets it beforehand for that reason.
    c.disable_webgpu_validation = !config.webgpu_validation;
  }
  if (std::any_of(c.providers.begin(), c.providers.end(), is_qnn)) {
    // An entry is added only when the config supplies a value and no entry with that key exists in
    // any letter case.
    auto add = [&](const char* key, const std::optional<std::string>& value) {
      if (value && !has_entry_ci(c.config_entries, key)) c.config_entries.emplace_back(key, *value);
    };
    add("session.disable_cpu_ep_fallback",
        config.qnn_disable_cpu_fallback ? std::optional<std::string>("1") : std::nullopt);
    add("ep.context_enable", config.qnn_context_enable ? std::optional<std::string>("1") : std::nullopt);
    add("ep.context_file_path", config.qnn_context_file);
    add("ep.context_embed_mode", config.qnn_context_embed);
  }
  // The primary provider is the first non-CPU spec in the chain. Example: [cpu, cuda] gives cuda.
  // A CPU-only chain keeps the CPU spec, whose descriptor lacks "graph_capture", so graph capture
  // stays off.
  ProviderSpec primary = cpu_provider_spec();
  for (const auto& p : c.providers) {
    if (!p.is_cpu()) {
      primary = p;
      break;
    }
  }
  // Graph capture needs both the descriptor capability and the provider's own switch, which is
  // cuda_graph for cuda and webgpu_graph_capture for webgpu.
  c.graph_capture = primary.descriptor.has("graph_capture") && primary.graph_capture_switch;
}

SessionConfig single_provider_session_config(const ProviderRequest& request, const rc::RuntimeConfig& config) {
  auto c = default_session_config(config);
  c.providers = {resolve_provider_spec(request, config)};
  finalize_session_config(c, config);
  return c;
}

SessionConfig session_config_from_runtime(const rc::RuntimeConfig& config) {
  auto c = default_session_config(config);
  std::vector<ProviderSpec> providers;
  // Items are resolved in configured order. Bad items still yield specs, of Unrecognized or
  // Invalid kind, so their position in the chain is kept.
  for (const auto& item : config.providers) providers.push_back(resolve_provider_item(item, config));
  // Without an explicit chain the CPU default stays: the automatic accelerator choice is made on
  // macOS hosts only.
  if (!providers.empty()) c.providers = std::move(providers);
  finalize_session_config(c, config);
  // This key is compared exactly, not case-insensitively. An existing user value is left as it is;
  // only a missing key gets "1".
  if (!std::any_of(c.config_entries.begin(), c.config_entries.end(),
                   [](const auto& e) { return e.first == "session.use_env_allocators"; })) {
    c.config_entries.emplace_back("session.use_env_allocators", "1");
  }
  return c;
}

// Tries ever shorter suffixes of the accelerators that come before the first CPU spec, optionally
// repeating each suffix with fallback allowed, and ends with a CPU attempt when one applies.
// Example: [cuda, webgpu, cpu] gives [cuda,webgpu], [cuda,webgpu]+fallback, [webgpu],
// [webgpu]+fallback, then [cpu] marked as CPU fallback.
std::vector<SessionAttempt> build_session_attempts(const SessionConfig& config) {
  const auto& p = config.providers;
  const auto n = p.size();
  const bool f = config.cpu_fallback_allowed;
  std::vector<SessionAttempt> attempts;
  // An empty chain gives one plain CPU attempt that is not marked as a fallback.
  if (n == 0) {
    attempts.push_back({{cpu_provider_spec()}, false, false});
    return attempts;
  }
  // j is the index of the first CPU spec, or n if there is none; specs after j are never tried.
  std::size_t j = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i].is_cpu()) {
      j = i;
      break;
    }
  }
  // An implicit CPU retry is only added when every spec resolved to a recognized, valid kind.
  const bool clean = std::none_of(p.begin(), p.end(), [](const auto& s) { return s.is_unrecognized_or_invalid(); });
  // Each accelerator suffix gets a second attempt with fallback allowed when the chain lists CPU
  // explicitly, or when fallback is opted in and the chain is clean.
  const bool duplicate = j < n || (f && clean);
  for (std::size_t k = 0; k < j; ++k) {
    std::vector<ProviderSpec> tail(p.begin() + static_cast<std::ptrdiff_t>(k), p.begin() + static_cast<std::ptrdiff_t>(j));
    attempts.push_back({tail, false, false});
    if (duplicate) attempts.push_back({tail, true, false});
  }
  // An explicit CPU is flagged as a fallback only when accelerators precede it (j > 0). With [cpu,
  // cuda], j = 0, so the single attempt is [cpu] unflagged.
  if (j < n) {
    attempts.push_back({{p[j]}, false, j > 0});
  } else if (f && clean) {
    attempts.push_back({{cpu_provider_spec()}, false, true});
  }
  return attempts;
}

// Copies the base configuration and then narrows it to one attempt's providers. QNN-specific
// entries survive only when both the base and this attempt include QNN. The derived flags are
// reset so that finalize_session_config recomputes them from this attempt's chain alone.
SessionConfig session_config_for_attempt(const SessionConfig& base, const std::vector<ProviderSpec>& providers,
                                         bool cpu_fallback_allowed, const rc::RuntimeConfig& config) {
  SessionConfig c = base;
  c.providers = providers;
  const bool keep_qnn = std::any_of(base.providers.begin(), base.providers.end(), is_qnn) &&
                        std::any_of(providers.begin(), providers.end(), is_qnn);
  if (!keep_qnn) {
    std::erase_if(c.config_entries, [](const auto& e) {
      const auto key = strings::ascii_lower(e.first);
      return key == "session.disable_cpu_ep_fallback" || key.starts_with("ep.context_");
    });
  }
  c.graph_capture = false;
  c.disable_webgpu_validation = false;
  c.auto_selected = false;
  c.cpu_fallback_allowed = cpu_fallback_allowed;
  finalize_session_config(c, config);
  return c;
}

// Copies the names out of the ORT-owned array and then releases it. A null array gives an empty
// list, and null entries are skipped.
Result<std::vector<std::string>> available_providers() {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto get, require<capi::fn::GetAvailableProviders>(*api));
  VANTRO_TRY_ASSIGN(auto release, require<capi::fn::ReleaseAvailableProviders>(*api));
  char** names = nullptr;
  int count = 0;
  VANTRO_TRY(status_to_result(get(&names, &count)));
  std::vector<std::string> out;
  if (!names) return out;
  for (int i = 0; i < count; ++i) {
    if (names[i]) out.push_back(from_c_string(names[i]));
  }
  // A release failure discards the names already copied and returns the error.
  VANTRO_TRY(status_to_result(release(names, count)));
  return out;
}

// A failed provider query only logs a warning. Appending stops at the first failing spec and
// reports its requested spelling, its index and the error. nullopt means every spec was handled.
std::optional<AppendFailure> append_execution_providers(const OrtEnvironment& env, SessionOptionsHandle options,
                                                        const std::vector<ProviderSpec>& providers) {
  std::vector<std::string> available;
  if (auto listed = available_providers()) {
    available = std::move(*listed);
  } else {
    diag::warn(kProvidersTarget,
               fmt::format("Could not query available ORT execution providers: {}", listed.error().display()));
  }
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& spec = providers[i];
    Status status = std::visit(
        [&](const auto& kind) -> Status {
          using K = std::decay_t<decltype(kind)>;
          // CPU is ORT's built-in provider, so nothing is appended for it.
          if constexpr (std::is_same_v<K, pk::Cpu>) {
            return {};
          } else if constexpr (std::is_same_v<K, pk::Cuda>) {
            // The Cuda kind is always rejected in this code path, with a hint to rebuild using
            // VANTRO_CUDA.
            return invalid("CUDA support not compiled in; rebuild with -DVANTRO_CUDA=ON");
          } else if constexpr (std::is_same_v<K, pk::Plugin>) {
            return append_plugin_provider(env, options, kind.registration, kind.library, kind.options, kind.device);
          } else if constexpr (std::is_same_v<K, pk::Named>) {
            // The available list from the query above is passed on so that the error messages can
            // show it.
            return append_named(options, spec, kind, available);
          } else if constexpr (std::is_same_v<K, pk::Unrecognized>) {
            return invalid(fmt::format(
                "Unrecognized VANTRO_EP value '{}'. Known values are: {}. To use an EP outside this table, configure "
                "it as an explicit plugin with "
                "VANTRO_EP=plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>.",
                kind.requested, kKnownProviderValues));
          } else {
            // The remaining alternative is the one providers.cpp builds as pk::Invalid; its stored
            // message becomes the error.
            return invalid(kind.message);
          }
        },
        spec.kind);
    if (!status) return AppendFailure{spec.requested, i, std::move(status.error())};
  }
  return std::nullopt;
}

// Does nothing without a WebGPU provider; the two flags it reads were set by
// finalize_session_config.
Status add_webgpu_entries(SessionOptionsHandle options, const SessionConfig& config) {
  const bool any = std::any_of(config.providers.begin(), config.providers.end(), [](const auto& p) { return p.is_webgpu; });
  if (!any) return {};
  if (config.disable_webgpu_validation) {
    VANTRO_TRY(session::add_config_entry(options, "ep.webgpuexecutionprovider.validationMode", "disabled"));
  }
  if (config.graph_capture) {
    VANTRO_TRY(session::add_config_entry(options, "ep.webgpuexecutionprovider.enableGraphCapture", "1"));
    diag::info(kProvidersTarget, "Enabled ONNX Runtime WebGPU graph capture");
  }
  return {};
}

}  // namespace vantro::ort
