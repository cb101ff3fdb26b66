/*
 * Checks, before a component runs, that every indexed-scatter state service group it writes
 * through is consistent. A group is checked only when its scatter names a write-indices port for
 * this component and that port is bound in the inputs. For such a group, the capacity scalar is
 * read and a sequence axis is required. Each bound state value's extent on that axis must equal
 * the capacity, and every write destination and any logical length must fall within it. The first
 * violation is returned.
 */
#include "pipeline/workflow/state_groups.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/errors/component_errors.hpp"

namespace vantro::engine::workflow {
namespace {

// Looks up a named value and converts it to 64-bit integers. A missing value fails with the plain
// unavailable message, while a failed conversion carries the caller's context.
std::expected<std::vector<std::int64_t>, EngineError> read_i64(const ValueEnv& env, const std::string& name,
                                                               std::string context) {
  const auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow value '{}' is unavailable", name)));
  auto ints = value->to_vec_i64();
  if (!ints) return std::unexpected(EngineError(std::move(ints.error())).with_context(std::move(context)));
  return std::move(*ints);
}

}  // namespace

std::expected<void, EngineError> check_state_service_groups(const metadata::WorkflowSpecWire& spec,
                                                            std::string_view component,
                                                            const metadata::StringMap& inputs, const ValueEnv& env) {
  // Without a serving section there are no groups, so nothing is checked.
  if (!spec.serving) return {};
  for (const auto& [group_name, group] : spec.serving->state_service.groups) {
    if (!group.update) continue;
    const auto* scatter = std::get_if<metadata::IndexedScatterUpdate>(&*group.update);
    if (!scatter) continue;
    auto port = scatter->write_indices_ports.find(std::string(component));
    if (port == scatter->write_indices_ports.end()) continue;
    auto bound = inputs.find(port->second);
    if (bound == inputs.end()) continue;
    const std::string& destinations_name = bound->second;
    // Checked on its own so that a missing capacity gets the plain unavailable message rather than
    // a scalar-read error.
    if (!env.contains(scatter->capacity)) {
      return std::unexpected(workflow_error(fmt::format("workflow value '{}' is unavailable", scatter->capacity)));
    }
    auto capacity = read_workflow_scalar(env, scatter->capacity);
    if (!capacity) {
      return std::unexpected(std::move(capacity.error())
                                 .with_context(fmt::format("state service group '{}' capacity '{}'", group_name, scatter->capacity)));
    }
    const auto c = *capacity;
    // Zero capacity would put every destination out of range, so it is refused up front with its
    // own message.
    if (c == 0) {
      return std::unexpected(workflow_error(fmt::format(
          "state service group '{}' declares capacity '{}' = 0, so no write destination is legal", group_name, scatter->capacity)));
    }
    if (!group.sequence_axis) {
      return std::unexpected(workflow_error(fmt::format("state service group '{}' uses indexed_scatter without a sequence_axis", group_name)));
    }
    const auto axis = *group.sequence_axis;
    if (auto states = group.ports.find(std::string(component)); states != group.ports.end()) {
      for (const auto& [state, alias] : states->second) {
        auto value_name = inputs.find(alias.input);
        // A state port whose input is unbound, or whose value is absent from env, is skipped
        // rather than refused.
        if (value_name == inputs.end()) continue;
        const auto* value = env.get(value_name->second);
        if (!value) continue;
        const auto& shape = value->shape();
        // An axis past the value's rank, or a negative extent, is refused. For example, shape [2,
        // 8] with axis 1 and capacity 8 passes.
        if (axis >= shape.size() || shape[axis] < 0) {
          return std::unexpected(workflow_error(fmt::format(
              "state service group '{}' declares sequence_axis {} but state '{}' value '{}' has shape [{}]", group_name, axis,
              state, value_name->second, fmt::join(shape, ", "))));
        }
        if (static_cast<std::uint64_t>(shape[axis]) != c) {
          return std::unexpected(workflow_error(fmt::format(
              "state service group '{}' state '{}' value '{}' has extent {} along sequence_axis {}, but the group declares "
              "a fixed capacity of {}",
              group_name, state, value_name->second, shape[axis], axis, c)));
        }
      }
    }
    VANTRO_TRY_ASSIGN(const auto destinations,
                      read_i64(env, destinations_name,
                               fmt::format("state service group '{}' write destinations '{}' must be an integer vector",
                                           group_name, destinations_name)));
    for (std::size_t r = 0; r < destinations.size(); ++r) {
      const auto d = destinations[r];
      // Valid destinations run from 0 to capacity - 1, so with capacity 8 both -1 and 8 are
      // refused.
      if (d < 0 || static_cast<std::uint64_t>(d) >= c) {
        return std::unexpected(workflow_error(fmt::format(
            "state service group '{}' would write row {} to position {}, outside its capacity of {}", group_name, r, d, c)));
      }
    }
    // Logical lengths are optional and are checked only when the group names them and the value
    // exists in env.
    if (group.logical_lengths && env.contains(*group.logical_lengths)) {
      VANTRO_TRY_ASSIGN(const auto lengths,
                        read_i64(env, *group.logical_lengths,
                                 fmt::format("state service group '{}' logical_lengths '{}' must be an integer vector",
                                             group_name, *group.logical_lengths)));
      for (std::size_t r = 0; r < lengths.size(); ++r) {
        // Unlike a destination, a length may equal the capacity: capacity 8 allows lengths 0
        // through 8.
        if (lengths[r] < 0 || static_cast<std::uint64_t>(lengths[r]) > c) {
          return std::unexpected(workflow_error(fmt::format(
              "state service group '{}' declares row {} valid to length {}, beyond its capacity of {}", group_name, r, lengths[r], c)));
        }
      }
      // This count check comes after the per-row range check, so an out-of-range length is
      // reported before a count mismatch.
      if (lengths.size() != destinations.size()) {
        return std::unexpected(workflow_error(fmt::format(
            "state service group '{}' has {} logical lengths but {} write destinations; every row writes on every step",
            group_name, lengths.size(), destinations.size())));
      }
    }
  }
  return {};
}

}  // namespace vantro::engine::workflow
