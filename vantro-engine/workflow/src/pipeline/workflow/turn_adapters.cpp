/*
 * Prepares the request adapters for one workflow turn. prepare_turn_adapters takes the row count
 * from an int64 counts input and builds a per-row active mask. It copies each selection input the
 * adapter service asks for into a host tensor through a memoizing lookup. It then loads the
 * selection through the pipeline's adapter cache and stores the result in the prepared-adapter
 * slot. adapter_host_tensor gives the host form adapters read, and host_dtype limits which element
 * types may cross.
 */
#include "pipeline/workflow/turn_adapters.hpp"

#include <fmt/format.h>

#include <map>
#include <string>

#include "engine/errors/component_errors.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/pipeline/request_adapters.hpp"

namespace vantro::engine::workflow {
namespace {

// Only the eight listed element types have a host tensor form; any other type yields nullopt,
// which adapter_host_tensor reports as an error naming the type.
std::optional<pipeline::HostTensor::Dtype> host_dtype(ort::TensorElementType type) {
  using T = ort::TensorElementType;
  using D = pipeline::HostTensor::Dtype;
  switch (type) {
    case T::Float32: return D::Float32;
    case T::Float16: return D::Float16;
    case T::BFloat16: return D::BFloat16;
    case T::Int64: return D::Int64;
    case T::Int32: return D::Int32;
    case T::Int8: return D::Int8;
    case T::Uint8: return D::Uint8;
    case T::Bool: return D::Bool;
    default: return std::nullopt;
  }
}

// Only the adapter error's message is carried over, rewrapped as a workflow error.
EngineError adapter_failure(pipeline::AdapterError error) { return workflow_error(std::move(error.message)); }

}  // namespace

// Shape and dtype are filled in before the device check, so a device-resident result still
// describes the tensor even though it carries no bytes.
std::expected<pipeline::HostTensor, EngineError> adapter_host_tensor(const WorkflowValue& value) {
  pipeline::HostTensor out;
  out.shape = value.shape();
  const auto dtype = host_dtype(value.element_type());
  if (!dtype) {
    return std::unexpected(workflow_error(
        fmt::format("adapter inputs cannot carry {} values", ort::element_type_name(value.element_type()))));
  }
  out.dtype = *dtype;
  VANTRO_TRY_ASSIGN(const bool on_host, value.memory_device());
  if (!on_host) {
    out.device_resident = true;
    return out;
  }
  VANTRO_TRY_ASSIGN(out.bytes, value.to_raw_bytes());
  return out;
}

std::expected<void, EngineError> prepare_turn_adapters(WorkflowPipeline& pipeline, const ValueEnv& env) {
  // A workflow without an adapter service succeeds at once and leaves the prepared-adapter slot
  // untouched.
  if (!pipeline.adapter_service) return {};
  const auto& service = *pipeline.adapter_service;
  if (!service.portable_fallback) {
    return std::unexpected(workflow_error(fmt::format(
        "adapter capability '{}' is unavailable in the portable workflow runtime and portable_fallback is disabled",
        service.application_capability)));
  }
  const auto& counts_name = service.selection.adapter_counts;
  const auto* counts = env.get(counts_name);
  if (!counts) {
    return std::unexpected(workflow_error(fmt::format("adapter service counts input '{}' is unavailable", counts_name)));
  }
  auto count_values = counts->to_vec_i64();
  if (!count_values) {
    return std::unexpected(EngineError(std::move(count_values.error()))
                               .with_context(fmt::format("adapter service counts input '{}' must be host int64", counts_name)));
  }
  // The counts vector's length fixes the row count: counts [2, 0, 1] give 3 rows, and with no
  // active predicate the mask becomes [1, 1, 1].
  const std::size_t rows = count_values->size();
  std::vector<std::uint8_t> active;
  if (service.selection.active) {
    VANTRO_TRY_ASSIGN(active, eval_workflow_predicate(env, *service.selection.active));
  } else {
    active.assign(rows, 1);
  }
  // The adapter services read host copies of the selection inputs; failures to copy are reported
  // after the lookup, in the order the services ask.
  std::map<std::string, pipeline::HostTensor, std::less<>> copies;
  std::optional<EngineError> copy_failure;
  // Memoizes host copies by name, so an input asked for twice is copied once; std::map keeps
  // element addresses stable, so pointers handed out earlier stay valid as later copies are added.
  // A failed copy returns null to the service and only the first failure is kept.
  const pipeline::ValueLookup lookup = [&](const std::string& name) -> const pipeline::HostTensor* {
    if (auto it = copies.find(name); it != copies.end()) return &it->second;
    const auto* value = env.get(name);
    if (!value) return nullptr;
    auto copy = adapter_host_tensor(*value);
    if (!copy) {
      if (!copy_failure) copy_failure.emplace(std::move(copy.error()));
      return nullptr;
    }
    return &copies.emplace(name, std::move(*copy)).first->second;
  };
  auto selection = pipeline::read_adapter_selection_inputs(service, lookup, rows);
  // A copy failure is reported ahead of the selection error, since the null it caused may be what
  // made the selection fail.
  if (copy_failure) return std::unexpected(std::move(*copy_failure));
  if (!selection) return std::unexpected(adapter_failure(std::move(selection.error())));
  // The adapter cache stays write-locked for the whole preparation step.
  VANTRO_TRY_ASSIGN(auto cache, pipeline.state.adapter_cache.write());
  VANTRO_TRY_ASSIGN_CONTEXT(auto prepared,
                            pipeline::prepare_request_adapters(*cache, pipeline.package_root, service, *selection, active),
                            adapter_failure);
  // The slot is written only after preparation succeeded, so any earlier failure leaves the
  // previous contents in place.
  VANTRO_TRY_ASSIGN(auto slot, pipeline.state.prepared_adapters.write());
  *slot = std::move(prepared);
  return {};
}

}  // namespace vantro::engine::workflow
