// Value operations of a workflow pass: contract checks with symbol learning, literals, integer
// controls, predicates and branch keys.
#pragma once

#include <array>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::workflow {

using SymbolBindings = std::unordered_map<std::string, std::int64_t, ValueNameHash, std::equal_to<>>;
using ExemptSymbols = std::set<std::string, std::less<>>;

// The symbols one invocation binds: a short flat list that allocates only past its inline room.
// Keys view the contracts' own strings, which must outlive the list.
class LocalSymbols {
 public:
  // Scans entries in bind order and returns the first whose key equals name, or null when none
  // does. A pointer into the spilled part can be invalidated by a later bind that makes spill_
  // reallocate.
  const std::int64_t* find(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (at(i).first == name) return &at(i).second;
    }
    return nullptr;
  }
  // Appends without looking for an earlier entry, so binding a name twice keeps both and find
  // returns the first. The first eight binds fill inline_; the ninth goes to spill_[0].
  void bind(std::string_view name, std::int64_t value) {
    if (size_ < kInline) {
      inline_[size_] = {name, value};
    } else {
      spill_.emplace_back(name, value);
    }
    ++size_;
  }
  // Calls f with each name and value in bind order, duplicates included.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f(at(i).first, at(i).second);
  }

 private:
  static constexpr std::size_t kInline = 8;
  // Maps a position to its slot: positions below kInline are in inline_, later ones at i - kInline
  // in spill_, so i = 10 reads spill_[2]. Only positions below size_ hold entries.
  const std::pair<std::string_view, std::int64_t>& at(std::size_t i) const {
    return i < kInline ? inline_[i] : spill_[i - kInline];
  }
  std::array<std::pair<std::string_view, std::int64_t>, kInline> inline_{};
  std::vector<std::pair<std::string_view, std::int64_t>> spill_;
  // Counts every bound entry; once past kInline, spill_ holds size_ - kInline of them.
  std::size_t size_ = 0;
};

EngineError workflow_error(std::string text);

std::expected<ort::TensorElementType, EngineError> parse_contract_dtype(std::string_view name, std::string_view dtype);
// With `own_axis`, the contract's entry on that axis takes the value's own extent.
std::expected<void, EngineError> check_value_contract(std::string_view name, const WorkflowValue& value,
                                                      const metadata::TensorContract& contract,
                                                      SymbolBindings& symbols, const ExemptSymbols& exempt,
                                                      std::optional<std::size_t> own_axis = std::nullopt);
// Same check for a single invocation, learning symbols into a LocalSymbols instead of the shared
// map, and with no own_axis option.
std::expected<void, EngineError> check_value_contract(std::string_view name, const WorkflowValue& value,
                                                      const metadata::TensorContract& contract,
                                                      LocalSymbols& symbols, const ExemptSymbols& exempt);
// Takes the bindings read-only, so resolving a shape cannot bind a new symbol through them.
std::expected<std::vector<std::int64_t>, EngineError> resolve_contract_shape(const metadata::TensorContract& contract,
                                                                             const SymbolBindings& symbols);
// Builds a value from a literal with an explicitly given dtype and shape; the overload below is
// given a contract in their place.
std::expected<WorkflowValue, EngineError> materialize_literal(const metadata::LiteralValue& literal,
                                                              std::string_view dtype,
                                                              const std::vector<std::uint64_t>& shape);
std::expected<WorkflowValue, EngineError> materialize_literal_for_contract(const metadata::LiteralValue& literal,
                                                                           const metadata::TensorContract& contract);
// The readers below each look up the value called name in env and report failure through the
// EngineError of the expected.
std::expected<std::uint64_t, EngineError> read_workflow_scalar(const ValueEnv& env, std::string_view name);
std::expected<std::vector<std::uint64_t>, EngineError> read_integer_control(const ValueEnv& env, std::string_view name);
std::expected<std::vector<std::uint8_t>, EngineError> eval_workflow_predicate(const ValueEnv& env, std::string_view name);
std::expected<std::vector<std::uint8_t>, EngineError> all_rows_active_mask(const ValueEnv& env, std::string_view name);
std::expected<std::string, EngineError> branch_case_key(const ValueEnv& env, std::string_view name);
std::expected<void, EngineError> check_state_growth(std::string_view name, const WorkflowValue& previous,
                                                    const WorkflowValue& next, const metadata::WorkflowStateCell& cell,
                                                    const ValueEnv& env);
// Narrows 64-bit integers to 32-bit ones; a value outside the 32-bit range is refused.
std::expected<std::vector<std::int32_t>, EngineError> narrow_to_int32(std::string_view name,
                                                                      std::span<const std::int64_t> values);
// A copy of every value, under the same names.
std::expected<ValueEnv, EngineError> snapshot_value_env(const ValueEnv& env);
// Copying returns an expected, so cloning a value can fail with an EngineError.
std::expected<WorkflowValue, EngineError> clone_value(const WorkflowValue& value);

}  // namespace vantro::engine::workflow
