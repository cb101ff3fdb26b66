// Session creation over the provider chain, IO information, runs and session queries.
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "vantro/ort/failure.hpp"
#include "vantro/base/diagnostics.hpp"
#include "strake/model_file.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/base/file.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/model_files.hpp"
#include "session/provider_chain.hpp"
#include "session/session_inner.hpp"

namespace vantro::ort {
namespace {

// This is the log target used by every warning and info message this file emits.
constexpr std::string_view kTarget = "vantro_ort::session";

// The loader's text-format reader: protobuf text of a ModelProto to its binary bytes.
std::expected<std::string, std::string> decode_text_model(std::string_view text) {
  // This is the default converter. It delegates to the strake reader and flattens its error into a
  // message string to fit the TextprotoConverter signature.
  auto bytes = strake::decode_model_proto_message(text);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

// This mutex guards the replaceable converter below.
std::mutex g_converter_mutex;
TextprotoConverter& converter() {
  // This function-local static is initialised on first use to the default reader, and
  // set_textproto_converter replaces it in place.
  static TextprotoConverter c = decode_text_model;
  return c;
}

// Release is best effort: null options, an unavailable API or a missing release entry each make it
// a no-op. release_session_handle below follows the same rule.
void release_options(capi::OrtSessionOptions* options) {
  if (!options) return;
  auto api = ort_api();
  if (!api) return;
  if (auto release = capi::entry<capi::fn::ReleaseSessionOptions>(**api)) release(options);
}

void release_session_handle(capi::OrtSession* handle) {
  if (!handle) return;
  auto api = ort_api();
  if (!api) return;
  if (auto release = capi::entry<capi::fn::ReleaseSession>(**api)) release(handle);
}

Result<IoInfo> read_tensor_info(const capi::OrtApi& api, const capi::OrtTypeInfo* type_info, std::string name) {
  // All four tensor entry points are checked up front, so a missing one fails before any cast.
  // Only the cast function is kept here.
  VANTRO_TRY_ASSIGN(auto cast, require<capi::fn::CastTypeInfoToTensorInfo>(api));
  VANTRO_TRY(require<capi::fn::GetTensorElementType>(api));
  VANTRO_TRY(require<capi::fn::GetDimensionsCount>(api));
  VANTRO_TRY(require<capi::fn::GetDimensions>(api));
  if (!type_info) return fail(OrtError::null_pointer());
  const capi::OrtTensorTypeAndShapeInfo* info = nullptr;
  VANTRO_TRY(status_to_result(cast(type_info, &info)));
  // A null tensor info after a successful cast is treated as a non-tensor port and rejected.
  if (!info) return invalid("model input/output is not a tensor");
  VANTRO_TRY_ASSIGN(auto read, read_type_and_dims(api, info));
  VANTRO_TRY_ASSIGN(auto type, element_type_from_onnx(read.first));
  // read.first carries the ONNX element type code and read.second the dimension list.
  return IoInfo{std::move(name), type, std::move(read.second)};
}

// The creation loop skips any attempt whose provider list is empty, including one emptied by
// provider removal.
bool has_providers(const SessionAttempt& a) { return !a.providers.empty(); }

}  // namespace

void set_textproto_converter(TextprotoConverter c) {
  std::lock_guard lock(g_converter_mutex);
  // An empty converter restores the default reader, so a null function is never installed.
  converter() = c ? std::move(c) : TextprotoConverter(decode_text_model);
}

// Each variant gets its own debug text: Fixed(3), Symbol("batch"), and Any for the remaining
// alternative.
std::string TensorDim::debug() const {
  if (const auto* f = std::get_if<Fixed>(&value)) return fmt::format("Fixed({})", f->size);
  if (const auto* s = std::get_if<Symbol>(&value)) return fmt::format("Symbol(\"{}\")", s->name);
  return "Any";
}

// The inner state owns the session handle, so it is released when the last shared owner drops this
// state.
SessionInner::~SessionInner() { release_session_handle(handle); }

// Names are copied out before the vectors are moved into the signature, so the name lists keep the
// same order as the info lists.
IoSignature io_signature(std::vector<IoInfo> inputs, std::vector<IoInfo> outputs) {
  IoSignature sig;
  for (const auto& i : inputs) sig.input_names.push_back(i.name);
  for (const auto& o : outputs) sig.output_names.push_back(o.name);
  sig.inputs = std::move(inputs);
  sig.outputs = std::move(outputs);
  return sig;
}

// Key and value become NUL-terminated copies. An embedded NUL is reported as an error instead of
// silently truncating.
Status session::add_config_entry(SessionOptionsHandle options, std::string_view key, std::string_view value) {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto add, require<capi::fn::AddSessionConfigEntry>(*api));
  VANTRO_TRY_ASSIGN(auto k, to_c_string(key, "session config key contains NUL"));
  VANTRO_TRY_ASSIGN(auto v, to_c_string(value, "session config value contains NUL"));
  return status_to_result(add(options, k.c_str(), v.c_str()));
}

// Builds options for one attempt. Once the options exist, every later failure goes through
// fail_with, which releases them, so the caller owns the handle only on success.
std::expected<SessionOptionsHandle, CreateOptionsError> session::create_options(const OrtEnvironment& env,
                                                                                const SessionConfig& config) {
  auto plain = [](OrtError e) { return std::unexpected(CreateOptionsError(std::move(e))); };
  auto api_r = ort_api();
  if (!api_r) return plain(std::move(api_r.error()));
  const auto& api = **api_r;
  auto create = capi::entry<capi::fn::CreateSessionOptions>(api);
  if (!create) return plain(OrtError::api_unavailable("CreateSessionOptions"));
  capi::OrtSessionOptions* options = nullptr;
  // Failures before the options exist have nothing to release, so they go through plain.
  if (auto s = status_to_result(create(&options)); !s) return plain(std::move(s.error()));
  if (!options) return plain(OrtError::null_pointer());
  auto fail_with = [&](CreateOptionsError e) {
    release_options(options);
    return std::unexpected(std::move(e));
  };
  if (auto set_level = capi::entry<capi::fn::SetSessionGraphOptimizationLevel>(api)) {
    // Levels 0 to 2 pass through unchanged, and anything higher, such as 7, becomes
    // capi::kEnableAll. A missing SetSessionGraphOptimizationLevel entry leaves the level unset
    // without error.
    const auto level = config.optimization_level <= 2 ? static_cast<std::int32_t>(config.optimization_level)
                                                      : capi::kEnableAll;
    if (auto s = status_to_result(set_level(options, level)); !s) return fail_with(std::move(s.error()));
  }
  // A non-positive intra_op_threads defers to the runtime configuration. If that also yields 0 or
  // less, no thread count is set.
  const auto intra = config.intra_op_threads > 0 ? config.intra_op_threads
                                                 : runtime_config::configured_intra_op_threads(0);
  if (intra > 0) {
    if (auto set = capi::entry<capi::fn::SetIntraOpNumThreads>(api)) {
      if (auto s = status_to_result(set(options, intra)); !s) return fail_with(std::move(s.error()));
    }
  }
  // Inter-op threads have no configuration fallback, and only a positive value is applied.
  if (config.inter_op_threads > 0) {
    if (auto set = capi::entry<capi::fn::SetInterOpNumThreads>(api)) {
      if (auto s = status_to_result(set(options, config.inter_op_threads)); !s) return fail_with(std::move(s.error()));
    }
  }
  for (const auto& [key, value] : config.config_entries) {
    if (auto s = add_config_entry(options, key, value); !s) return fail_with(std::move(s.error()));
  }
  // When an accelerator is requested and CPU fallback is not allowed, fallback is disabled
  // explicitly. If the caller already set that key, in any letter case, their entry wins and no
  // duplicate is added.
  const bool any_accelerator =
      std::any_of(config.providers.begin(), config.providers.end(), [](const auto& p) { return !p.is_cpu(); });
  const bool has_disable_entry =
      std::any_of(config.config_entries.begin(), config.config_entries.end(), [](const auto& e) {
        return strings::ascii_lower(e.first) == "session.disable_cpu_ep_fallback";
      });
  if (any_accelerator && !config.cpu_fallback_allowed && !has_disable_entry) {
    if (auto s = add_config_entry(options, "session.disable_cpu_ep_fallback", "1"); !s) {
      return fail_with(std::move(s.error()));
    }
  }
  // Providers are appended after all config entries. An append failure keeps its AppendFailure
  // form, which create_session uses to drop just that provider.
  if (auto failure = append_execution_providers(env, options, config.providers)) return fail_with(std::move(*failure));
  if (auto s = add_webgpu_entries(options, config); !s) return fail_with(std::move(s.error()));
  return options;
}

// Reads the port count, then the name and type info for each index. outputs selects between the
// output and input families of entry points.
Result<std::vector<IoInfo>> session::io_infos(const capi::OrtSession* handle, bool outputs) {
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  std::size_t count = 0;
  if (outputs) {
    VANTRO_TRY_ASSIGN(auto get_count, require<capi::fn::SessionGetOutputCount>(*api));
    VANTRO_TRY(status_to_result(get_count(handle, &count)));
  } else {
    VANTRO_TRY_ASSIGN(auto get_count, require<capi::fn::SessionGetInputCount>(*api));
    VANTRO_TRY(status_to_result(get_count(handle, &count)));
  }
  std::vector<IoInfo> infos;
  for (std::size_t i = 0; i < count; ++i) {
    // The default CPU allocator is fetched for each port and used both to allocate the name and to
    // free it.
    VANTRO_TRY_ASSIGN(auto allocator, Allocator::default_cpu());
    char* raw_name = nullptr;
    if (outputs) {
      VANTRO_TRY_ASSIGN(auto get_name, require<capi::fn::SessionGetOutputName>(*api));
      VANTRO_TRY(status_to_result(get_name(handle, i, allocator->handle(), &raw_name)));
    } else {
      VANTRO_TRY_ASSIGN(auto get_name, require<capi::fn::SessionGetInputName>(*api));
      VANTRO_TRY(status_to_result(get_name(handle, i, allocator->handle(), &raw_name)));
    }
    // The name is taken before the allocator buffer is freed. A failed free aborts the whole read.
    auto name = from_c_string(raw_name);
    VANTRO_TRY_ASSIGN(auto free_fn, require<capi::fn::AllocatorFree>(*api));
    if (raw_name) VANTRO_TRY(status_to_result(free_fn(allocator->handle(), raw_name)));
    capi::OrtTypeInfo* type_info = nullptr;
    if (outputs) {
      VANTRO_TRY_ASSIGN(auto get_type, require<capi::fn::SessionGetOutputTypeInfo>(*api));
      VANTRO_TRY(status_to_result(get_type(handle, i, &type_info)));
    } else {
      VANTRO_TRY_ASSIGN(auto get_type, require<capi::fn::SessionGetInputTypeInfo>(*api));
      VANTRO_TRY(status_to_result(get_type(handle, i, &type_info)));
    }
    auto info = read_tensor_info(*api, type_info, std::move(name));
    // Type info is released whether or not reading it succeeded, and only then is a read error
    // propagated, so a rejected port does not keep its type info.
    if (type_info) {
      if (auto release = capi::entry<capi::fn::ReleaseTypeInfo>(*api)) release(type_info);
    }
    VANTRO_TRY_ASSIGN(auto read, std::move(info));
    infos.push_back(std::move(read));
  }
  return infos;
}

Result<Session> Session::create(std::shared_ptr<const OrtEnvironment> env, const std::string& model_path,
                                const SessionConfig& config) {
  // In this path-based variant, memory is nullopt, so the file is stat'ed and, unless it is a
  // textproto, loaded by path.
  return create_session(std::move(env), model_path, std::nullopt, {}, config);
}

Result<Session> Session::create_from_memory(std::shared_ptr<const OrtEnvironment> env, const std::string& name,
                                            std::string_view model_bytes, const SessionConfig& config) {
  // This is the in-memory variant with no external initializer files. name serves only as a label
  // for logs and model_path.
  return create_session_from_memory(std::move(env), name, model_bytes, {}, config);
}

Result<Session> create_session_from_memory(std::shared_ptr<const OrtEnvironment> env, std::string label,
                                           std::string_view model_bytes, std::span<const InMemoryFile> external_files,
                                           SessionConfig config) {
  return Session::create_session(std::move(env), label, model_bytes, external_files, config);
}

// The one walk over the provider alternatives, for model files and for model bytes held in memory.
Result<Session> Session::create_session(std::shared_ptr<const OrtEnvironment> env, const std::string& model_path,
                                        std::optional<std::string_view> memory,
                                        std::span<const InMemoryFile> external_files, const SessionConfig& config) {
  using session::create_options;
  using session::io_infos;
  return base::guard(failure_to_error, [&]() -> Result<Session> {
  std::optional<std::string> converted_text;  // a text model converted to binary
  const bool in_memory = memory.has_value();
  // bytes is set either from memory or from a converted textproto. While it stays empty, ORT loads
  // the model by path.
  std::optional<std::string_view> bytes = memory;
  struct stat st{};
  // Only file-based models are checked for existence, and any stat failure is reported as file not
  // found.
  if (!bytes && ::stat(model_path.c_str(), &st) != 0) {
    return fail(OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                             fmt::format("Model file not found: {}", strings::lossy_utf8(model_path))));
  }
  // A textproto model is read, checked as UTF-8 and converted to binary here, then created from
  // bytes. in_memory stays false, so logs still say it was loaded from a file.
  if (!bytes && is_textproto_path(model_path)) {
    auto text = base::read_file_bytes(model_path);
    if (!text) return fail(OrtError::io(text.error(), text.error().message()));
    if (!utf8::is_valid(*text)) {
      return fail(OrtError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                               "stream did not contain valid UTF-8"));
    }
    // The converter is copied under the lock and called outside it, so a slow conversion never
    // blocks set_textproto_converter, and a replacement cannot change the function mid-call.
    TextprotoConverter convert;
    {
      std::lock_guard lock(g_converter_mutex);
      convert = converter();
    }
    auto converted = convert(*text);
    if (!converted) {
      return invalid(fmt::format("failed to convert textproto model {}: {}", strings::lossy_utf8(model_path),
                                 converted.error()));
    }
    // converted_text owns the binary and bytes only views it, so converted_text must outlive every
    // creation attempt below.
    converted_text = std::move(*converted);
    bytes = *converted_text;
  }
  std::string c_path;  // a label of model bytes is never handed to ONNX Runtime
  if (!in_memory) {
    VANTRO_TRY_ASSIGN(c_path, to_c_string(model_path, "model path contains NUL"));
  }
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  std::vector<std::string> external_names;
  // All names are collected before any c_str() pointer is taken, because growing external_names
  // could relocate the strings those pointers refer to.
  for (const auto& file : external_files) {
    VANTRO_TRY_ASSIGN(auto name, to_c_string(file.name, fmt::format("external initializer file name contains NUL: {}",
                                                                     strings::lossy_utf8(file.name))));
    external_names.push_back(std::move(name));
  }
  std::vector<const char*> external_name_ptrs;
  std::vector<char*> external_buffers;
  std::vector<std::size_t> external_lengths;
  for (std::size_t i = 0; i < external_files.size(); ++i) {
    external_name_ptrs.push_back(external_names[i].c_str());
    // ONNX Runtime only reads the buffers; its signature is not const.
    external_buffers.push_back(const_cast<char*>(external_files[i].bytes.data()));
    external_lengths.push_back(external_files[i].bytes.size());
  }
  // This registration runs on each attempt's fresh options. With no external files it succeeds
  // without touching the API.
  auto register_external = [&](capi::OrtSessionOptions* options) -> Status {
    if (external_files.empty()) return {};
    auto add = capi::entry<capi::fn::AddExternalInitializersFromFilesInMemory>(*api);
    if (!add) return fail(OrtError::api_unavailable("AddExternalInitializersFromFilesInMemory"));
    return status_to_result(add(options, external_name_ptrs.data(), external_buffers.data(), external_lengths.data(),
                                external_files.size()));
  };
  const auto& rc = runtime_config::runtime_config();
  // Attempts are tried in order. Each one carries a provider list, a CPU fallback flag and whether
  // it is the CPU fallback attempt.
  auto attempts = build_session_attempts(config);
  std::vector<std::pair<std::string, std::string>> failures;
  std::optional<OrtError> last_error;
  // failures keeps one message per provider name, and the first message recorded wins. The list
  // ends up on the session.
  auto record = [&](const std::string& provider, const std::string& text) {
    for (const auto& f : failures) {
      if (f.first == provider) return;
    }
    failures.emplace_back(provider, text);
  };
  // Returns the next attempt after from that still has providers, or nullopt when none remain.
  auto next_with_providers = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t j = from + 1; j < attempts.size(); ++j) {
      if (has_providers(attempts[j])) return j;
    }
    return std::nullopt;
  };
  // The create call writes handle, and it counts only when creation also returned success.
  capi::OrtSession* handle = nullptr;
  std::optional<std::size_t> succeeded;
  // success_config is copied from the winning attempt and supplies the session's providers and
  // flags.
  SessionConfig success_config;
  bool tried_any = false;
  std::size_t index = 0;
  while (index < attempts.size()) {
    auto& attempt = attempts[index];
    if (!has_providers(attempt)) {
      ++index;
      continue;
    }
    tried_any = true;
    // Each attempt gets its own config, built from the caller's config, the attempt's providers
    // and fallback flag, and the runtime configuration.
    const auto attempt_config = session_config_for_attempt(config, attempt.providers, attempt.cpu_fallback_allowed, rc);
    std::optional<CreateOptionsError> failure;
    auto options = create_options(*env, attempt_config);
    if (!options) {
      failure = std::move(options.error());
    } else {
      auto create_session_now = [&]() -> Status {
        if (!bytes) {
          auto create = capi::entry<capi::fn::CreateSession>(*api);
          if (!create) return fail(OrtError::api_unavailable("CreateSession"));
          return status_to_result(create(env->handle(), c_path.c_str(), *options, &handle));
        }
        auto create = capi::entry<capi::fn::CreateSessionFromArray>(*api);
        if (!create) return fail(OrtError::api_unavailable("CreateSessionFromArray"));
        return status_to_result(create(env->handle(), bytes->data(), bytes->size(), *options, &handle));
      };
      // External initializers must be on the options before the session is created from them. The
      // options are released right after, whether creation succeeded or not.
      Status created = register_external(*options);
      if (created) created = create_session_now();
      release_options(*options);
      if (created && handle) {
        succeeded = index;
        success_config = attempt_config;
        break;
      }
      if (!created) {
        failure = std::move(created.error());
      } else {
        // Success without a handle: reported below as a null pointer.
        succeeded = index;
        success_config = attempt_config;
        break;
      }
    }
    // An unrecognized or invalid provider in the attempt makes any failure final, with no retry.
    const bool stop_now = std::any_of(attempt.providers.begin(), attempt.providers.end(),
                                      [](const auto& p) { return p.is_unrecognized_or_invalid(); });
    // After an append failure, the failing provider is removed from this and every later attempt,
    // and the same index is retried. For example, chain [A, B] where B fails becomes [A] and is
    // tried again.
    if (auto* append = std::get_if<AppendFailure>(&*failure)) {
      if (stop_now) return fail(std::move(append->error));
      const auto chain = provider_chain_text(attempt.providers);
      const auto text = append->error.display();
      diag::warn(kTarget, fmt::format("ORT session creation failed while appending execution provider {} (position {}) "
                                      "in requested chain {}; removing only that provider and retrying the remaining "
                                      "explicitly requested alternatives: {}",
                                      append->provider, append->position + 1, chain, text));
      record(append->provider, text);
      const auto removed = append->provider;
      for (std::size_t j = index; j < attempts.size(); ++j) {
        std::erase_if(attempts[j].providers, [&](const auto& p) { return p.requested == removed; });
      }
      last_error = std::move(append->error);
      if (!has_providers(attempt)) ++index;
      continue;
    }
    // Any other failure abandons the whole attempt and jumps to the next attempt with providers.
    // If no such attempt exists, this error is returned.
    auto error = std::get<OrtError>(std::move(*failure));
    if (stop_now) return fail(std::move(error));
    const auto next = next_with_providers(index);
    if (!next) return fail(std::move(error));
    const auto text = error.display();
    diag::warn(kTarget, fmt::format("ORT session creation failed for requested execution provider chain {}; trying the "
                                    "next explicitly requested provider alternative: {}",
                                    provider_chain_text(attempt.providers), text));
    // The first provider's failure is recorded only when the next attempt starts with a different
    // provider. For example, [A, CPU] followed by [A] does not record A, since A is tried again.
    if (attempts[*next].providers.front().requested != attempt.providers.front().requested) {
      record(attempt.providers.front().requested, text);
    }
    last_error = std::move(error);
    index = *next;
  }
  // The loop ends without success only when append removals ran past the last attempt or no
  // attempt had providers. The last stored error is preferred over the generic message.
  if (!succeeded) {
    if (last_error) return fail(std::move(*last_error));
    (void)tried_any;
    return invalid("no execution provider was available to try");
  }
  // The path or label is converted lossily to UTF-8 for this log line.
  const auto shown = strings::lossy_utf8(model_path);
  diag::info(kTarget, in_memory ? fmt::format("Loading in-memory model: {}", shown)
                                : fmt::format("Loading model: {}", shown));
  // This catches a creation that reported success without a handle, as flagged in the loop.
  if (!handle) return fail(OrtError::null_pointer());
  auto inner = std::make_shared<SessionInner>();
  inner->handle = handle;  // released by the body from here on
  // Ports are read from the live handle. If reading fails, inner is dropped, and its destructor
  // releases the handle.
  VANTRO_TRY_ASSIGN(inner->inputs, io_infos(handle, false));
  VANTRO_TRY_ASSIGN(inner->outputs, io_infos(handle, true));
  for (const auto& i : inner->inputs) inner->input_names.push_back(i.name);
  for (const auto& o : inner->outputs) inner->output_names.push_back(o.name);
  inner->environment = std::move(env);
  inner->model_path = strings::lossy_utf8(model_path);
  inner->providers = success_config.providers;
  inner->provider_failures = std::move(failures);
  inner->graph_capture = success_config.graph_capture;
  // Records whether the attempt that won was the CPU fallback attempt.
  inner->on_cpu_fallback = attempts[*succeeded].is_cpu_fallback;
  // Fallback counts as permitted only when the winning config allows it and includes a non-CPU
  // provider. fallback_mode encodes this as 2, otherwise 0.
  inner->cpu_fallback_permitted =
      success_config.cpu_fallback_allowed &&
      std::any_of(success_config.providers.begin(), success_config.providers.end(), [](const auto& p) { return !p.is_cpu(); });
  inner->fallback_mode = inner->cpu_fallback_permitted ? 2 : 0;
  // Concurrent runs require every provider to declare concurrent_run and graph capture to be off.
  // An empty provider list disallows them.
  inner->concurrent_runs_allowed =
      !success_config.graph_capture && !success_config.providers.empty() &&
      std::all_of(success_config.providers.begin(), success_config.providers.end(),
                  [](const auto& p) { return p.descriptor.has("concurrent_run"); });
  // The owner gate is built with that flag. The run paths enter it only when concurrent runs are
  // disallowed.
  inner->owner = std::make_unique<OwnerThread>("Session", inner->concurrent_runs_allowed);
  return Session(std::move(inner));
  });
}

// Inputs are passed as parallel name and value arrays in the caller's order. Every session output
// is requested, in output_names order.
Result<std::vector<OrtTensor>> session::run(const SessionInner& session,
                                            std::span<const std::pair<std::string, const OrtTensor*>> inputs) {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<OrtTensor>> {
  // guard stays empty when concurrent runs are allowed. Otherwise it holds the owner gate until
  // the lambda returns.
  ThreadAccess guard;
  if (!session.concurrent_runs_allowed) {
    VANTRO_TRY_ASSIGN(guard, session.owner->enter("run"));
  }
  std::vector<std::string> input_names;
  input_names.reserve(inputs.size());
  // All names are built before pointers are taken, for the same relocation reason as the external
  // file names.
  for (const auto& [name, tensor] : inputs) {
    VANTRO_TRY_ASSIGN(auto c, to_c_string(name, fmt::format("input name contains NUL: {}", name)));
    input_names.push_back(std::move(c));
  }
  std::vector<const char*> input_ptrs;
  std::vector<const capi::OrtValue*> input_values;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    input_ptrs.push_back(input_names[i].c_str());
    // Each input's tensor pointer must refer to a live tensor, since it is dereferenced without a
    // check.
    input_values.push_back(inputs[i].second->value());
  }
  std::vector<std::string> output_names;
  for (const auto& name : session.output_names) {
    VANTRO_TRY_ASSIGN(auto c, to_c_string(name, fmt::format("output name contains NUL: {}", name)));
    output_names.push_back(std::move(c));
  }
  std::vector<const char*> output_ptrs;
  for (const auto& n : output_names) output_ptrs.push_back(n.c_str());
  // ORT fills these slots. They start null, so the cleanup below can tell filled slots from empty
  // ones.
  std::vector<capi::OrtValue*> slots(output_names.size(), nullptr);
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto run_fn, require<capi::fn::Run>(*api));
  VANTRO_TRY(status_to_result(run_fn(session.handle, nullptr, input_ptrs.data(), input_values.data(), inputs.size(),
                                  output_ptrs.data(), output_ptrs.size(), slots.data())));
  std::vector<OrtTensor> outputs;
  outputs.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Slots are wrapped in order. A failed wrap ends the call with its error after the cleanup
    // below, discarding tensors already built.
    auto tensor = OrtTensor::from_value(slots[i]);
    if (!tensor) {
      // Values not wrapped yet are still ours to release.
      for (std::size_t j = i; j < slots.size(); ++j) {
        if (slots[j]) {
          if (auto release = capi::entry<capi::fn::ReleaseValue>(*api)) release(slots[j]);
        }
      }
      return fail(std::move(tensor.error()));
    }
    outputs.push_back(std::move(*tensor));
  }
  return outputs;
  });
}

// The session gate, when concurrent runs are not allowed, is taken before the binding's own gate.
// Both are held for the duration of the run.
Status session::run_with_binding(const SessionInner& session, IoBinding& binding) {
  ThreadAccess session_guard;
  if (!session.concurrent_runs_allowed) {
    VANTRO_TRY_ASSIGN(session_guard, session.owner->enter("run_with_binding"));
  }
  VANTRO_TRY_ASSIGN(auto binding_guard, binding.owner().enter("run_with_binding"));
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  VANTRO_TRY_ASSIGN(auto run_fn, require<capi::fn::RunWithBinding>(*api));
  auto result = status_to_result(run_fn(session.handle, nullptr, binding.handle()));
  // The binding gate is released explicitly here, ahead of the session gate.
  binding_guard = ThreadAccess();
  return result;
}

// Uses the same gating as run_with_binding, but reports setup problems as SetupFailure and a
// failed run as RunFailure. Otherwise it returns the default-constructed result.
GraphRunResult session::run_with_binding_graph(const SessionInner& session, IoBinding& binding, std::int32_t graph_id) {
  using K = GraphRunResult::Kind;
  auto setup = [](OrtError e) { return GraphRunResult{K::SetupFailure, std::move(e)}; };
  ThreadAccess session_guard;
  if (!session.concurrent_runs_allowed) {
    auto g = session.owner->enter("run_with_binding_graph");
    if (!g) return setup(std::move(g.error()));
    session_guard = std::move(*g);
  }
  auto binding_guard = binding.owner().enter("run_with_binding_graph");
  if (!binding_guard) return setup(std::move(binding_guard.error()));
  auto api_r = ort_api();
  if (!api_r) return setup(std::move(api_r.error()));
  const auto& api = **api_r;
  auto run_fn = require<capi::fn::RunWithBinding>(api);
  if (!run_fn) return setup(std::move(run_fn.error()));
  auto create = require<capi::fn::CreateRunOptions>(api);
  if (!create) return setup(std::move(create.error()));
  auto add = require<capi::fn::AddRunConfigEntry>(api);
  if (!add) return setup(std::move(add.error()));
  auto release = require<capi::fn::ReleaseRunOptions>(api);
  if (!release) return setup(std::move(release.error()));
  capi::OrtRunOptions* run_options = nullptr;
  if (auto s = status_to_result((*create)(&run_options)); !s) return setup(std::move(s.error()));
  if (!run_options) return setup(OrtError::null_pointer());
  GraphRunResult result;
  // The graph id goes in as the run config entry gpu_graph_id in decimal text, so 3 becomes "3".
  const auto id_text = std::to_string(graph_id);
  if (auto s = status_to_result((*add)(run_options, "gpu_graph_id", id_text.c_str())); !s) {
    result = setup(std::move(s.error()));
  } else if (auto r = status_to_result((*run_fn)(session.handle, run_options, binding.handle())); !r) {
    result = GraphRunResult{K::RunFailure, std::move(r.error())};
  }
  (*release)(run_options);
  return result;
}

Status session::run_with_graph_id(const SessionInner& session, IoBinding& binding, std::int32_t graph_id) {
  // Any kind other than Success is turned into its stored error.
  auto r = run_with_binding_graph(session, binding, graph_id);
  if (r.kind == GraphRunResult::Kind::Success) return {};
  return fail(std::move(*r.error));
}

bool session::uses_fixed_capacity_present_binding(const SessionInner& session) {
  // A runtime config switch forces fixed-capacity binding for every session. Otherwise all
  // providers must declare it, and an empty provider list never qualifies.
  if (runtime_config::runtime_config().shared_kv_present_binding) return true;
  if (session.providers.empty()) return false;
  return std::all_of(session.providers.begin(), session.providers.end(),
                     [](const auto& p) { return p.descriptor.has("fixed_capacity_present_binding"); });
}

std::pair<bool, std::uint32_t> session::nvidia_device_id(const SessionInner& session) {
  // The first NVIDIA GPU provider that has a device id wins. A GPU provider without an id is
  // skipped.
  for (const auto& p : session.providers) {
    if (is_nvidia_vendor(p.descriptor.vendor) && p.descriptor.hardware_class == HardwareClass::Gpu &&
        p.descriptor.device_id) {
      return {true, *p.descriptor.device_id};
    }
  }
  return {false, 0};
}

Status session::synchronize_cuda(const SessionInner& session) {
  // Any NVIDIA GPU provider makes synchronization fail here. Sessions without one succeed with
  // nothing to do.
  for (const auto& p : session.providers) {
    if (is_nvidia_vendor(p.descriptor.vendor) && p.descriptor.hardware_class == HardwareClass::Gpu) {
      return invalid("CUDA session synchronization requested from a build without CUDA support");
    }
  }
  return {};
}

std::shared_ptr<Allocator> session::device_kv_allocator(const SessionInner& session) {
  // Both a provider declaring device_kv and the device_kv runtime switch are required. Any later
  // failure returns null with a warning, so callers use CPU KV buffers.
  const bool any = std::any_of(session.providers.begin(), session.providers.end(),
                               [](const auto& p) { return p.descriptor.has("device_kv"); });
  if (!any || !runtime_config::runtime_config().device_kv) return nullptr;
  auto info = MemoryInfo::webgpu_buffer();
  if (!info) {
    diag::warn(kTarget, fmt::format("WebGPU device memory info unavailable ({}); using CPU KV buffers",
                                    info.error().display()));
    return nullptr;
  }
  // The allocator receives a Session that shares this inner state, which requires the state to be
  // owned by a shared_ptr.
  auto allocator = Allocator::session_device(Session(session.shared_from_this()), std::move(*info));
  if (!allocator) {
    diag::warn(kTarget, fmt::format("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
                                    allocator.error().display()));
    return nullptr;
  }
  diag::warn(kTarget,
             "VANTRO_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 "
             "WebGPU may segfault during multi-step decode)");
  return std::move(*allocator);
}

// The public Session methods below forward to the session:: functions on the shared inner state.
Result<std::vector<OrtTensor>> Session::run(std::span<const std::pair<std::string, const OrtTensor*>> inputs) const {
  return session::run(*inner_, inputs);
}

Status Session::run_with_binding(IoBinding& binding) const { return session::run_with_binding(*inner_, binding); }
Status Session::run_with_graph_id(IoBinding& binding, std::int32_t graph_id) const {
  return session::run_with_graph_id(*inner_, binding, graph_id);
}
bool Session::graph_capture_enabled() const { return inner_->graph_capture; }
std::optional<std::uint32_t> Session::nvidia_device_id() const {
  const auto [found, id] = session::nvidia_device_id(*inner_);
  return found ? std::optional<std::uint32_t>(id) : std::nullopt;
}
Status Session::synchronize_cuda() const { return session::synchronize_cuda(*inner_); }
bool Session::uses_fixed_capacity_present_binding() const { return session::uses_fixed_capacity_present_binding(*inner_); }
GraphRunResult Session::run_with_binding_graph(IoBinding& binding, std::int32_t graph_id) const {
  return session::run_with_binding_graph(*inner_, binding, graph_id);
}
const std::vector<ProviderSpec>& Session::providers() const { return inner_->providers; }
std::shared_ptr<Allocator> Session::device_kv_allocator() const { return session::device_kv_allocator(*inner_); }

const std::vector<IoInfo>& Session::inputs() const { return inner_->inputs; }
const std::vector<IoInfo>& Session::outputs() const { return inner_->outputs; }
const std::vector<std::string>& Session::input_names() const { return inner_->input_names; }
const std::vector<std::string>& Session::output_names() const { return inner_->output_names; }
capi::OrtSession* Session::handle() const { return inner_->handle; }

// Only rank 1 or 2 counts as a token input, so rank 0 or rank 3 ports are rejected.
bool is_token_input_rank(const IoInfo& info) { return info.dims.size() == 1 || info.dims.size() == 2; }

}  // namespace vantro::ort
