/*
 * Finds a head graph's KV port pairs, derives their geometry, and runs one head step.
 * collect_head_kv_ports produces the ports that kv_geometry and bind_head_past_kv consume.
 * run_head_step clears the shared IoBinding, then binds the step inputs, the mask and position
 * controls, the past KV and the host outputs in that order. After the run it files each present
 * output under its past input name, so the result can be bound as the next step's retained KV.
 * step_controls builds the int64 mask and position tensors, and last_row_f32 reads the trailing
 * row of an output.
 */
#include "mtp/head_kv.hpp"

#include <fmt/format.h>

#include <limits>

#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/kv_abi.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/port_names.hpp"

namespace vantro::ort::heads {
namespace {

// Returns the first port whose name satisfies port_name_matches, so the session's port order
// decides between several matches; null when none matches.
const IoInfo* find_port(const std::vector<IoInfo>& ports, const char* expected) {
  for (const auto& port : ports) {
    if (port_name_matches(port.name, expected)) return &port;
  }
  return nullptr;
}

// Float32 and Float16 are accepted for every head kind; BFloat16 only when allow_bf16_kv is set,
// which kMtp sets and kEagle3 does not.
bool allowed_kv_type(TensorElementType type, HeadKind kind) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         (kind.allow_bf16_kv && type == TensorElementType::BFloat16);
}

}  // namespace

const IoInfo* find_input(const Session& session, const char* expected) {
  return find_port(session.inputs(), expected);
}
const IoInfo* find_output(const Session& session, const char* expected) {
  return find_port(session.outputs(), expected);
}

Result<std::vector<HeadKvPort>> collect_head_kv_ports(const Session& session, HeadKind kind) {
  std::vector<HeadKvPort> ports;
  for (const auto& output : session.outputs()) {
    const auto lowered = strings::ascii_lower(output.name);
    // The match is case-insensitive: lowercasing lets an output such as 'Present.0.Key' qualify
    // because it then contains both 'present' and 'key'.
    const bool kv_like = lowered.find("present") != std::string::npos &&
                         (lowered.find("key") != std::string::npos || lowered.find("value") != std::string::npos);
    if (!kv_like) continue;
    // Outputs whose name yields no KV suffix are skipped rather than rejected, as are outputs with
    // no matching input below.
    const auto suffix = kv_port_suffix(output.name);
    if (!suffix) continue;
    const IoInfo* past = nullptr;
    for (const auto& input : session.inputs()) {
      // The past input is the first input with an equal suffix; comparing the optionals means an
      // input with no suffix never matches this output's engaged suffix.
      if (kv_port_suffix(input.name) == suffix) {
        past = &input;
        break;
      }
    }
    if (!past) continue;
    // Type and rank are checked on the matched past input, not on the present output, and one bad
    // input fails the whole collection.
    if (!allowed_kv_type(past->element_type, kind)) {
      return invalid(fmt::format("{} KV input '{}' must be {}, got {}", kind.label, past->name,
                                 kind.allow_bf16_kv ? "Float32, Float16, or BFloat16" : "Float32 or Float16",
                                 element_type_name(past->element_type)));
    }
    // seq_axis is rank minus 2, so rank 4 [batch, heads, seq, dim] gives 2; rank 2 would put it on
    // the batch axis, hence the minimum of 3.
    if (past->dims.size() < 3) {
      return invalid(
          fmt::format("{} KV input '{}' has unsupported shape {}", kind.label, past->name, shape_display(past->dims)));
    }
    ports.push_back(HeadKvPort{past->name, output.name, past->dims, past->element_type, past->dims.size() - 2});
  }
  return ports;
}

// Heads and head dim come from the first port only; any value below 2, including dynamic -1 and 0,
// is clamped to 1. For example, dims [1,8,-1,64] give kv_heads 8 and head_dim 64. With no ports
// the geometry stays default-constructed.
HeadKvGeometry kv_geometry(std::span<const HeadKvPort> ports) {
  HeadKvGeometry g;
  if (ports.empty()) return g;
  const auto& first = ports.front();
  auto at_least_one = [](std::int64_t d) { return d < 2 ? std::uint64_t{1} : static_cast<std::uint64_t>(d); };
  g.kv_heads = at_least_one(first.dims[1]);
  g.head_dim = at_least_one(first.dims.back());
  g.kv_element_type = first.element_type;
  std::vector<HeadKvPair> pairs;
  pairs.reserve(ports.size());
  for (const auto& p : ports) pairs.push_back(HeadKvPair{p.input_name, p.output_name});
  // The layer count comes from count_key_inputs over the name pairs, not from ports.size().
  g.layers = count_key_inputs(pairs);
  return g;
}

Status bind_head_past_kv(IoBinding& binding, std::span<const HeadKvPort> ports, const KvMap& retained,
                         bool stateless_kv, HeadKind kind, std::vector<OrtTensor>& keep) {
  // Reserving up front means later push_backs never reallocate, so tensors already bound from keep
  // are not relocated during the loop.
  keep.reserve(keep.size() + ports.size());
  for (const auto& port : ports) {
    // In stateless mode any retained tensor is ignored and every port gets a fresh empty past.
    if (!stateless_kv) {
      if (auto it = retained.find(port.input_name); it != retained.end()) {
        VANTRO_TRY(binding.bind_input(port.input_name, *it->second));
        continue;
      }
    }
    // Batch is forced to 1 and the seq axis to 0, and every other axis must be statically
    // positive. For example, [-1,8,-1,64] with seq_axis 2 becomes [1,8,0,64], while [-1,-1,-1,64]
    // fails at dimension 1.
    std::vector<std::int64_t> shape = port.dims;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (d == 0) {
        shape[d] = 1;
      } else if (d == port.seq_axis) {
        shape[d] = 0;
      } else if (shape[d] < 1) {
        return invalid(
            fmt::format("cannot infer static dimension {} for empty {} KV input '{}'", d, kind.label, port.input_name));
      }
    }
    VANTRO_TRY_ASSIGN(auto cpu, Allocator::default_cpu());
    VANTRO_TRY_ASSIGN(auto empty, OrtTensor::allocate(std::move(shape), port.element_type, std::move(cpu)));
    keep.push_back(std::move(empty));
    VANTRO_TRY(binding.bind_input(port.input_name, keep.back()));
  }
  return {};
}

Result<HeadStepOutputs> run_head_step(const Session& session, IoBinding& binding, const HeadStepInputs& inputs,
                                      const StepControls& controls, std::span<const HeadKvPort> kv_ports,
                                      const KvMap& retained, bool stateless_kv, HeadKind kind) {
  // Holds the empty past tensors bound below; it lives until this function returns, after the run
  // has finished.
  std::vector<OrtTensor> empties;
  // The same IoBinding is reused across steps, so clearing first drops the previous step's
  // bindings.
  VANTRO_TRY(binding.clear());
  for (const auto& [name, tensor] : inputs.named) VANTRO_TRY(binding.bind_input(name, *tensor));
  // A control is bound only when it was built and the graph exposes the matching port.
  if (controls.attention_mask && inputs.attention_mask_port) {
    VANTRO_TRY(binding.bind_input(*inputs.attention_mask_port, *controls.attention_mask));
  }
  if (controls.position_ids && inputs.position_ids_port) {
    VANTRO_TRY(binding.bind_input(*inputs.position_ids_port, *controls.position_ids));
  }
  VANTRO_TRY(bind_head_past_kv(binding, kv_ports, retained, stateless_kv, kind, empties));
  VANTRO_TRY_ASSIGN(auto cpu, MemoryInfo::cpu());
  const auto& names = session.output_names();
  // Every session output is bound to CPU memory; the loop below then pairs outputs with names by
  // index, stopping at the shorter list.
  for (const auto& name : names) VANTRO_TRY(binding.bind_output_to_device(name, cpu));
  VANTRO_TRY(session.run_with_binding(binding));
  VANTRO_TRY_ASSIGN(auto outputs, binding.output_tensors());
  // Maps each present output name to its past input name, so next_kv is keyed the way
  // bind_head_past_kv looks up retained tensors.
  const auto present_to_past = kv_present_to_past_names(kv_ports);
  HeadStepOutputs sorted;
  for (std::size_t i = 0; i < outputs.size() && i < names.size(); ++i) {
    if (auto it = present_to_past.find(names[i]); it != present_to_past.end()) {
      sorted.next_kv[it->second] = std::make_shared<OrtTensor>(std::move(outputs[i]));
    } else {
      sorted.named.insert_or_assign(names[i], std::move(outputs[i]));
    }
  }
  return sorted;
}

// The counts and start+seq must fit in int64 because the tensors carry int64 shapes and values.
// For example, batch 2, seq 3, total 10 and start 7 give a 2x10 mask of ones and positions
// [7,8,9,7,8,9].
Result<StepControls> step_controls(bool has_mask, bool has_positions, std::uint64_t batch, std::uint64_t seq,
                                   std::uint64_t total, std::uint64_t start) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t mask_count = 0, position_count = 0, last = 0;
  if (batch > kMax || total > kMax || __builtin_mul_overflow(batch, total, &mask_count) ||
      __builtin_mul_overflow(batch, seq, &position_count) || __builtin_add_overflow(start, seq, &last) ||
      last > kMax) {
    return invalid("head step size exceeds i64");
  }
  StepControls controls;
  const auto b = static_cast<std::int64_t>(batch);
  if (has_mask) {
    VANTRO_TRY_ASSIGN(auto mask, OrtTensor::from_vec_i64(std::vector<std::int64_t>(mask_count, 1),
                                                         {b, static_cast<std::int64_t>(total)}));
    controls.attention_mask.emplace(std::move(mask));
  }
  if (has_positions) {
    std::vector<std::int64_t> positions(position_count);
    // i % seq restarts the positions for each batch row; when seq or batch is 0, position_count is
    // 0 and the loop never divides.
    for (std::uint64_t i = 0; i < position_count; ++i) positions[i] = static_cast<std::int64_t>(start + i % seq);
    VANTRO_TRY_ASSIGN(auto ids, OrtTensor::from_vec_i64(std::move(positions), {b, static_cast<std::int64_t>(seq)}));
    controls.position_ids.emplace(std::move(ids));
  }
  return controls;
}

// Converts the whole tensor to f32 and keeps the final width values. For example, length 12 with
// width 4 returns values 8..11, and length 10 with width 4 fails. Width 0 with length 0 is the
// only accepted empty case.
Result<std::vector<float>> last_row_f32(const OrtTensor& tensor, std::uint64_t width) {
  VANTRO_TRY_ASSIGN(auto values, tensor.to_vec_f32_lossy());
  const auto length = static_cast<std::uint64_t>(values.size());
  if (width == 0 && length == 0) return std::vector<float>();
  if (width == 0 || length < width || length % width != 0) {
    return invalid(fmt::format("EAGLE-3 output length {} is not a positive multiple of width {}", length, width));
  }
  return std::vector<float>(values.end() - static_cast<std::ptrdiff_t>(width), values.end());
}

}  // namespace vantro::ort::heads
