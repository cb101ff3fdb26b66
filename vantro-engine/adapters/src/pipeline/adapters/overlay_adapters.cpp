// The telemetry and parameter-overlay adapters.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "vantro/base/try.hpp"
#include "vantro/pipeline/request_adapters.hpp"

namespace vantro::pipeline {
namespace {

std::unexpected<AdapterError> fail(std::string message) { return std::unexpected(AdapterError{std::move(message)}); }

// Timestamps are steady-clock nanoseconds since the first call to this function in the process.
// The first call reads near 0, and values compare only within one process.
std::expected<std::int64_t, AdapterError> telemetry_now() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
  if (ns > std::numeric_limits<std::int64_t>::max()) return fail("workflow telemetry timestamp exceeds int64");
  return static_cast<std::int64_t>(ns);
}

template <class T>
HostTensor scalar(HostTensor::Dtype dtype, T value) {
  HostTensor t;
  t.dtype = dtype;
  t.bytes.resize(sizeof(T));
  std::memcpy(t.bytes.data(), &value, sizeof(T));
  return t;
}

// Publishes a value on an output port, with the port's contract check.
std::expected<void, AdapterError> bind_output(AdapterContext& ctx, const std::string& component, const std::string& port,
                                              HostTensor value, const PortBindings& outputs) {
  // The binding must exist, the port must be declared, and its contract check must pass before the
  // value is moved into the context.
  auto bound = outputs.find(port);
  if (bound == outputs.end()) return fail(fmt::format("workflow adapter '{}' requires output binding for port '{}'", component, port));
  if (!ctx.declares_output_port(port)) return fail(fmt::format("workflow adapter '{}' has no declared output port '{}'", component, port));
  VANTRO_TRY(ctx.check_output(port, bound->second, value));
  ctx.insert(bound->second, std::move(value));
  return {};
}

}  // namespace

// Returns the port name bound to key in the contract's bindings map. A missing key fails, naming
// the contract id.
std::expected<std::string, AdapterError> contract_binding(const metadata::ComponentContract& contract, const std::string& key) {
  auto it = contract.bindings.find(key);
  if (it == contract.bindings.end()) return fail(fmt::format("workflow contract '{}' has no '{}' binding", contract.id, key));
  return it->second;
}

std::expected<std::string, AdapterError> contract_string_parameter(const metadata::ComponentContract& contract,
                                                                   const std::string& key) {
  auto it = contract.parameters.find(key);
  // A parameter held as a non-string alternative fails the same way as a missing one.
  if (it == contract.parameters.end() || !std::holds_alternative<std::string>(it->second)) {
    return fail(fmt::format("workflow contract '{}' requires string parameter '{}'", contract.id, key));
  }
  return std::get<std::string>(it->second);
}

std::expected<void, AdapterError> run_telemetry_adapter(AdapterContext& ctx, const std::string& component,
                                                        const PortBindings& inputs, const PortBindings& outputs) {
  const auto* contract = ctx.contract();
  if (contract == nullptr || contract->id != "vantro.telemetry") return fail("telemetry adapter is missing its versioned contract");
  VANTRO_TRY_ASSIGN(const std::string action, contract_string_parameter(*contract, "action"));
  // start publishes the current timestamp on the timestamp port. elapsed reads that same binding
  // as an input and publishes duration_ms, and any other action fails.
  if (action == "start") {
    VANTRO_TRY_ASSIGN(const std::string port, contract_binding(*contract, "timestamp"));
    VANTRO_TRY_ASSIGN(const std::int64_t now, telemetry_now());
    return bind_output(ctx, component, port, scalar(HostTensor::Dtype::Int64, now), outputs);
  }
  if (action == "elapsed") {
    VANTRO_TRY_ASSIGN(const std::string port, contract_binding(*contract, "timestamp"));
    auto bound = inputs.find(port);
    if (bound == inputs.end()) return fail(fmt::format("workflow adapter '{}' requires input port '{}'", component, port));
    const HostTensor* value = ctx.value(bound->second);
    if (value == nullptr) return fail(fmt::format("workflow adapter input value '{}' is unavailable", bound->second));
    if (value->dtype != HostTensor::Dtype::Int64 || value->device_resident) {
      return fail(fmt::format("workflow value '{}' is not a host int64 tensor", bound->second));
    }
    // Exactly one int64 of payload is required; the shape itself is not inspected.
    if (value->bytes.size() != sizeof(std::int64_t)) return fail("workflow telemetry timestamp must contain one value");
    std::int64_t start = 0;
    std::memcpy(&start, value->bytes.data(), sizeof start);
    VANTRO_TRY_ASSIGN(const std::int64_t now, telemetry_now());
    VANTRO_TRY_ASSIGN(const std::string out_port, contract_binding(*contract, "duration_ms"));
    // Negative differences clamp to 0, and nanoseconds are divided by 1,000,000 to get
    // milliseconds. Example: start 2,000,000 and now 5,500,000 give 3.5 ms.
    const float duration = static_cast<float>(std::max<std::int64_t>(now - start, 0)) / 1000000.0f;
    return bind_output(ctx, component, out_port, scalar(HostTensor::Dtype::Float32, duration), outputs);
  }
  return fail(fmt::format("workflow telemetry adapter has unknown action '{}'", action));
}

std::expected<void, AdapterError> run_parameter_overlay_adapter(AdapterContext& ctx, const std::string& component,
                                                                const PortBindings& inputs, const PortBindings& outputs) {
  const auto* contract = ctx.contract();
  if (contract == nullptr || contract->id != "vantro.parameter-overlay") {
    return fail("parameter overlay adapter is missing its versioned contract");
  }
  VANTRO_TRY_ASSIGN(const std::string in_port, contract_binding(*contract, "input"));
  VANTRO_TRY_ASSIGN(const std::string out_port, contract_binding(*contract, "output"));
  VANTRO_TRY_ASSIGN(const std::string target_component, contract_string_parameter(*contract, "component"));
  VANTRO_TRY_ASSIGN(const std::string parameter, contract_string_parameter(*contract, "parameter"));
  // Both bindings are resolved before the value is read, so a missing output binding fails even
  // when the input is present.
  auto in = inputs.find(in_port);
  if (in == inputs.end()) return fail(fmt::format("parameter overlay '{}' has no input binding '{}'", component, in_port));
  auto out = outputs.find(out_port);
  if (out == outputs.end()) return fail(fmt::format("parameter overlay '{}' has no output binding '{}'", component, out_port));
  const HostTensor* value = ctx.value(in->second);
  if (value == nullptr) return fail(fmt::format("parameter overlay input '{}' is unavailable", in->second));
  if (value->shape.size() != 2) {
    return fail(fmt::format("parameter overlay input '{}' must have rank 2 [batch, features], got [{}]", in->second,
                            fmt::join(value->shape, ", ")));
  }
  if (value->shape[0] < 0) return fail("adapter batch is negative");
  if (value->shape[1] < 0) return fail("adapter feature dimension is negative");
  const auto batch = static_cast<std::uint64_t>(value->shape[0]);
  const auto features = static_cast<std::uint64_t>(value->shape[1]);
  // The byte length must equal batch * features floats. Example: shape [2, 8] needs exactly 64
  // bytes.
  if (value->dtype != HostTensor::Dtype::Float32 || value->device_resident ||
      value->bytes.size() != batch * features * sizeof(float)) {
    return fail("portable parameter overlay requires host float32 input");
  }
  // The input is copied into a contiguous float vector for apply_adapter_overlay.
  std::vector<float> x(batch * features);
  if (!x.empty()) std::memcpy(x.data(), value->bytes.data(), value->bytes.size());
  const AdapterSelection* selection = ctx.request_adapter_context();
  const AdapterCache* cache = ctx.adapter_cache();
  // Both the per-request adapter selection and the adapter cache must be present in the context.
  if (selection == nullptr || cache == nullptr) return fail("parameter overlay executed without a request adapter context");
  // The selection must hold exactly one entry per input row.
  if (selection->size() != batch) {
    return fail(fmt::format("adapter context holds {} rows but the overlay input has batch {}", selection->size(), batch));
  }
  // result.second is the output feature count, which may differ from the input's, so the output
  // shape becomes [batch, result.second].
  VANTRO_TRY_ASSIGN(auto result, apply_adapter_overlay(*cache, *selection, target_component, parameter, x, batch, features));
  HostTensor y;
  y.dtype = HostTensor::Dtype::Float32;
  y.shape = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(result.second)};
  y.bytes.resize(result.first.size() * sizeof(float));
  if (!result.first.empty()) std::memcpy(y.bytes.data(), result.first.data(), y.bytes.size());
  // The result goes directly into the context under the output binding's workflow value name.
  ctx.insert(out->second, std::move(y));
  return {};
}

}  // namespace vantro::pipeline
