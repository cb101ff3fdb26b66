/*
 * Runs one fused execution island against the workflow value environment by reusing a cached
 * stable binding, building a new host binding, or trying the device path. run_execution_island
 * gathers each input tensor with its data address and environment generation, builds a signature
 * key from element types and shapes, and looks that key up in island.stable_bindings. A hit
 * refreshes only the inputs that input_needs_refresh flags, then runs through CUDA graph capture
 * or replay or a plain binding, and falls back to an eager run if that fails. A host miss runs
 * eagerly, then stores host copies of the inputs and output buffers sized from that run. Every
 * path updates island.statistics, and RunningGuard keeps island.running set during the call so a
 * reentrant call is rejected.
 */
#include "pipeline/islands/island_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/errors/component_errors.hpp"
#include "pipeline/workflow/values.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::islands {

namespace {

using Clock = std::chrono::steady_clock;
using ort::OrtTensor;
using workflow::ValueEnv;
using Inputs = std::vector<std::pair<std::string, const OrtTensor*>>;

EngineError island_error(std::string text) { return EngineError::message(std::move(text)); }
EngineError with_context(EngineError cause, std::string context) { return std::move(cause).with_context(std::move(context)); }

// Size is element count times per-element size, so a float32[1, 4] tensor with 4-byte elements
// gives 16 bytes.
std::uint64_t byte_size(const OrtTensor& t) { return t.element_count() * ort::element_size(t.element_type()); }

// Records one copy in the slot indexed by direction and adds its bytes. Only a crossing between
// host and device also counts as a synchronization; host-to-host and device-to-device copies do
// not.
void count_copy(IslandStatistics& s, TransferDirection d, std::uint64_t bytes) {
  s.copy_counts[static_cast<int>(d)] += 1;
  s.copy_bytes[static_cast<int>(d)] += bytes;
  if (d == TransferDirection::HostToDevice || d == TransferDirection::DeviceToHost) s.synchronizations += 1;
}

// Counts the transfer from `source` to `destination` by where each lives.
ort::Result<TransferDirection> classify(IslandStatistics& s, const OrtTensor& source, const OrtTensor& destination) {
  // Both ends are queried before anything is counted, so a failed query returns early and leaves
  // the statistics unchanged; a true flag is read as "lives on host".
  VANTRO_TRY_ASSIGN(const bool from_host, source.memory_device());
  VANTRO_TRY_ASSIGN(const bool to_host, destination.memory_device());
  // Example: a device source copied into a host destination gives DeviceToHost, which count_copy
  // also counts as a synchronization.
  const auto d = from_host ? (to_host ? TransferDirection::HostToHost : TransferDirection::HostToDevice)
                           : (to_host ? TransferDirection::DeviceToHost : TransferDirection::DeviceToDevice);
  // Bytes are taken from the source tensor's size.
  count_copy(s, d, byte_size(source));
  return d;
}

// Makes an independent host tensor by round-tripping through raw bytes with the same shape and
// element type. The host-to-host copy is counted only after both steps succeed.
ort::Result<OrtTensor> host_copy(IslandStatistics& s, const OrtTensor& source) {
  VANTRO_TRY_ASSIGN(auto bytes, source.to_raw_bytes());
  VANTRO_TRY_ASSIGN(auto copy, OrtTensor::from_raw_bytes(std::move(bytes), source.shape(), source.element_type()));
  count_copy(s, TransferDirection::HostToHost, byte_size(source));
  return copy;
}

// "float32[1, 4];int64[1]": element type and shape of every input, in input order.
std::string signature_key(const Inputs& inputs) {
  // Input names are not part of the key, so input lists with the same types and shapes in the same
  // order share one binding. The ';' after each entry keeps adjacent entries from running
  // together.
  std::string key;
  for (const auto& [name, tensor] : inputs) {
    key += ort::element_type_name(tensor->element_type());
    key += ort::shape_display(tensor->shape());
    key += ';';
  }
  return key;
}

// Hands out the current id and advances it. A negative id is refused, and so is the i32 maximum,
// so the post-increment below can never overflow.
std::expected<std::int32_t, EngineError> take_graph_id(IslandRuntime& island) {
  if (island.next_graph_id < 0) {
    return std::unexpected(island_error(
        fmt::format("CUDA graph capture ids for this session are exhausted: the next id would be {}, and ORT reserves "
                    "negative ids for uncaptured runs",
                    island.next_graph_id)));
  }
  if (island.next_graph_id == std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(island_error("CUDA graph capture id exceeds i32"));
  }
  return island.next_graph_id++;
}

// Adds the elapsed nanoseconds since `started` to the 128-bit total. A negative duration is
// clamped to zero before the unsigned conversion.
void add_elapsed(IslandRuntime& island, Clock::time_point started) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  island.statistics.total_nanos += static_cast<unsigned __int128>(std::max<std::int64_t>(ns, 0));
}

// Pairs session outputs with output names by position, stopping at the shorter list, and inserts
// each under the workflow value name mapped in island.outputs. An unmapped name returns an error,
// but outputs before it have already been inserted into env.
std::expected<void, EngineError> publish_eager_outputs(IslandRuntime& island, ValueEnv& env,
                                                       std::vector<OrtTensor> outputs) {
  const auto& names = island.session->output_names();
  const std::size_t n = std::min(names.size(), outputs.size());
  for (std::size_t j = 0; j < n; ++j) {
    const auto it = island.outputs.find(names[j]);
    if (it == island.outputs.end()) {
      return std::unexpected(island_error(
          fmt::format("execution island {} produced undeclared boundary output '{}'", island.index, names[j])));
    }
    env.insert(it->second, std::move(outputs[j]));
  }
  return {};
}

// A value that survives the next run of the island, made from stable output `buffer`; the flag
// says whether an asynchronous copy asks for a synchronisation.
std::expected<std::pair<OrtTensor, bool>, EngineError> retain_output(IslandRuntime& island, const OrtTensor& buffer,
                                                                    const std::string& value_name) {
  auto& stats = island.statistics;
  // Without an NVIDIA device the stable buffer is copied to a new host tensor, which never asks
  // for a synchronization.
  if (!island.session->nvidia_device_id()) {
    VANTRO_TRY_ASSIGN(auto copy, host_copy(stats, buffer));
    return std::pair<OrtTensor, bool>(std::move(copy), false);
  }
  // For a value listed as a shared view, an alias of the buffer is tried first. If try_share
  // returns nothing, the code falls through to a copy; if it returns an error, the call fails.
  const bool shared_view = island.shared_view_values.contains(value_name);
  if (shared_view) {
    if (auto view = OrtTensor::try_share(buffer)) {
      if (!*view) {
        return std::unexpected(island_error(fmt::format("execution island {} could not alias a stable output: {}",
                                                        island.index, view->error().display())));
      }
      return std::pair<OrtTensor, bool>(std::move(**view), false);
    }
  }
  // Every route below this point allocates on the device, so it needs the island's device
  // allocator.
  if (!island.device_allocator) {
    return std::unexpected(
        island_error(fmt::format("execution island {} has a CUDA output but no device allocator", island.index)));
  }
  VANTRO_TRY_ASSIGN(auto copy, OrtTensor::allocate(buffer.shape(), buffer.element_type(), island.device_allocator));
  VANTRO_TRY(classify(stats, buffer, copy));
  // A shared-view value that could not be aliased is copied synchronously. Any other value uses an
  // asynchronous copy and reports true, so the caller synchronizes once after all outputs are
  // published.
  if (shared_view) {
    VANTRO_TRY(copy.copy_from(buffer));
    return std::pair<OrtTensor, bool>(std::move(copy), false);
  }
  VANTRO_TRY(copy.copy_from_async(buffer));
  return std::pair<OrtTensor, bool>(std::move(copy), true);
}

// Publishes the stable outputs of `binding`; true when a retention asked for a synchronisation.
std::expected<bool, EngineError> publish_stable_outputs(IslandRuntime& island, StableBinding& binding, ValueEnv& env,
                                                        bool context) {
  // Outputs are published in the binding's stable_outputs order. When `context` is true, a
  // retention error gains a message naming the output.
  bool synchronize = false;
  for (const auto& [name, buffer] : binding.stable_outputs) {
    const auto it = island.outputs.find(name);
    if (it == island.outputs.end()) {
      return std::unexpected(island_error(
          fmt::format("execution island {} produced undeclared boundary output '{}'", island.index, name)));
    }
    auto retained = retain_output(island, buffer, it->second);
    if (!retained) {
      if (!context) return std::unexpected(std::move(retained.error()));
      return std::unexpected(with_context(std::move(retained.error()),
                                          fmt::format("execution island {} could not retain output '{}'", island.index, name)));
    }
    // The flags are OR'd together so that a single synchronization covers every asynchronous copy
    // made in this loop.
    synchronize |= retained->second;
    env.insert(it->second, std::move(retained->first));
  }
  return synchronize;
}

// The synchronization is counted before the call, so a failed call is still counted.
std::expected<void, EngineError> synchronize(IslandRuntime& island) {
  island.statistics.synchronizations += 1;
  VANTRO_TRY(island.session->synchronize_cuda());
  return {};
}

// Records why capture stopped and sets capture_abandoned, which keeps later hits off the graph
// path. It then runs the session directly on the input tensors and publishes the results as an
// eager run. The stable binding stays cached for later hits.
std::expected<void, EngineError> eager_fallback(IslandRuntime& island, ValueEnv& env, const Inputs& inputs,
                                                const ort::OrtError& binding_error, Clock::time_point started) {
  island.capture_blocker = fmt::format("stable island binding failed; executing eagerly: {}", binding_error.display());
  island.capture_abandoned = true;
  island.statistics.executions += 1;
  island.statistics.eager_runs += 1;
  VANTRO_TRY_ASSIGN(auto outputs, island.session->run(inputs));
  VANTRO_TRY(publish_eager_outputs(island, env, std::move(outputs)));
  add_elapsed(island, started);
  return {};
}

// Refreshes the stable binding's inputs, runs it, and publishes its outputs. last_used is stamped
// with the invocation count, which evict_for_insert uses to find the least recently used binding.
std::expected<void, EngineError> run_hit(IslandRuntime& island, StableBinding& binding, ValueEnv& env,
                                         const Inputs& inputs, const std::vector<const void*>& sources,
                                         const std::vector<std::uint64_t>& generations, Clock::time_point started) {
  auto& stats = island.statistics;
  stats.stable_binding_hits += 1;
  binding.last_used = stats.invocations;
  const bool on_device = island.session->nvidia_device_id().has_value();
  // Only the first min(stable inputs, inputs) positions are examined; inputs and sources share one
  // index.
  const std::size_t n = std::min(binding.stable_inputs.size(), inputs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [name, source] = inputs[i];
    // Empty tensors are never copied; their source address stays null and their generation 0.
    if (source->element_count() == 0) continue;
    auto& stable = binding.stable_inputs[i].second;
    auto stable_data = stable.data_ptr();
    if (!stable_data) {
      return std::unexpected(with_context(std::move(stable_data.error()),
                                          fmt::format("execution island {} stable input '{}' lost its tensor data",
                                                      island.index, name)));
    }
    // The facts compare this call's source pointer and generation with the ones saved at the last
    // refresh, along with the binding's epoch and the input's shared and pass-invariant
    // membership.
    RefreshFacts facts;
    facts.epoch_changed = binding.epoch != island.epoch;
    facts.shared = binding.shared_inputs.contains(name);
    facts.pass_invariant = island.pass_invariant_inputs.contains(name);
    facts.source = sources[i];
    facts.stable = *stable_data;
    facts.last_source = binding.last_source_pointers[i];
    facts.generation = generations[i];
    facts.last_generation = binding.last_source_generations[i];
    if (!input_needs_refresh(facts)) continue;
    // The transfer is counted before the copy, so a copy that fails afterwards still appears in
    // the statistics.
    if (auto d = classify(stats, *source, stable); !d) {
      return std::unexpected(with_context(EngineError(std::move(d.error())),
                                          fmt::format("execution island {} could not classify input '{}'", island.index, name)));
    }
    // With a CUDA device the general copy is used; otherwise the stable tensor is filled with a
    // host copy.
    if (on_device) {
      if (auto copied = stable.copy_from(*source); !copied) {
        return std::unexpected(with_context(EngineError(std::move(copied.error())),
                                            fmt::format("execution island {} could not refresh input '{}'", island.index, name)));
      }
    } else {
      VANTRO_TRY(stable.copy_from_host(*source));
    }
    // Saving the pointer and generation lets the next hit tell whether this input has changed
    // since it was copied.
    binding.last_source_pointers[i] = sources[i];
    binding.last_source_generations[i] = generations[i];
  }
  // The epoch is stamped only after the loop, so every input of this binding sees epoch_changed on
  // the first hit after the island's epoch moves.
  binding.epoch = island.epoch;

  ort::Status ran;
  // The graph path is used only when the island is capture eligible, the session has graph capture
  // enabled, and capture has not been abandoned.
  if (island.capture_eligible && island.session->graph_capture_enabled() && !island.capture_abandoned) {
    // An uncaptured binding's first graph run is preceded by a synchronization.
    if (!binding.captured) VANTRO_TRY(synchronize(island));
    stats.executions += 1;
    ran = island.session->run_with_graph_id(binding.binding, binding.graph_id);
    // If the graph run fails, capture is abandoned for the island and the same binding is run
    // again without a graph id, so executions is counted twice.
    if (!ran) {
      island.capture_blocker =
          fmt::format("island graph capture/replay failed; continuing with stable binding: {}", ran.error().display());
      island.capture_abandoned = true;
      stats.executions += 1;
      ran = island.session->run_with_binding(binding.binding);
    }
    // A successful run on this branch marks the binding captured the first time; after that, each
    // success counts as a replay.
    if (ran) {
      if (binding.captured) {
        stats.graph_replays += 1;
      } else {
        stats.graph_captures += 1;
        binding.captured = true;
      }
    }
  } else {
    stats.executions += 1;
    ran = island.session->run_with_binding(binding.binding);
  }
  // If the binding run still fails, the island switches to an eager run of the same inputs.
  if (!ran) return eager_fallback(island, env, inputs, ran.error(), started);

  VANTRO_TRY_ASSIGN(const bool sync, publish_stable_outputs(island, binding, env, true));
  if (sync) VANTRO_TRY(synchronize(island));
  add_elapsed(island, started);
  return {};
}

// Makes room for one more stable binding by dropping the least recently used ones.
void evict_for_insert(IslandRuntime& island) {
  // The limit is at least 1, and the loop runs until the size is below it, so the insertion that
  // follows keeps the count at or under the limit. Example: limit 4 with 4 bindings drops the one
  // with the smallest last_used.
  const std::size_t limit = std::max<std::size_t>(island.stable_binding_limit, 1);
  while (island.stable_bindings.size() >= limit) {
    auto oldest = std::min_element(island.stable_bindings.begin(), island.stable_bindings.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    // The subtraction is clamped so the byte counter cannot wrap below zero.
    island.statistics.stable_buffer_bytes -= std::min(island.statistics.stable_buffer_bytes, oldest->second.buffer_bytes);
    island.statistics.stable_binding_evictions += 1;
    island.stable_bindings.erase(oldest);
  }
}

// Runs eagerly first so the output shapes are known, then builds a binding from host copies of the
// inputs and new CPU output buffers with those shapes. This call's results come from the eager
// run.
std::expected<void, EngineError> run_miss_host(IslandRuntime& island, ValueEnv& env, const Inputs& inputs,
                                               std::string key, std::vector<const void*> sources,
                                               std::vector<std::uint64_t> generations, Clock::time_point started) {
  auto& stats = island.statistics;
  stats.executions += 1;
  stats.eager_runs += 1;
  VANTRO_TRY_ASSIGN(auto outputs, island.session->run(inputs));
  VANTRO_TRY_ASSIGN(auto binding, island.session->create_binding());
  std::vector<std::pair<std::string, OrtTensor>> stable_inputs;
  std::vector<std::pair<std::string, OrtTensor>> stable_outputs;
  stable_inputs.reserve(inputs.size());
  std::uint64_t bytes = 0;
  for (const auto& [name, tensor] : inputs) {
    VANTRO_TRY_ASSIGN(auto copy, host_copy(stats, *tensor));
    VANTRO_TRY(binding.bind_input(name, copy));
    bytes += byte_size(copy);
    stable_inputs.emplace_back(name, std::move(copy));
  }
  const auto& names = island.session->output_names();
  const std::size_t n = std::min(outputs.size(), names.size());
  for (std::size_t j = 0; j < n; ++j) {
    // Each output buffer takes the shape and element type of the matching eager output.
    VANTRO_TRY_ASSIGN(auto buffer, OrtTensor::allocate_cpu(outputs[j].shape(), outputs[j].element_type()));
    VANTRO_TRY_ASSIGN(auto view, OrtTensor::into_alias(std::move(buffer), outputs[j].shape()));
    // The new output buffer is counted as a host-to-host transfer of its own size.
    count_copy(stats, TransferDirection::HostToHost, byte_size(view));
    VANTRO_TRY(binding.bind_output(names[j], view));
    bytes += byte_size(view);
    stable_outputs.emplace_back(names[j], std::move(view));
  }
  // The graph id is taken before eviction and insertion, so if ids run out the cache is left as it
  // was.
  VANTRO_TRY_ASSIGN(const auto graph_id, take_graph_id(island));
  evict_for_insert(island);
  stats.stable_buffer_bytes += bytes;
  // The new binding starts uncaptured, stamped with the current epoch, and holds the source
  // pointers and generations of this call, which later hits compare against.
  island.stable_bindings.emplace(
      std::move(key), StableBinding{std::move(stable_inputs), std::move(stable_outputs), {}, std::move(sources),
                                    std::move(generations), island.epoch, graph_id, false, bytes, stats.invocations,
                                    std::move(binding)});
  VANTRO_TRY(publish_eager_outputs(island, env, std::move(outputs)));
  add_elapsed(island, started);
  return {};
}

// The device road needs a memory description of the island's CUDA device to bind outputs; this
// build has none, so the road ends at the first output.
std::expected<void, EngineError> run_miss_device(IslandRuntime& island, const Inputs& inputs, std::uint32_t device) {
  // Inputs already on the target device are aliased when try_share offers a view. Every other
  // input gets a new device buffer, filled with a counted synchronous copy when it is not empty.
  auto& stats = island.statistics;
  VANTRO_TRY_ASSIGN(auto binding, island.session->create_binding());
  std::vector<OrtTensor> stable_inputs;
  stable_inputs.reserve(inputs.size());
  for (const auto& [name, tensor] : inputs) {
    std::optional<OrtTensor> buffer;
    if (tensor->element_count() > 0) {
      VANTRO_TRY_ASSIGN(const bool host, tensor->memory_device());
      if (!host) {
        VANTRO_TRY_ASSIGN(const auto id, tensor->device_id());
        // A negative device id never matches, so such inputs are copied.
        if (id >= 0 && static_cast<std::uint32_t>(id) == device) {
          if (auto view = OrtTensor::try_share(*tensor)) {
            VANTRO_TRY_ASSIGN(auto shared, std::move(*view));
            buffer.emplace(std::move(shared));
          }
        }
      }
    }
    if (!buffer) {
      VANTRO_TRY_ASSIGN(auto fresh, OrtTensor::allocate(tensor->shape(), tensor->element_type(), island.device_allocator));
      // Empty inputs get a buffer with no copy and no statistics entry.
      if (tensor->element_count() > 0) {
        VANTRO_TRY(classify(stats, *tensor, fresh));
        VANTRO_TRY(fresh.copy_from(*tensor));
      }
      buffer.emplace(std::move(fresh));
    }
    VANTRO_TRY(binding.bind_input(name, *buffer));
    stable_inputs.push_back(std::move(*buffer));
  }
  const auto& names = island.session->output_names();
  return std::unexpected(island_error(fmt::format("execution island {} cannot bind output '{}' to its CUDA device",
                                                  island.index, names.empty() ? std::string() : names.front())));
}

// Sets island.running for as long as the guard lives and clears it on every return path, including
// errors. Copying is deleted so the flag is cleared exactly once.
struct RunningGuard {
  IslandRuntime& island;
  explicit RunningGuard(IslandRuntime& i) : island(i) { island.running = true; }
  ~RunningGuard() { island.running = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

}  // namespace

// Checks run in order: a source that is its own stable buffer needs no copy, an epoch change
// forces a copy, and then the shared, pass-invariant and plain rules follow. Example: a
// pass-invariant input at the same address with generation 5 and last generation 5 is skipped; the
// same input with generation 0 is copied.
bool input_needs_refresh(const RefreshFacts& f) {
  // A value bound as its own stable buffer has nothing to copy.
  if (f.source == f.stable) return false;
  // A replacement counts only when the generation is nonzero and differs from the one saved at the
  // last copy.
  const bool replaced = f.generation != 0 && f.generation != f.last_generation;
  if (f.epoch_changed) return true;
  // The buffer of a shared input holds what the previous run wrote in place; only a value that
  // was replaced since it was copied brings new contents.
  if (f.shared) return f.source != f.last_source || replaced;
  // A pass-invariant input is copied when its address moved, when its generation is 0, or when it
  // was replaced.
  if (f.pass_invariant) return f.source != f.last_source || f.generation == 0 || replaced;
  // Inputs that are neither shared nor pass-invariant are copied on every hit.
  return true;
}

// Returns false when overrides is null or empty, and true as soon as any component name of the
// island has an override.
bool island_overridden(const IslandRuntime& island, const workflow::ComponentOverrides* overrides) {
  if (!overrides || overrides->empty()) return false;
  return std::any_of(island.component_names.begin(), island.component_names.end(),
                     [&](const std::string& name) { return overrides->contains(name); });
}

// The override, running and session checks return before any statistics change.
std::expected<void, EngineError> run_execution_island(IslandRuntime& island, ValueEnv& env,
                                                      const workflow::ComponentOverrides* overrides) {
  const auto started = Clock::now();
  if (island_overridden(island, overrides)) {
    return std::unexpected(island_error(fmt::format(
        "execution island {} contains an application-overridden component; the caller must execute its unfused fallback",
        island.index)));
  }
  if (island.running) {
    return std::unexpected(island_error(fmt::format("execution island {} is already running", island.index)));
  }
  if (!island.session) {
    return std::unexpected(island_error(fmt::format("execution island {} has no session", island.index)));
  }
  // The guard is set up only after the checks, so a rejected reentrant call does not clear the
  // flag owned by the outer call.
  RunningGuard guard(island);

  Inputs inputs;
  inputs.reserve(island.inputs.size());
  std::vector<const void*> sources;
  std::vector<std::uint64_t> generations;
  sources.reserve(island.inputs.size());
  generations.reserve(island.inputs.size());
  // Every input is resolved before any work starts, so an unavailable value fails the call without
  // touching the cache.
  for (const auto& [name, value_name] : island.inputs) {
    const OrtTensor* value = env.get(value_name);
    if (!value) {
      return std::unexpected(island_error(fmt::format(
          "execution island {} input '{}' references unavailable workflow value '{}'", island.index, name, value_name)));
    }
    inputs.emplace_back(name, value);
  }
  for (const auto& [name, value] : inputs) {
    const void* address = nullptr;
    std::uint64_t generation = 0;
    // Empty tensors keep a null address and generation 0.
    if (value->element_count() > 0) {
      auto data = value->data_ptr();
      if (!data) {
        return std::unexpected(with_context(
            EngineError(std::move(data.error())),
            fmt::format("execution island {} input '{}' has no tensor data", island.index, name)));
      }
      address = *data;
      // The generation is looked up by the workflow value name mapped to this input.
      generation = env.generation(island.inputs.at(name));
    }
    sources.push_back(address);
    generations.push_back(generation);
  }
  auto key = signature_key(inputs);
  // The invocation count rises before dispatch, and the hit and miss paths stamp last_used with
  // it.
  island.statistics.invocations += 1;

  if (auto it = island.stable_bindings.find(key); it != island.stable_bindings.end()) {
    return run_hit(island, it->second, env, inputs, sources, generations, started);
  }
  // Without a device allocator, a miss takes the host path. Otherwise the island's session must
  // report an NVIDIA device.
  if (!island.device_allocator) {
    return run_miss_host(island, env, inputs, std::move(key), std::move(sources), std::move(generations), started);
  }
  const auto device = island.session->nvidia_device_id();
  if (!device) {
    return std::unexpected(
        island_error(fmt::format("execution island {} is capture eligible but has no CUDA device", island.index)));
  }
  return run_miss_device(island, inputs, *device);
}

// Host values are cloned. Non-host values are copied into a new CPU tensor, and classify counts
// that copy by where each tensor lives, which for a device value is DeviceToHost.
std::expected<OrtTensor, EngineError> materialize_island_value_on_host(IslandRuntime& island, const OrtTensor& value) {
  VANTRO_TRY_ASSIGN(const bool host, value.memory_device());
  if (host) return workflow::clone_value(value);
  if (!island.session || !island.session->nvidia_device_id()) {
    return std::unexpected(island_error(
        fmt::format("execution island {} cannot materialize a non-host value without a CUDA device", island.index)));
  }
  VANTRO_TRY_ASSIGN(auto copy, OrtTensor::allocate_cpu(value.shape(), value.element_type()));
  VANTRO_TRY(classify(island.statistics, value, copy));
  VANTRO_TRY(copy.copy_from(value));
  return copy;
}

std::expected<ort::Session, EngineError> create_island_session(std::shared_ptr<const ort::OrtEnvironment> env,
                                                               std::uint64_t index, const FusedModelSource& source,
                                                               const ort::SessionConfig& config) {
  // In-memory model bytes create a session named "workflow-island-<index>"; otherwise the model is
  // loaded from its file path.
  if (const auto* bytes = std::get_if<std::string_view>(&source.model)) {
    VANTRO_TRY_ASSIGN(auto session,
                      ort::Session::create_from_memory(std::move(env), fmt::format("workflow-island-{}", index), *bytes,
                                                       config));
    return session;
  }
  VANTRO_TRY_ASSIGN(auto session,
                    ort::Session::create(std::move(env), std::get<std::filesystem::path>(source.model).string(), config));
  return session;
}

void clear_stable_bindings(IslandRuntime& island) {
  // All bindings are dropped, so the byte counter is reset to zero instead of being reduced entry
  // by entry.
  island.stable_bindings.clear();
  island.statistics.stable_buffer_bytes = 0;
}

}  // namespace vantro::engine::islands
