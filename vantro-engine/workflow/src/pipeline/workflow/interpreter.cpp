/*
 * Interprets workflow nodes by walking them. execute_workflow_step dispatches each node: sequences
 * run in order; invokes go to the host, an ONNX session, an adapter or a binding, with port
 * contracts checked; emits are validated, published and stored. Branches run the chosen arm on a
 * snapshot env and copy its emitted and declared outputs back, and loops run their setup and then
 * iterate while carrying state cells. Transfers copy to the CPU, and islands run fused or fall
 * back to their unfused steps. Every step shares one PassTables: the env, symbols, counters,
 * carries, append buffers, journal, host and the pass record of counts and timings. Pending append
 * buffers must be flushed before the env is snapshotted or collected.
 */
#include "pipeline/workflow/interpreter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/islands/island_execution.hpp"
#include "pipeline/turns/component_overrides.hpp"
#include "pipeline/turns/emit_publication.hpp"
#include "pipeline/turns/request_values.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "pipeline/workflow/adapter_invoke.hpp"
#include "pipeline/workflow/analyses.hpp"
#include "pipeline/workflow/component_batch.hpp"
#include "pipeline/workflow/emit_rows.hpp"
#include "pipeline/workflow/publication_delivery.hpp"
#include "pipeline/workflow/state_groups.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::engine::workflow {
namespace {

using metadata::WorkflowNode;
using ort::TensorElementType;
using Clock = std::chrono::steady_clock;

Nanos nanos_between(Clock::time_point a, Clock::time_point b) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  // Negative differences are clamped to 0, so the timings added up in the record never go below
  // zero.
  return d < 0 ? Nanos{0} : static_cast<Nanos>(d);
}

template <class Map, class V>
void add_to(Map& map, std::string_view key, V amount) {
  auto it = map.find(key);
  // Adds the amount to the key's entry, creating it first with a value-initialised amount.
  if (it == map.end()) it = map.emplace(std::string(key), V{}).first;
  it->second += amount;
}

void discard_bound_outputs(const InvokeSite& site, ValueEnv& env) {
  // Erases every value the site binds as output, so a failed invocation leaves no partial outputs
  // behind in the env.
  for (const auto& [port, value] : site.outputs) env.erase(value);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Takes a value out as a shared alias where it can be, else copies it.
std::expected<WorkflowValue, EngineError> take_value_alias(ValueEnv& env, std::string_view name) {
  auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow value '{}' is unavailable", name)));
  // try_share yields nothing for a value that cannot be shared as it stands; an engaged result
  // carries either the new owner or an error.
  if (auto shared = ort::OrtTensor::try_share(*value)) {
    if (!*shared) return std::unexpected(EngineError(std::move(shared->error())));
    return std::move(**shared);
  }
  // A few bytes the value owns on the host are cheaper to copy than to turn into a shared owner
  // and two views of it.
  constexpr std::uint64_t kCopiedBytes = 64;
  const auto& storage = value->storage();
  const bool host_owned = std::holds_alternative<ort::OrtTensor::HostI64>(storage) ||
                          std::holds_alternative<ort::OrtTensor::RawBytes>(storage) ||
                          std::holds_alternative<ort::OrtTensor::HostF32>(storage) ||
                          std::holds_alternative<ort::OrtTensor::HostU16>(storage);
  // For example, 8 int64 values (64 bytes) are cloned, while 9 would take the alias path.
  if (host_owned && value->element_count() * ort::element_size(value->element_type()) <= kCopiedBytes) {
    return clone_value(*value);
  }
  // The alias goes back into the same slot, so the name keeps its map entry.
  auto shape = value->shape();
  // into_alias consumes the stored value, so on failure the slot is erased rather than left
  // holding a moved-from value.
  auto alias = ort::OrtTensor::into_alias(std::move(*value), std::move(shape));
  if (!alias) {
    env.erase(name);
    return std::unexpected(workflow_error(fmt::format("workflow value '{}' cannot retain its alias", name)));
  }
  auto second = ort::OrtTensor::try_share(*alias);
  if (!second || !*second) {
    env.erase(name);
    return std::unexpected(workflow_error("new workflow value alias must retain its shared owner"));
  }
  // The alias goes back into the env and its second owner goes to the caller, so both refer to the
  // same storage.
  env.insert(name, std::move(*alias));
  return std::move(**second);
}

std::expected<void, EngineError> run_sequence(WorkflowPipeline& pipeline, const std::vector<WorkflowNode>& nodes,
                                              PassTables& tables) {
  // Stops at the first failing node; the effects of earlier nodes stay in the tables.
  for (const auto& node : nodes) VANTRO_TRY(execute_workflow_step(pipeline, node, tables));
  return {};
}


// ---- Invoke --------------------------------------------------------------------------------------

template <class Bindings>
std::expected<void, EngineError> bind_outputs(std::string_view component_name, const InvokeSite& site,
                                              const Bindings& outputs, const metadata::WorkflowComponent& component,
                                              PassTables& tables, LocalSymbols& symbols, bool tolerate_missing) {
  // Check every produced output against its port contract; a failure leaves none of them.
  for (const auto& [port, value_name] : outputs) {
    // Each bound output is read back from the env, where the executor left it.
    const auto* value = tables.env->get(value_name);
    if (!value) {
      // Hosted paths pass tolerate_missing, so a port the host did not fill is skipped instead of
      // failing.
      if (tolerate_missing) continue;
      discard_bound_outputs(site, *tables.env);
      return std::unexpected(workflow_error(fmt::format("workflow component '{}' did not produce bound output port '{}' as value '{}'",
                                                        component_name, port, value_name)));
    }
    auto contract = component.ports.outputs.find(port);
    // Ports without a declared output contract are not checked.
    if (contract == component.ports.outputs.end()) continue;
    // The symbols learned from the inputs constrain the outputs, so a size seen on an input must
    // match on an output.
    if (auto checked = check_value_contract(value_name, *value, contract->second, symbols, *tables.exempt); !checked) {
      discard_bound_outputs(site, *tables.env);
      return checked;
    }
  }
  return {};
}

std::expected<void, EngineError> take_and_bind_outputs(const InvokeSite& site, const metadata::WorkflowComponent& component,
                                                       PassTables& tables, LocalSymbols& symbols, bool tolerate_missing) {
  return bind_outputs(std::string_view(site.step_key).substr(10), site, site.outputs, component, tables, symbols,
                      tolerate_missing);
}

// Checks the bound inputs against their port contracts, learning the invocation's own symbols.
std::expected<void, EngineError> check_inputs(std::string_view component_name, const PortBindings& inputs,
                                              const metadata::WorkflowComponent& component, PassTables& tables,
                                              bool tolerate_missing, LocalSymbols& own) {
  for (const auto& [port, value_name] : inputs) {
    const auto* value = tables.env->get(value_name);
    if (!value) {
      // A tolerated missing input is skipped, which leaves its contract unchecked and its symbols
      // unlearned.
      if (tolerate_missing) continue;
      return std::unexpected(unavailable_component_input_error(component_name, port, value_name));
    }
    auto contract = component.ports.inputs.find(port);
    if (contract == component.ports.inputs.end()) continue;
    // Checking fills own with this invocation's symbol bindings, which bind_outputs later uses.
    VANTRO_TRY(check_value_contract(value_name, *value, contract->second, own, *tables.exempt));
  }
  return {};
}

std::expected<void, EngineError> run_hosted(const metadata::InvokeNode& invoke, const InvokeSite& site,
                                            const metadata::WorkflowComponent& component, PassTables& tables) {
  // A hosted run needs a host; without one it fails before any input is checked.
  if (!tables.host) return std::unexpected(workflow_error("a hosted invocation has a workflow host"));
  LocalSymbols own;
  // Inputs are checked tolerating absent values, since the host may supply them itself.
  VANTRO_TRY(check_inputs(invoke.component, invoke.inputs, component, tables, true, own));
  HostedInvocation call{site.contract, invoke.component, &invoke.inputs, &invoke.outputs, tables.env, tables.journal};
  // invoke_hosted yields an error, false when the host declines, or true; both failure kinds
  // discard any outputs already written.
  auto handled = tables.host->invoke_hosted(call);
  if (!handled) {
    discard_bound_outputs(site, *tables.env);
    return std::unexpected(std::move(handled.error()));
  }
  if (!*handled) {
    discard_bound_outputs(site, *tables.env);
    return std::unexpected(workflow_error(fmt::format(
        "workflow component '{}' declares contract '{}', which the running host lists as implemented but then declined "
        "to execute",
        invoke.component, site.contract.empty() ? std::string_view("<typed invocation>") : site.contract)));
  }
  // The host may leave some bound ports unfilled, so missing outputs are tolerated.
  return take_and_bind_outputs(site, component, tables, own, true);
}

// The contract identities this runtime has executors for.
bool runtime_implements(std::string_view contract) {
  // A contract counts as implemented when it appears in the decode core contract set.
  return values::decode_core_contracts().contains(std::string(contract));
}

// A binding component: without a contract each output port forwards the input bound to the port of
// the same name; with one, the running host executes it or the invocation fails.
std::expected<void, EngineError> run_binding(const metadata::InvokeNode& invoke, const InvokeSite& site,
                                             const metadata::WorkflowComponent& component, PassTables& tables,
                                             bool& hosted_run) {
  // With a contract and a host, absent inputs are tolerated, because the host may supply them.
  const bool contracted = !site.contract.empty();
  LocalSymbols own;
  VANTRO_TRY(check_inputs(invoke.component, invoke.inputs, component, tables, contracted && tables.host, own));
  if (!contracted) {
    // The forwarded values are gathered first, so a later port without a matching input leaves the
    // env unchanged.
    std::vector<std::pair<std::string_view, WorkflowValue>> produced;
    for (const auto& [port, value_name] : invoke.outputs) {
      auto source = invoke.inputs.find(port);
      if (source == invoke.inputs.end()) {
        return std::unexpected(workflow_error(fmt::format(
            "binding component '{}' output '{}' requires an input with the same port name", invoke.component, port)));
      }
      const auto* value = tables.env->get(source->second);
      if (!value) return std::unexpected(workflow_error(fmt::format("binding source value '{}' is unavailable", source->second)));
      // Cloning keeps the forwarded output independent of its source value.
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
      produced.emplace_back(value_name, std::move(copy));
    }
    for (auto& [name, value] : produced) tables.env->insert(name, std::move(value));
    return take_and_bind_outputs(site, component, tables, own, false);
  }
  if (tables.host) {
    HostedInvocation call{site.contract, invoke.component, &invoke.inputs, &invoke.outputs, tables.env, tables.journal};
    auto handled = tables.host->invoke_hosted(call);
    if (!handled) {
      discard_bound_outputs(site, *tables.env);
      return std::unexpected(std::move(handled.error()));
    }
    // When the host accepts, the run counts as hosted so adapter use is recorded; when it
    // declines, control falls through to the errors below.
    if (*handled) {
      hosted_run = true;
      return take_and_bind_outputs(site, component, tables, own, true);
    }
  }
  // Bound outputs are discarded before either error, so a contract without an executor leaves
  // nothing behind.
  discard_bound_outputs(site, *tables.env);
  // The error tells apart a contract this runtime knows, but had no executor for in this request,
  // from one nothing implements.
  if (runtime_implements(site.contract)) {
    return std::unexpected(workflow_error(fmt::format(
        "workflow component '{}' declares contract '{}', which this runtime implements but no executor was available "
        "for this request",
        invoke.component, site.contract)));
  }
  return std::unexpected(workflow_error(
      fmt::format("workflow component '{}' declares contract '{}', which no runtime executor implements", invoke.component,
                  site.contract)));
}

std::expected<void, EngineError> run_onnx(WorkflowPipeline& pipeline, const metadata::InvokeNode& invoke,
                                          const InvokeSite& site, const metadata::WorkflowComponent& component,
                                          PassTables& tables) {
  // An application override selects another declared component, its ports reached through the
  // semantic ports both declare.
  std::string_view selected = invoke.component;
  const metadata::WorkflowComponent* effective = &component;
  const PortBindings* inputs = &invoke.inputs;
  const PortBindings* outputs = &invoke.outputs;
  PortBindings translated_inputs, translated_outputs;
  // An override maps this component's name to another declared component; both must carry a
  // contract.
  if (tables.overrides && !tables.overrides->empty()) {
    if (auto it = tables.overrides->find(invoke.component); it != tables.overrides->end()) {
      auto replacement = pipeline.spec.components.find(it->second);
      if (replacement == pipeline.spec.components.end()) {
        return std::unexpected(workflow_error(fmt::format("replacement component '{}' is undeclared", it->second)));
      }
      if (!component.contract) {
        return std::unexpected(workflow_error(fmt::format("overridable component '{}' has no contract", invoke.component)));
      }
      if (!replacement->second.contract) {
        return std::unexpected(workflow_error(fmt::format("replacement component '{}' has no contract", it->second)));
      }
      // The bindings are translated through the ports both components declare, so the
      // replacement's session receives its own port names.
      VANTRO_TRY_ASSIGN(translated_inputs, turns::translate_override_bindings(invoke.component, component, it->second,
                                                                             replacement->second, invoke.inputs));
      VANTRO_TRY_ASSIGN(translated_outputs, turns::translate_override_bindings(invoke.component, component, it->second,
                                                                              replacement->second, invoke.outputs));
      selected = it->second;
      effective = &replacement->second;
      inputs = &translated_inputs;
      outputs = &translated_outputs;
    }
  }
  // The session is looked up under the selected name, which is the replacement when an override
  // applies.
  auto session = pipeline.sessions.find(selected);
  if (session == pipeline.sessions.end()) {
    // A missing session for the token policy contract reports the executor as unavailable rather
    // than as an unloaded ONNX component.
    if (site.contract == kTokenPolicy) {
      return std::unexpected(workflow_error(fmt::format(
          "workflow component '{}' declares contract '{}', which this runtime implements but no executor was available "
          "for this request",
          invoke.component, site.contract)));
    }
    return std::unexpected(
        workflow_error(fmt::format("workflow ONNX component '{}' selected for '{}' was not loaded", selected, invoke.component)));
  }
  LocalSymbols own;
  VANTRO_TRY(check_inputs(invoke.component, *inputs, *effective, tables, false, own));
  // Checks state service groups for this component's inputs in the env before anything runs.
  VANTRO_TRY(check_state_service_groups(pipeline.spec, selected, *inputs, *tables.env));
  const bool batching = component_has_batching(*effective);
  std::uint64_t batch_requests = 1;
  if (batching) {
    // A batching component first admits the invocation and learns how many requests it carries;
    // the count is used to check its outputs.
    VANTRO_TRY_ASSIGN(batch_requests, admit_invocation_batch(selected, *effective, *inputs, *tables.env, *tables.symbols, own));
  }
  std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds;
  feeds.reserve(invoke.inputs.size());
  std::vector<WorkflowValue> narrowed;
  // feeds holds raw pointers into narrowed, so narrowed's elements must keep their addresses; the
  // reserve sized by the invocation's inputs serves that.
  narrowed.reserve(invoke.inputs.size());
  const auto& graph_inputs = session->second.inputs();
  for (const auto& [port, value_name] : *inputs) {
    // The value is not null-checked because check_inputs above already failed on any missing
    // input.
    const auto* value = tables.env->get(value_name);
    // An Int64 value feeding an Int32 graph input is narrowed, each element range-checked.
    auto info = std::find_if(graph_inputs.begin(), graph_inputs.end(), [&](const auto& io) { return io.name == port; });
    // Narrowing happens only when the graph input is Int32 and the value is Int64; every other
    // pairing is fed as it is.
    if (info != graph_inputs.end() && info->element_type == TensorElementType::Int32 &&
        value->element_type() == TensorElementType::Int64) {
      VANTRO_TRY_ASSIGN(auto wide, value->to_vec_i64());
      VANTRO_TRY_ASSIGN(auto narrow, narrow_to_int32(value_name, wide));
      // Each int32 takes 4 bytes; the copy is skipped for an empty value, whose data pointer may
      // be null.
      std::vector<std::uint8_t> bytes(narrow.size() * 4);
      if (!narrow.empty()) std::memcpy(bytes.data(), narrow.data(), bytes.size());
      VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(bytes), value->shape(), TensorElementType::Int32));
      narrowed.push_back(std::move(tensor));
      feeds.emplace_back(port, &narrowed.back());
      continue;
    }
    feeds.emplace_back(port, value);
  }
  VANTRO_TRY_ASSIGN(auto results, session->second.run(feeds));
  const auto& names = session->second.output_names();
  if (batching) {
    std::vector<std::pair<std::string_view, const WorkflowValue*>> by_port;
    // Results pair with output names by index, and only up to the shorter of the two lists.
    for (std::size_t i = 0; i < results.size() && i < names.size(); ++i) by_port.emplace_back(names[i], &results[i]);
    VANTRO_TRY(check_invocation_outputs(selected, *effective, *inputs, *tables.env, by_port, batch_requests));
  }
  std::vector<std::pair<std::string_view, WorkflowValue>> produced;
  // Graph outputs no binding names are dropped.
  for (std::size_t i = 0; i < results.size() && i < names.size(); ++i) {
    auto bound = outputs->find(names[i]);
    if (bound == outputs->end()) continue;
    produced.emplace_back(bound->second, std::move(results[i]));
  }
  // Results are inserted only after all have been gathered.
  for (auto& [name, value] : produced) tables.env->insert(name, std::move(value));
  // Untranslated bindings go through the site's own outputs; translated ones are checked against
  // the replacement component's contracts.
  if (outputs == &invoke.outputs) return take_and_bind_outputs(site, component, tables, own, false);
  return bind_outputs(invoke.component, site, *outputs, *effective, tables, own, false);
}

std::expected<void, EngineError> run_invoke(WorkflowPipeline& pipeline, const metadata::InvokeNode& invoke,
                                            PassTables& tables) {
  const auto start = Clock::now();
  // The invocation is counted before anything runs, so failed invocations are counted too.
  tables.record->invocations += 1;
  auto site_it = pipeline.invoke_sites.find(&invoke);
  // Each invoke node needs a prepared site with a resolved component.
  if (site_it == pipeline.invoke_sites.end() || !site_it->second.component) {
    return std::unexpected(workflow_error(fmt::format("workflow component '{}' is undeclared", invoke.component)));
  }
  const auto& site = site_it->second;
  const auto& component = *site.component;
  std::expected<void, EngineError> result;
  bool hosted_run = false;
  if (std::holds_alternative<metadata::OnnxImplementation>(component.implementation)) {
    bool hosted = false;
    if (tables.host) {
      // An ONNX component goes to the host when the host claims it directly or when its contract
      // appears in host_contracts.
      hosted = tables.host->hosts_component(invoke.component, invoke.inputs, invoke.outputs) ||
               (!site.contract.empty() && tables.host_contracts && contains(*tables.host_contracts, site.contract));
    }
    hosted_run = hosted;
    result = hosted ? run_hosted(invoke, site, component, tables) : run_onnx(pipeline, invoke, site, component, tables);
  } else if (const auto* adapter = std::get_if<metadata::AdapterImplementation>(&component.implementation)) {
    // Adapter implementations have their own invocation path.
    result = run_adapter_invoke(pipeline, invoke, site, component, *adapter, tables);
  } else if (site.contract.empty() && tables.host &&
             tables.host->hosts_component(invoke.component, invoke.inputs, invoke.outputs)) {
    // A host may claim a contract-free binding as a typed invocation of its own.
    hosted_run = true;
    result = run_hosted(invoke, site, component, tables);
  } else {
    result = run_binding(invoke, site, component, tables, hosted_run);
  }
  // A failed invocation records no executions, elapsed time or adapter use.
  if (!result) return result;
  // Adapter use is recorded only for runs the host carried out under a declared contract.
  if (!site.contract.empty() && hosted_run) VANTRO_TRY(record_adapter_use(pipeline, site.contract));
  // Executions and elapsed time are keyed by the site's step key.
  add_to(tables.record->executions, site.step_key, std::uint64_t{1});
  add_to(tables.record->elapsed, site.step_key, nanos_between(start, Clock::now()));
  return {};
}

// ---- Emit ----------------------------------------------------------------------------------------

std::expected<void, EngineError> flush_one(PassTables& tables, std::string_view output) {
  // No-op when the pass has no append buffers or this output has none pending.
  if (!tables.appends) return {};
  auto it = tables.appends->find(output);
  if (it == tables.appends->end()) return {};
  // The buffer is moved out and erased before the tensor is built, so even a failed build leaves
  // no buffer behind.
  auto buffer = std::move(it->second);
  tables.appends->erase(it);
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(buffer.bytes), std::move(buffer.shape), buffer.type));
  // The materialised tensor replaces any value stored under the output name.
  tables.env->insert(output, std::move(tensor));
  return {};
}

// Appends into the output's buffer when every extent before the axis is 1, so the bytes only
// grow at the end; false when the value does not fit that form (the caller appends by copy).
std::expected<bool, EngineError> append_in_place(PassTables& tables, std::string_view output,
                                                 const WorkflowValue& payload, std::size_t axis) {
  const auto& shape = payload.shape();
  // An axis outside the payload's rank cannot be buffered, so the copy path handles it.
  if (axis >= shape.size()) return false;
  // Extents of 1 before the axis make every append contiguous at the end: [1,T,4] on axis 1 grows
  // by appending bytes, whereas [2,T,4] would interleave.
  for (std::size_t i = 0; i < axis; ++i) {
    if (shape[i] != 1) return false;
  }
  auto it = tables.appends->find(output);
  if (it == tables.appends->end()) {
    AppendBuffer buffer;
    if (const auto* existing = tables.env->get(output)) {
      // A stored value of another dtype or rank is left alone, and the copy path reports the
      // mismatch.
      if (existing->element_type() != payload.element_type() || existing->shape().size() != shape.size()) return false;
      VANTRO_TRY_ASSIGN(auto bytes, existing->as_bytes());
      buffer.bytes.assign(bytes.begin(), bytes.end());
      buffer.shape = existing->shape();
    } else {
      // A new buffer starts with extent 0 on the axis, so the first payload sets its length.
      buffer.shape = shape;
      buffer.shape[axis] = 0;
    }
    buffer.type = payload.element_type();
    buffer.axis = axis;
    it = tables.appends->emplace(std::string(output), std::move(buffer)).first;
    // The stored value now lives in the buffer, so it leaves the env until the buffer is flushed
    // back.
    tables.env->erase(output);
  }
  auto& buffer = it->second;
  bool fits = buffer.type == payload.element_type() && buffer.shape.size() == shape.size() && buffer.axis == axis;
  // A later payload must match the buffer's dtype, rank and axis, and every extent except the
  // axis.
  for (std::size_t i = 0; fits && i < shape.size(); ++i) fits = i == axis || buffer.shape[i] == shape[i];
  if (!fits) {
    // On a mismatch the buffer is written back to the env, so the copy path sees the grown value.
    VANTRO_TRY(flush_one(tables, output));
    return false;
  }
  VANTRO_TRY_ASSIGN(auto bytes, payload.as_bytes());
  buffer.bytes.insert(buffer.bytes.end(), bytes.begin(), bytes.end());
  // Only the axis extent grows; for example, a buffer of [1,5,4] taking [1,2,4] becomes [1,7,4].
  buffer.shape[axis] += shape[axis];
  return true;
}

// Retract and Finalize: publish a payloadless revision.
std::expected<void, EngineError> run_payloadless_emit(const metadata::EmitNode& emit, PassTables& tables,
                                                      Clock::time_point start) {
  // Payloadless modes refuse any named value.
  if (!emit.value.empty()) {
    return std::unexpected(workflow_error(fmt::format(
        "workflow emit {} at output '{}' stream '{}' names value '{}', but this operation is payloadless; remove the "
        "value before execution",
        metadata::display_name(emit.mode), emit.output, emit.stream.value_or(emit.output), emit.value)));
  }
  if (tables.journal) {
    // Publishes a revision that carries no payload.
    if (auto published = turns::publish_emit(*tables.journal, emit.output, emit.stream, emit.mode, std::nullopt);
        !published) {
      return std::unexpected(turns::context_emit_revision(std::move(published.error()), emit.mode, emit.output));
    }
  }
  // Pending provisional publications are delivered to the host whether or not a journal exists.
  VANTRO_TRY(deliver_provisional_publications(tables.journal, tables.host));
  // Counted in emits and output_emits and timed under "emit", but executions are not incremented.
  tables.record->emits += 1;
  add_to(tables.record->output_emits, emit.output, std::uint64_t{1});
  add_to(tables.record->elapsed, "emit", nanos_between(start, Clock::now()));
  return {};
}

// Hands the host the ids of an emitted token value; a few int64 ids go through a stack buffer.
std::expected<void, EngineError> observe_emitted_tokens(WorkflowHost& host, const WorkflowValue& value) {
  // Up to 16 int64 ids in host memory go through stack arrays; anything else goes through the
  // allocating path below.
  constexpr std::size_t kInline = 16;
  const auto on_host = value.memory_device();
  // memory_device yields an optional flag, and both its presence and its value must be true.
  if (value.element_type() == TensorElementType::Int64 && value.element_count() <= kInline && on_host && *on_host) {
    VANTRO_TRY_ASSIGN(const auto bytes, value.as_bytes());
    const std::size_t count = bytes.size() / sizeof(std::int64_t);
    std::array<std::int64_t, kInline> raw{};
    // Copying into the int64 array gives aligned storage, whatever the alignment of the byte view.
    std::memcpy(raw.data(), bytes.data(), count * sizeof(std::int64_t));
    std::array<TokenId, kInline> ids{};
    VANTRO_TRY(values::collect_emitted_tokens_u32(std::span<const std::int64_t>(raw.data(), count),
                                                std::span<TokenId>(ids.data(), count)));
    return host.observe_staged_output(std::span<const TokenId>(ids.data(), count));
  }
  VANTRO_TRY_ASSIGN(const auto ids, emitted_token_ids(value));
  return host.observe_staged_output(ids);
}

std::expected<void, EngineError> run_emit(WorkflowPipeline& pipeline, const metadata::EmitNode& emit, PassTables& tables) {
  const auto start = Clock::now();
  if (tables.journal) {
    // Protocol validation runs before anything is read or changed.
    if (auto valid = turns::validate_emit(*tables.journal, emit.output, emit.stream, emit.mode); !valid) {
      return std::unexpected(turns::context_emit_protocol(std::move(valid.error()), emit.mode, emit.output));
    }
  }
  if (emit.mode == metadata::WorkflowEmitMode::Retract || emit.mode == metadata::WorkflowEmitMode::Finalize) {
    return run_payloadless_emit(emit, tables, start);
  }
  auto declared = pipeline.spec.outputs.find(emit.output);
  if (declared == pipeline.spec.outputs.end()) {
    return std::unexpected(workflow_error(fmt::format("workflow emit references undeclared output '{}'", emit.output)));
  }
  // The emitted value must exist in the env; the payloadless modes above name none.
  if (!tables.env->contains(emit.value)) {
    return std::unexpected(workflow_error(fmt::format("workflow emit value '{}' is unavailable", emit.value)));
  }
  std::optional<std::vector<std::uint8_t>> mask;
  if (emit.when) {
    // The when predicate gives one keep flag per row, or one flag for all rows.
    VANTRO_TRY_ASSIGN(mask, eval_workflow_predicate(*tables.env, *emit.when));
  }
  std::optional<std::vector<std::uint64_t>> lengths;
  if (emit.valid_length) {
    // valid_length names an integer control with one length per row, or one for all rows.
    VANTRO_TRY_ASSIGN(lengths, read_integer_control(*tables.env, *emit.valid_length));
  }
  if (emits_per_row(pipeline, emit, declared->second)) {
    // The source is cloned before rows are stored, so storing rows cannot alter the value being
    // cut.
    VANTRO_TRY_ASSIGN(auto source, clone_value(*tables.env->get(emit.value)));
    // Any pending append buffer for this output is written back to the env first.
    VANTRO_TRY(flush_one(tables, emit.output));
    VANTRO_TRY_ASSIGN(const auto rows, emit_rows(tables, emit, declared->second, source, mask ? &*mask : nullptr,
                                                 lengths ? &*lengths : nullptr));
    VANTRO_TRY(deliver_provisional_publications(tables.journal, tables.host));
    if (tables.host && declared->second.role == metadata::WorkflowOutputRole::Tokens) {
      // The host sees each emitted row's ids in row order.
      for (const auto& ids : rows) VANTRO_TRY(tables.host->observe_staged_output(ids));
    }
    // A per-row emit counts as one execution, however many rows it stored.
    add_to(tables.record->executions, "emit", std::uint64_t{1});
    add_to(tables.record->elapsed, "emit", nanos_between(start, Clock::now()));
    return {};
  }
  // Checked before the payload leaves the env, so a suppressed emit loses nothing.
  if (mask && (mask->empty() || !(*mask)[0])) return {};
  // A movable value is taken; any other is read where it lives and copied only where a step keeps
  // it. An emit into its own value name always copies, since the Append buffer replaces that name.
  std::optional<WorkflowValue> owned;
  const WorkflowValue* payload = nullptr;
  // The value is taken out of the env only when it is marked movable and the final writer does not
  // bind it.
  if (pipeline.movable_emit_values.contains(emit.value) &&
      !metadata::final_writer_binds_value(pipeline.plan.lowered, emit.value)) {
    owned = tables.env->take(emit.value);
  } else if (emit.output == emit.value) {
    VANTRO_TRY_ASSIGN(auto copy, clone_value(*tables.env->get(emit.value)));
    owned.emplace(std::move(copy));
  } else {
    // Otherwise the value is borrowed where it lives.
    payload = tables.env->get(emit.value);
  }
  if (lengths) {
    // An empty length list is rejected; a whole-value emit uses only its first value.
    if (lengths->empty()) return std::unexpected(workflow_error(fmt::format("workflow integer control '{}' must contain at least one value", *emit.valid_length)));
    VANTRO_TRY_ASSIGN(auto truncated, truncate_to_valid_length(owned ? *owned : *payload, (*lengths)[0], emit.axis));
    // The truncated value becomes the owned payload; a taken value is replaced by its truncated
    // form.
    owned.emplace(std::move(truncated));
  }
  if (owned) payload = &*owned;
  // Moves the owned payload out, which may happen only once, or clones the borrowed one.
  auto take_payload = [&]() -> std::expected<WorkflowValue, EngineError> {
    if (owned) return std::move(*owned);
    return clone_value(*payload);
  };
  auto& record = *tables.record;
  // emit_times records every whole-value emit's offset from the pass start, while
  // first_output_latency is set only once.
  if (record.started) {
    const auto since = nanos_between(*record.started, start);
    if (!record.first_output_latency) record.first_output_latency = since;
    record.emit_times.push_back(since);
  }
  record.emits += 1;
  record.emitted_elements += payload->element_count();
  add_to(record.output_emits, emit.output, std::uint64_t{1});
  // Appends are checked with the output contract taking the payload's extent on the emit axis.
  if (emit.mode == metadata::WorkflowEmitMode::Append || emit.valid_length) {
    // emit_axis checks the axis against both ranks before the contract is checked with that axis.
    VANTRO_TRY_ASSIGN(const auto axis, emit_axis(declared->second.contract, payload->shape(), emit.axis));
    VANTRO_TRY(check_value_contract(emit.value, *payload, declared->second.contract, *tables.symbols, *tables.exempt,
                                    axis));
  } else {
    VANTRO_TRY(check_value_contract(emit.value, *payload, declared->second.contract, *tables.symbols, *tables.exempt));
  }
  if (tables.journal) {
    // The journal receives a clone because the payload is stored in the env below.
    VANTRO_TRY_ASSIGN(auto copy, clone_value(*payload));
    if (auto published = turns::publish_emit(*tables.journal, emit.output, emit.stream, emit.mode, std::move(copy));
        !published) {
      return std::unexpected(turns::context_emit_envelope(std::move(published.error()), emit.mode, emit.output));
    }
    VANTRO_TRY(deliver_provisional_publications(tables.journal, tables.host));
  }
  if (declared->second.role == metadata::WorkflowOutputRole::Tokens && tables.host) {
    // A token output hands its ids to the host after publication.
    VANTRO_TRY(observe_emitted_tokens(*tables.host, *payload));
  }
  switch (emit.mode) {
    case metadata::WorkflowEmitMode::Append: {
      // The default axis is the payload's last axis, or 0 for a rank-0 payload.
      const auto axis = emit.axis.value_or(payload->shape().empty() ? 0 : payload->shape().size() - 1);
      if (tables.appends) {
        // When the buffer accepts the payload, the env is left untouched until a flush.
        VANTRO_TRY_ASSIGN(const bool buffered, append_in_place(tables, emit.output, *payload, axis));
        if (buffered) break;
      }
      auto* existing = tables.env->get(emit.output);
      if (existing) {
        // A copy append grows the stored value; append_values rejects mismatched shapes.
        VANTRO_TRY_ASSIGN(auto grown, append_values(*existing, *payload, axis));
        *existing = std::move(grown);
      } else {
        // The first append stores the payload itself.
        VANTRO_TRY_ASSIGN(auto kept, take_payload());
        tables.env->insert(emit.output, std::move(kept));
      }
      break;
    }
    case metadata::WorkflowEmitMode::Event: {
      // The buffer is flushed first, so a pending buffer cannot later overwrite the value stored
      // here.
      VANTRO_TRY(flush_one(tables, emit.output));
      auto it = tables.counters->find(emit.output);
      if (it == tables.counters->end()) it = tables.counters->emplace(emit.output, 0).first;
      VANTRO_TRY_ASSIGN(auto kept, take_payload());
      VANTRO_TRY_ASSIGN(auto copy, clone_value(kept));
      // Each event also stays available as "<output>.<k>", while the bare name holds the latest
      // one.
      tables.env->insert(fmt::format("{}.{}", emit.output, it->second), std::move(copy));
      it->second += 1;
      tables.env->insert(emit.output, std::move(kept));
      break;
    }
    default: {
      // Other modes replace the stored value after flushing any pending buffer.
      VANTRO_TRY(flush_one(tables, emit.output));
      VANTRO_TRY_ASSIGN(auto kept, take_payload());
      tables.env->insert(emit.output, std::move(kept));
      break;
    }
  }
  add_to(record.executions, "emit", std::uint64_t{1});
  add_to(record.elapsed, "emit", nanos_between(start, Clock::now()));
  return {};
}

// ---- Branch --------------------------------------------------------------------------------------

std::expected<void, EngineError> run_branch(WorkflowPipeline& pipeline, const metadata::BranchNode& branch,
                                            PassTables& tables) {
  // The predicate yields the key that selects the case.
  VANTRO_TRY_ASSIGN(const auto key, branch_case_key(*tables.env, branch.predicate));
  const WorkflowNode* selected = nullptr;
  bool took_default = false;
  if (auto it = branch.cases.find(key); it != branch.cases.end()) {
    selected = &it->second;
  } else if (branch.default_node) {
    // An unmatched key falls back to the default arm, if one exists.
    selected = &**branch.default_node;
    took_default = true;
  } else {
    return std::unexpected(workflow_error(fmt::format("workflow branch has no case '{}' and no default", key)));
  }
  // Buffers are flushed so the snapshot holds the appended values.
  VANTRO_TRY(flush_append_buffers(tables));
  VANTRO_TRY_ASSIGN(auto case_env, snapshot_value_env(*tables.env));
  // The counters are saved to find the event instances the arm creates.
  const InstanceCounters counts_before = *tables.counters;
  CarryBindings case_carries = *tables.carries;
  // The arm shares the record, counters, symbols, journal and host, but gets its own env, carries
  // and append buffers.
  PassTables arm = tables;
  AppendBuffers arm_appends;
  arm.env = &case_env;
  arm.carries = &case_carries;
  if (tables.appends) arm.appends = &arm_appends;
  VANTRO_TRY(execute_workflow_step(pipeline, *selected, arm));
  // The arm's buffers are flushed into case_env before anything is copied back.
  VANTRO_TRY(flush_append_buffers(arm));

  // Clones a name from the arm's env into the outer env, skipping names the arm never produced.
  auto copy_back = [&](const std::string& name) -> std::expected<void, EngineError> {
    if (const auto* value = case_env.get(name)) {
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
      tables.env->insert(name, std::move(copy));
    }
    return {};
  };
  auto copy_instances = [&](const std::string& name) -> std::expected<void, EngineError> {
    // Copies the instances created in the arm: a counter going from 2 to 4 copies "<name>.2" and
    // "<name>.3".
    const auto before = counts_before.contains(name) ? counts_before.at(name) : 0;
    const auto now = tables.counters->contains(name) ? tables.counters->at(name) : 0;
    for (auto k = before; k < now; ++k) VANTRO_TRY(copy_back(fmt::format("{}.{}", name, k)));
    return {};
  };
  std::set<std::string> emitted;
  collect_emit_output_names(*selected, emitted);
  for (const auto& output : emitted) {
    VANTRO_TRY(copy_back(output));
    // Row names come from the shared record, so rows stored inside the arm and their event copies
    // are copied back too.
    if (auto rows = tables.record->row_names.find(output); rows != tables.record->row_names.end()) {
      for (const auto& row : rows->second) {
        if (!row) continue;
        VANTRO_TRY(copy_back(*row));
        VANTRO_TRY(copy_instances(*row));
      }
    }
    VANTRO_TRY(copy_instances(output));
  }
  for (const auto& [name, output] : branch.outputs) {
    std::string chosen;
    // The default arm needs a default value for each declared output; otherwise each output needs
    // an entry for the key.
    if (took_default) {
      if (!output.default_value) return std::unexpected(workflow_error(fmt::format("workflow branch output '{}' has no default value", name)));
      chosen = *output.default_value;
    } else {
      auto it = output.cases.find(key);
      if (it == output.cases.end()) {
        return std::unexpected(workflow_error(fmt::format("workflow branch output '{}' has no value for case '{}'", name, key)));
      }
      chosen = it->second;
    }
    const auto* value = case_env.get(chosen);
    if (!value) {
      return std::unexpected(workflow_error(fmt::format("workflow branch output '{}' selected unavailable value '{}'", name, chosen)));
    }
    VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
    tables.env->insert(name, std::move(copy));
    // A carry bound to the chosen value inside the arm is rebound to the branch output name in the
    // outer scope.
    for (const auto& [cell, bound] : case_carries) {
      if (bound == chosen) (*tables.carries)[cell] = name;
    }
  }
  // The host gets a checkpoint only after every output has been copied back.
  if (tables.host) VANTRO_TRY(tables.host->checkpoint(GenerationCheckpoint::AfterBranch));
  return {};
}

// ---- Loop ----------------------------------------------------------------------------------------

const metadata::WorkflowStateCell* declared_cell(const WorkflowPipeline& pipeline, const std::string& cell) {
  // Returns null for a state cell the spec does not declare.
  auto it = pipeline.spec.state.find(cell);
  return it == pipeline.spec.state.end() ? nullptr : &it->second;
}

// Writes the iteration value into the one the previous iteration left, when that value owns its
// memory alone and has the contract's shape; false when a new value is needed.
std::expected<bool, EngineError> rewrite_iteration_value(ValueEnv& env, const metadata::WorkflowLoopIteration& spec,
                                                         std::uint64_t iteration, const SymbolBindings& symbols) {
  const auto& contract = spec.contract;
  // Only int64 contracts of rank 0 or 1 qualify, and the iteration must fit in int64.
  if (contract.dtype != "int64" || contract.shape.size() > 1 ||
      iteration > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  auto* current = env.get(spec.value);
  if (!current || current->element_type() != TensorElementType::Int64 ||
      current->shape().size() != contract.shape.size() ||
      !std::holds_alternative<ort::OrtTensor::HostI64>(current->storage())) {
    return false;
  }
  if (contract.shape.size() == 1) {
    std::int64_t extent = -1;
    // The extent comes from a literal or from a symbol already bound; an unbound symbol refuses
    // the rewrite.
    if (const auto* n = std::get_if<std::uint64_t>(&contract.shape[0])) {
      extent = static_cast<std::int64_t>(*n);
    } else if (const auto* s = std::get_if<std::string>(&contract.shape[0])) {
      if (auto it = symbols.find(*s); it != symbols.end()) extent = it->second;
    }
    if (extent < 0 || current->shape()[0] != extent) return false;
  }
  const auto count = current->element_count();
  // An empty value has nothing to rewrite, so a new value is built instead.
  if (count == 0) return false;
  VANTRO_TRY_ASSIGN(void* data, current->data_ptr());
  const auto value = static_cast<std::int64_t>(iteration);
  // Every element is set to the iteration number.
  for (std::uint64_t i = 0; i < count; ++i) std::memcpy(static_cast<std::uint8_t*>(data) + i * sizeof value, &value, sizeof value);
  env.renew(spec.value);
  return true;
}

std::expected<void, EngineError> run_loop(WorkflowPipeline& pipeline, const metadata::LoopNode& loop, PassTables& tables) {
  // Setup runs first and yields the iteration bound.
  VANTRO_TRY_ASSIGN(const auto bound, setup_workflow_loop(pipeline, loop, tables));
  if (tables.host) VANTRO_TRY(tables.host->checkpoint(GenerationCheckpoint::AfterLoopSetup));
  // At most bound iterations run, and a false result from run_workflow_loop ends the loop early.
  for (std::uint64_t i = 0; i < bound; ++i) {
    VANTRO_TRY_ASSIGN(const bool go_on, run_workflow_loop(pipeline, loop, i, tables));
    if (!go_on) break;
  }
  // The iteration value is removed after the loop, so setup's shadowing check passes if the loop
  // runs again.
  if (loop.iteration) tables.env->erase((*loop.iteration)->value);
  return {};
}

}  // namespace

std::expected<void, EngineError> flush_append_buffers(PassTables& tables) {
  if (!tables.appends) return {};
  while (!tables.appends->empty()) {
    // The name is copied because flush_one erases the map entry it came from.
    const std::string name = tables.appends->begin()->first;
    VANTRO_TRY(flush_one(tables, name));
  }
  return {};
}

std::expected<std::vector<TokenId>, EngineError> emitted_token_ids(const WorkflowValue& value) {
  VANTRO_TRY_ASSIGN(const auto ids, value.to_vec_i64());
  // Reads the value as int64 and converts the ids to TokenId.
  return values::collect_emitted_tokens_u32(ids);
}

std::expected<std::uint64_t, EngineError> setup_workflow_loop(WorkflowPipeline& pipeline, const metadata::LoopNode& loop,
                                                              PassTables& tables) {
  // Setup runs first so that the carried values it produces exist.
  VANTRO_TRY(execute_workflow_step(pipeline, *loop.setup, tables));
  auto& env = *tables.env;
  for (const auto& carry : loop.carried) {
    const auto* cell = declared_cell(pipeline, carry.cell);
    if (!cell) return std::unexpected(workflow_error(fmt::format("workflow loop carries undeclared state '{}'", carry.cell)));
    const auto session_name = fmt::format("__session_state.{}", carry.cell);
    const WorkflowValue* start = nullptr;
    std::string_view start_name = carry.current;
    // A session state value is preferred unless the carry asks for the prior state; then the
    // current value, then the body input.
    if (const auto* s = env.get(session_name); s && carry.current_source != metadata::LoopCarrySource::PriorState) {
      start = s;
    } else if (const auto* c = env.get(carry.current)) {
      start = c;
    } else if (const auto* b = env.get(carry.body_input)) {
      start = b;
    }
    if (start) {
      // The start value is checked against the cell's contract and copied into the carry's next
      // name.
      VANTRO_TRY(check_value_contract(start_name, *start, cell->contract, *tables.symbols, *tables.exempt));
      VANTRO_TRY_ASSIGN(auto copy, clone_value(*start));
      env.insert(carry.next, std::move(copy));
    } else {
      const auto planned = pipeline.plan.lowered.cells.find(carry.cell);
      // A start value may be missing only when some reader of the cell reads it through a
      // component port.
      const bool read_by_port =
          planned != pipeline.plan.lowered.cells.end() &&
          std::any_of(planned->second.readers.begin(), planned->second.readers.end(),
                      [](const auto& r) { return std::holds_alternative<metadata::ComponentPortRead>(r); });
      if (!read_by_port) {
        return std::unexpected(workflow_error(
            fmt::format("workflow state '{}' loop initializer '{}' is unavailable after setup", carry.cell, carry.current)));
      }
    }
    (*tables.carries)[carry.cell] = carry.next;
  }
  // The bound is read as a scalar from the env after setup.
  VANTRO_TRY_ASSIGN(const auto bound, read_workflow_scalar(env, loop.max_iterations));
  // The iteration value must not already exist.
  if (loop.iteration && env.contains((*loop.iteration)->value)) {
    return std::unexpected(workflow_error(
        fmt::format("workflow loop iteration value '{}' shadows an existing SSA value", (*loop.iteration)->value)));
  }
  return bound;
}

std::expected<bool, EngineError> run_workflow_loop(WorkflowPipeline& pipeline, const metadata::LoopNode& loop,
                                                   std::uint64_t iteration, PassTables& tables) {
  auto& env = *tables.env;
  // A committed host snapshot stops the loop before anything is evaluated.
  if (tables.host && tables.host->committed_snapshot()) return false;
  std::vector<std::uint8_t> mask;
  // Per-token driving without a host treats every row as active on generation-EOS loops.
  if (tables.record->per_token_drive && !tables.host && loop.termination == metadata::WorkflowLoopTermination::GenerationEos) {
    VANTRO_TRY_ASSIGN(mask, all_rows_active_mask(env, loop.continue_when));
  } else {
    VANTRO_TRY_ASSIGN(mask, eval_workflow_predicate(env, loop.continue_when));
  }
  const bool any_active = std::any_of(mask.begin(), mask.end(), [](auto b) { return b != 0; });
  const bool all_active = std::all_of(mask.begin(), mask.end(), [](auto b) { return b != 0; });
  // When no row is active the loop ends, and token loops record a finish code.
  if (!any_active) {
    if (pipeline.token_loops.contains(&loop)) tables.record->finish_code = 1;
    return false;
  }
  tables.record->loop_iterations += 1;
  if (loop.iteration) {
    // The iteration value is rewritten in place when possible, otherwise built anew.
    VANTRO_TRY_ASSIGN(const bool rewritten, rewrite_iteration_value(env, **loop.iteration, iteration, *tables.symbols));
    if (!rewritten) {
      VANTRO_TRY_ASSIGN(auto value, loop_iteration_value(iteration, (*loop.iteration)->contract, *tables.symbols));
      env.insert((*loop.iteration)->value, std::move(value));
    }
  }
  for (const auto& carry : loop.carried) {
    // Each carry's next value is copied into its body input unless both names are the same.
    if (carry.body_input == carry.next) continue;
    const auto* next = env.get(carry.next);
    // A missing next value is skipped.
    if (!next) continue;  // a service-group cell the host keeps
    VANTRO_TRY_ASSIGN(auto copy, clone_value(*next));
    env.insert(carry.body_input, std::move(copy));
  }
  VANTRO_TRY(execute_workflow_step(pipeline, *loop.body, tables));
  const LoopSite* site = nullptr;
  // The prepared site is used only when its cell list matches the carries one to one.
  if (auto it = pipeline.loop_sites.find(&loop); it != pipeline.loop_sites.end() && it->second.cells.size() == loop.carried.size()) {
    site = &it->second;
  }
  for (std::size_t k = 0; k < loop.carried.size(); ++k) {
    const auto& carry = loop.carried[k];
    const auto* cell = site ? site->cells[k] : declared_cell(pipeline, carry.cell);
    if (!cell) return std::unexpected(workflow_error(fmt::format("workflow loop carries undeclared state '{}'", carry.cell)));
    // A service group cell the body did not produce keeps its next value.
    if (cell->service_group && !env.contains(carry.body_output)) {
      (*tables.carries)[carry.cell] = carry.next;
      continue;
    }
    const auto* previous = env.get(carry.next);
    if (!previous) return std::unexpected(workflow_error(fmt::format("workflow loop value '{}' is unavailable", carry.next)));
    const auto* produced = env.get(carry.body_output);
    if (!produced) return std::unexpected(workflow_error(fmt::format("workflow loop body did not produce '{}'", carry.body_output)));
    // The growth check runs before anything replaces the next value.
    VANTRO_TRY(check_state_growth(carry.cell, *previous, *produced, *cell, env));
    std::optional<WorkflowValue> carried;
    // When every row is active, or the cell is a service group, the body output becomes the next
    // value by alias, without a copy.
    if (all_active || cell->service_group) {
      if (carry.body_output == carry.next) continue;
      VANTRO_TRY_ASSIGN(auto alias, take_value_alias(env, carry.body_output));
      carried.emplace(std::move(alias));
    } else {
      // Otherwise inactive rows keep their previous values, merged into the body output.
      auto mixed = mix_active_rows(*previous, *produced, mask, mask.size(), *cell);
      if (!mixed) {
        return std::unexpected(std::move(mixed.error())
                                   .with_context(fmt::format("workflow loop carry '{}' cannot preserve inactive rows", carry.cell)));
      }
      carried.emplace(std::move(*mixed));
    }
    env.insert(carry.next, std::move(*carried));
    (*tables.carries)[carry.cell] = carry.next;
  }
  return true;
}

std::expected<WorkflowValue, EngineError> loop_iteration_value(std::uint64_t iteration,
                                                               const metadata::TensorContract& contract,
                                                               const SymbolBindings& symbols) {
  if (contract.dtype != "int64") {
    return std::unexpected(workflow_error(fmt::format("workflow loop iteration requires dtype int64, got '{}'", contract.dtype)));
  }
  if (iteration > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(workflow_error("workflow loop iteration exceeds int64"));
  }
  const auto value = static_cast<std::int64_t>(iteration);
  if (contract.shape.empty()) {
    // Rank 0 gives a scalar holding the iteration number.
    VANTRO_TRY_ASSIGN(auto t, ort::OrtTensor::from_i64_slice(std::span<const std::int64_t>(&value, 1), {}));
    return t;
  }
  if (contract.shape.size() != 1) {
    return std::unexpected(workflow_error(fmt::format("workflow loop iteration requires rank 0 or rank 1, got rank {}", contract.shape.size())));
  }
  VANTRO_TRY_ASSIGN(auto shape, resolve_contract_shape(contract, symbols));
  // A negative resolved extent gives an empty fill.
  const auto n = shape[0] < 0 ? 0 : static_cast<std::size_t>(shape[0]);
  VANTRO_TRY_ASSIGN(auto t, ort::OrtTensor::from_vec_i64(std::vector<std::int64_t>(n, value), std::move(shape)));
  return t;
}

// Starts from next and copies back, element by element, the values of rows the mask marks
// inactive. With declared growth, for example current [2,5] and next [2,6] on axis 1, an inactive
// row's five old values land in the first five positions of its next row, and its sixth keeps
// next's value.
std::expected<WorkflowValue, EngineError> mix_active_rows(const WorkflowValue& current, const WorkflowValue& next,
                                                          std::span<const std::uint8_t> mask, std::uint64_t rows,
                                                          const metadata::WorkflowStateCell& cell) {
  // A single row, or a mask that is all active, simply takes next.
  if (rows == 1 || std::all_of(mask.begin(), mask.end(), [](auto b) { return b != 0; })) return clone_value(next);
  if (current.element_type() != next.element_type()) {
    return std::unexpected(workflow_error("Condition failed: `current.dtype() == next.dtype()`"));
  }
  const auto& cs = current.shape();
  const auto& ns = next.shape();
  if (cs.size() != ns.size()) return std::unexpected(workflow_error("Condition failed: `current.shape().len() == next.shape().len()`"));
  std::uint64_t axis = 0, factor = 1;
  // The batch axis and expansion factor come from the cell's layout, which must be request-aligned
  // or request-expanded.
  if (const auto* a = std::get_if<metadata::RequestAligned>(&cell.contract.batch_layout)) {
    axis = a->axis;
  } else if (const auto* e = std::get_if<metadata::RequestExpanded>(&cell.contract.batch_layout)) {
    axis = e->axis;
    factor = e->factor;
  } else {
    return std::unexpected(workflow_error("mixed active row carry must be request-aligned"));
  }
  if (axis >= cs.size()) return std::unexpected(workflow_error("mixed active row carry batch axis exceeds tensor rank"));
  if (cs[axis] < 0) return std::unexpected(workflow_error("workflow carry index overflowed"));
  if (factor == 0) return std::unexpected(workflow_error("mixed active row carry has a zero request expansion factor"));
  // The state's batch extent must equal rows times factor: for example, 2 requests with factor 3
  // need extent 6.
  if (static_cast<std::uint64_t>(cs[axis]) != rows * factor) {
    return std::unexpected(workflow_error(fmt::format("loop active mask has {} requests with expansion {} for state batch {}", rows, factor, cs[axis])));
  }
  if (ns[axis] != cs[axis]) return std::unexpected(workflow_error("mixed active row carry changed its request-aligned axis"));
  const auto* growing = std::get_if<metadata::GrowingShape>(&cell.recurrence);
  // Every axis must be equal, except the declared growth axis, which may only grow.
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const bool ok = growing && i == growing->axis ? ns[i] >= cs[i] : ns[i] == cs[i];
    if (!ok) return std::unexpected(workflow_error("mixed active rows require equal dense shapes or declared monotonic growth"));
  }
  VANTRO_TRY_ASSIGN(auto from, current.as_bytes());
  VANTRO_TRY_ASSIGN(auto into, next.as_bytes());
  std::vector<std::uint8_t> result(into.begin(), into.end());
  const auto size = ort::element_size(current.element_type());
  const auto rank = cs.size();
  const auto current_extents = values::try_collect_nonnegative(cs);
  const auto next_extents = values::try_collect_nonnegative(ns);
  if (!current_extents || !next_extents) return std::unexpected(workflow_error("workflow carry index overflowed"));
  VANTRO_TRY_ASSIGN(const auto cstride, turns::carry_value_strides(*current_extents));
  VANTRO_TRY_ASSIGN(const auto nstride, turns::carry_value_strides(*next_extents));
  const auto count = current.element_count();
  std::vector<std::uint64_t> index(rank, 0);
  // The flat index e is split into a multi-index using current's strides.
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint64_t rem = e;
    for (std::size_t i = 0; i < rank; ++i) {
      index[i] = rem / cstride[i];
      rem %= cstride[i];
    }
    // The request row is the batch index divided by the factor: with factor 3, batch index 4
    // belongs to request 1.
    const auto row = index[axis] / factor;
    if (row < mask.size() && mask[row]) continue;
    std::uint64_t target = 0;
    // The same multi-index is located in next using next's strides, and any overflow fails.
    for (std::size_t i = 0; i < rank; ++i) {
      std::uint64_t part;
      if (__builtin_mul_overflow(index[i], nstride[i], &part) || __builtin_add_overflow(target, part, &target)) {
        return std::unexpected(workflow_error("workflow carry index overflowed"));
      }
    }
    std::uint64_t dst, src;
    if (__builtin_mul_overflow(target, size, &dst) || __builtin_mul_overflow(e, size, &src)) {
      return std::unexpected(workflow_error("workflow carry byte offset overflowed"));
    }
    // Each copy must lie within both byte buffers.
    if (dst + size > result.size() || src + size > from.size()) {
      return std::unexpected(workflow_error("workflow carry byte range overflowed"));
    }
    std::memcpy(result.data() + dst, from.data() + src, size);
  }
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(result), ns, next.element_type()));
  return tensor;
}

std::expected<void, EngineError> execute_workflow_step(WorkflowPipeline& pipeline, const WorkflowNode& node,
                                                       PassTables& tables) {
  return std::visit(
      [&](const auto& n) -> std::expected<void, EngineError> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, metadata::SequenceNode>) {
          return run_sequence(pipeline, n.nodes, tables);
        } else if constexpr (std::is_same_v<N, metadata::InvokeNode>) {
          return run_invoke(pipeline, n, tables);
        } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
          return run_loop(pipeline, n, tables);
        } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
          return run_branch(pipeline, n, tables);
        } else if constexpr (std::is_same_v<N, metadata::EmitNode>) {
          return run_emit(pipeline, n, tables);
        } else if constexpr (std::is_same_v<N, metadata::TransferNode>) {
          // Only CPU transfers run here.
          if (n.device != metadata::TransferDevice::Cpu) {
            static constexpr const char* kNames[] = {"Cpu", "Cuda", "DirectMl", "CoreMl", "WebGpu", "Npu"};
            return std::unexpected(workflow_error(fmt::format("workflow transfer to {} requires a device allocator contract",
                                                              kNames[static_cast<int>(n.device)])));
          }
          const auto* value = tables.env->get(n.input);
          if (!value) return std::unexpected(workflow_error(fmt::format("workflow transfer value '{}' is unavailable", n.input)));
          // A CPU transfer clones the value under the output name.
          VANTRO_TRY_ASSIGN(auto copy, clone_value(*value));
          tables.env->insert(n.output, std::move(copy));
          return {};
        } else {
          if (n.id >= pipeline.islands.size() || !pipeline.islands.items[n.id]) {
            return std::unexpected(workflow_error(fmt::format("workflow references unknown execution island {}", n.id)));
          }
          auto& island = *pipeline.islands.items[n.id];
          // An overridden island runs its unfused steps instead.
          if (islands::island_overridden(island, tables.overrides)) {
            if (!island.unfused) {
              return std::unexpected(workflow_error(fmt::format("execution island {} keeps no unfused steps", n.id)));
            }
            return execute_workflow_step(pipeline, *island.unfused, tables);
          }
          const auto start = Clock::now();
          VANTRO_TRY(islands::run_execution_island(island, *tables.env, tables.overrides));
          // Fused islands are counted and timed under "island:<id>".
          const auto key = fmt::format("island:{}", n.id);
          add_to(tables.record->executions, key, std::uint64_t{1});
          add_to(tables.record->elapsed, key, nanos_between(start, Clock::now()));
          return {};
        }
      },
      static_cast<const WorkflowNode::variant&>(node));
}

// Moves every declared output's values out of the env: the value itself, its per-row values, and
// numbered event copies.
std::map<std::string, WorkflowValue> collect_workflow_outputs(const WorkflowPipeline& pipeline, ValueEnv& env) {
  std::map<std::string, WorkflowValue> out;
  for (const auto& [output, declaration] : pipeline.spec.outputs) {
    const auto row_prefix = output + ".row.";
    const auto dot = output + ".";
    std::vector<std::string> names;
    for (const auto& [name, value] : env.map()) {
      bool match = name == output || name.starts_with(row_prefix);
      if (!match && name.starts_with(dot)) {
        // A suffix made only of digits counts as an event copy: "out.3" matches, "out.x" does not.
        match = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot.size()), name.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
      }
      if (match) names.push_back(name);
    }
    // The names are gathered before any take, so the env map is not changed during iteration.
    for (const auto& name : names) {
      auto value = env.take(name);
      out.insert_or_assign(name, std::move(*value));
    }
  }
  return out;
}

}  // namespace vantro::engine::workflow
