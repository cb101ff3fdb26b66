/*
 * Validates batched workflow values and decides whether a component may run a batch.
 * value_request_count finds how many logical requests a tensor carries from its declared layout.
 * An aligned layout gives that count directly and an expanded layout gives it after dividing by a
 * factor. A token-packed layout gives it after walking chained offset/owner companion tensors.
 * RequestCountTracker makes every batched value agree with the first one recorded. For components
 * that declare batch capacity, admit_component_batch first counts requests, then
 * plan_batch_admission classifies each capacity symbol. It then measures those symbols and hands
 * them to the scheduler's admission policy. Errors travel as a flat BatchingError (kind plus
 * generic a/b/c/level/other fields) that typed() reinterprets per kind.
 */
#include "pipeline/turns/batching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vantro/base/try.hpp"
#include "vantro/scheduler/scheduler.hpp"

namespace vantro::engine::turns {

namespace {

using Kind = BatchingError::Kind;
using metadata::BatchLayout;
using metadata::TensorContract;

// Wraps an error so it can be returned from any BatchResult function.
std::unexpected<BatchingError> err(BatchingError e) { return std::unexpected(std::move(e)); }

// Fills only the fields every kind shares; callers set the kind-specific fields (a, b, c, level,
// other, companion, text) afterwards.
BatchingError make(Kind kind, std::string_view component, std::string_view value = {}) {
  BatchingError e;
  e.kind = kind;
  e.component = std::string(component);
  e.value = std::string(value);
  return e;
}

// A default-constructed error stands for allocation failure; display() and
// engine_error_from_batching treat any error whose typed() is none as out of memory.
BatchingError out_of_memory() { return BatchingError{}; }

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  // Runs the body under base::guard so a base::Failure becomes the out-of-memory error instead of
  // escaping; the body's result type must accept std::unexpected<BatchingError>.
  return base::guard([](const base::Failure&) { return std::unexpected(out_of_memory()); }, std::forward<Body>(body));
}

// The axis along which a layout carries requests, when it does.
std::optional<std::uint64_t> batch_axis(const BatchLayout& layout) {
  // Only these three layouts carry requests; any other layout yields none, and the value does not
  // take part in request counting.
  if (const auto* a = std::get_if<metadata::RequestAligned>(&layout)) return a->axis;
  if (const auto* e = std::get_if<metadata::RequestExpanded>(&layout)) return e->axis;
  if (const auto* p = std::get_if<metadata::TokenPacked>(&layout)) return p->axis;
  return std::nullopt;
}

// Null when the dimension is a fixed extent rather than a named symbol.
const std::string* symbol_of(const metadata::TensorDimension& dim) { return std::get_if<std::string>(&dim); }

BatchResult<std::vector<OwnershipCompanions>> read_companions(std::string_view component, std::string_view value,
                                                              const metadata::TokenPacked& packed,
                                                              const ValueLookup& lookup) {
  // One entry per ownership level, in level order, so levels[k] pairs with packed.levels[k].
  std::vector<OwnershipCompanions> levels;
  for (std::size_t level = 0; level < packed.levels.size(); ++level) {
    OwnershipCompanions read;
    // Each tuple binds a kind label, the companion's tensor name and the vector to fill, so one
    // body reads both offsets and owner; `into` writes straight into `read`.
    for (const auto& [kind, name, into] :
         {std::tuple<const char*, const std::string&, std::vector<std::int64_t>&>{"offsets", packed.levels[level].offsets,
                                                                                  read.offsets},
          {"owner", packed.levels[level].owner, read.owner}}) {
      const ort::OrtTensor* tensor = lookup(name);
      if (!tensor) {
        auto e = make(Kind::MissingCompanion, component, value);
        e.level = level;
        e.other = kind;
        e.companion = name;
        return err(std::move(e));
      }
      // Staging fails as InvalidCompanion unless the tensor is a one-dimensional int64 tensor
      // readable on the host.
      VANTRO_TRY_ASSIGN(into, stage_device_ownership_metadata(component, value, level, kind, name, *tensor));
    }
    levels.push_back(std::move(read));
  }
  return levels;
}

BatchResult<std::uint64_t> packed_request_count(std::string_view component, std::string_view value,
                                                const ort::OrtTensor& tensor, const metadata::TokenPacked& packed,
                                                const ValueLookup& lookup, std::optional<std::uint64_t> expected) {
  // Only packing along axis 0 is supported, since the payload extent is read from shape()[0]
  // below.
  if (packed.axis != 0) {
    auto e = make(Kind::PackedAxis, component, value);
    e.a = static_cast<std::int64_t>(packed.axis);
    return err(std::move(e));
  }
  const std::uint64_t depth = packed.levels.size();
  // Checked before any companion is read, so a bad depth never triggers lookups.
  if (depth == 0 || depth > kMaxOwnershipDepth) {
    auto e = make(Kind::OwnershipDepth, component, value);
    e.a = static_cast<std::int64_t>(depth);
    e.b = kMaxOwnershipDepth;
    return err(std::move(e));
  }
  VANTRO_TRY_ASSIGN(auto levels, read_companions(component, value, packed, lookup));
  // Tagging "payload" makes typed() report CompanionKind::Payload; level keeps its default because
  // the payload belongs to no level.
  const auto payload_error = [&](std::string text) {
    auto e = make(Kind::InvalidCompanion, component, value);
    e.other = "payload";
    e.companion = std::string(value);
    e.text = std::move(text);
    return err(std::move(e));
  };
  // Rank is checked before shape()[0] is indexed; a negative extent marks an unknown dimension.
  if (tensor.shape().empty()) return payload_error("packed value must have rank at least one");
  if (tensor.shape()[0] < 0)
    return payload_error(fmt::format("packed axis extent must be non-negative, got {}", tensor.shape()[0]));
  return validate_packed_ownership(component, value, static_cast<std::uint64_t>(tensor.shape()[0]), levels, depth,
                                   expected);
}

// One level: offsets cut `units` units into spans; returns the number of spans.
BatchResult<std::uint64_t> validate_level(std::string_view component, std::string_view value, std::uint64_t level,
                                          std::uint64_t units, const OwnershipCompanions& c) {
  const auto base = [&](Kind kind) {
    auto e = make(kind, component, value);
    e.level = level;
    return e;
  };
  // An empty offsets list cannot hold the leading zero, so it is reported as index 0 with offset
  // -1.
  if (c.offsets.empty()) {
    auto e = base(Kind::InvalidOffset);
    e.a = 0;
    e.b = -1;
    return err(std::move(e));
  }
  for (std::size_t i = 0; i < c.offsets.size(); ++i) {
    const std::int64_t o = c.offsets[i];
    // Offsets must start at 0 and never decrease; equal neighbours form empty spans, e.g.
    // [0,2,2,5] over 5 units gives 3 spans with the middle one empty.
    if (o < 0 || (i == 0 && o != 0) || (i > 0 && o < c.offsets[i - 1])) {
      auto e = base(Kind::InvalidOffset);
      e.a = static_cast<std::int64_t>(i);
      e.b = o;
      return err(std::move(e));
    }
  }
  // The last offset must close exactly on the unit count so the spans cover every unit once; the
  // loop above already ensured it is non-negative.
  if (static_cast<std::uint64_t>(c.offsets.back()) != units) {
    auto e = base(Kind::TerminalExtent);
    e.a = c.offsets.back();
    e.b = static_cast<std::int64_t>(units);
    return err(std::move(e));
  }
  // One owner entry per unit.
  if (c.owner.size() != units) {
    auto e = base(Kind::OwnerExtent);
    e.a = static_cast<std::int64_t>(c.owner.size());
    e.b = static_cast<std::int64_t>(units);
    return err(std::move(e));
  }
  // Example: offsets [0,2,5], owner [0,0,1,1,1], units 5 gives 2 spans, and units 2..4 must be
  // owned by span 1; the 2 becomes the next level's unit count.
  const std::uint64_t spans = c.offsets.size() - 1;
  for (std::uint64_t j = 0; j < spans; ++j) {
    for (auto i = static_cast<std::uint64_t>(c.offsets[j]); i < static_cast<std::uint64_t>(c.offsets[j + 1]); ++i) {
      const std::int64_t owner = c.owner[i];
      // Range is checked before order, so a negative or too-large owner is reported as
      // OwnerOutsideLevel rather than OwnerOrder.
      if (owner < 0 || static_cast<std::uint64_t>(owner) >= spans) {
        auto e = base(Kind::OwnerOutsideLevel);
        e.a = static_cast<std::int64_t>(i);
        e.b = owner;
        e.c = static_cast<std::int64_t>(spans);
        return err(std::move(e));
      }
      // Each unit's owner must be the span that contains it, which forces owners to be sorted and
      // contiguous.
      if (static_cast<std::uint64_t>(owner) != j) {
        auto e = base(Kind::OwnerOrder);
        e.a = static_cast<std::int64_t>(i);
        e.b = owner;
        e.c = static_cast<std::int64_t>(j);
        return err(std::move(e));
      }
    }
  }
  return spans;
}

// Reports the first recorded value and its count against the value that disagreed.
BatchingError mismatch(std::string_view component, const std::pair<std::string, std::uint64_t>& first,
                       std::string_view value, std::uint64_t count) {
  auto e = make(Kind::RequestCountMismatch, component, first.first);
  e.a = static_cast<std::int64_t>(first.second);
  e.other = std::string(value);
  e.b = static_cast<std::int64_t>(count);
  return e;
}

// The policy's refusal with each named symbol's measured extent.
BatchFootprintError footprint_error(const scheduler::BatchPolicyError& error,
                                    const std::map<std::string, std::uint64_t>& measured) {
  using P = scheduler::BatchPolicyError;
  using F = BatchFootprintError;
  // A symbol the policy names but that was never measured is reported with extent 0.
  const auto extents = [&](const std::vector<std::string>& symbols) {
    DimensionExtents out;
    for (const auto& symbol : symbols) {
      auto it = measured.find(symbol);
      out.emplace_back(symbol, it == measured.end() ? 0 : it->second);
    }
    return out;
  };
  if (const auto* e = std::get_if<P::MissingAggregation>(&error.value)) return F{F::MissingAggregation{e->symbol}};
  if (const auto* e = std::get_if<P::MissingDimension>(&error.value)) return F{F::MissingDimension{e->sequence_id, e->symbol}};
  if (const auto* e = std::get_if<P::MissingMaterializedDimension>(&error.value))
    return F{F::MissingMaterializedDimension{e->symbol}};
  if (const auto* e = std::get_if<P::DimensionOverflow>(&error.value)) return F{F::DimensionOverflow{e->symbol}};
  if (const auto* e = std::get_if<P::FootprintOverflow>(&error.value)) return F{F::FootprintOverflow{extents(e->dimensions)}};
  if (const auto* e = std::get_if<P::BudgetExceeded>(&error.value))
    return F{F::BudgetExceeded{e->sequence_id, extents(e->dimensions), e->materialized, e->max_total}};
  if (const auto* e = std::get_if<P::MaterializedBudgetExceeded>(&error.value))
    return F{F::MaterializedBudgetExceeded{extents(e->dimensions), e->materialized, e->max_total}};
  // Any policy error not matched above becomes ZeroContributionLimit.
  return F{F::ZeroContributionLimit{}};
}

BatchingError missing_dimension(std::string_view component, std::string symbol) {
  return make(Kind::MissingCapacityDimension, component, symbol);
}

}  // namespace

// Reinterprets the generic fields per kind; u() turns signed fields into unsigned counts, while
// fields that may legitimately be negative stay signed.
std::optional<BatchAdmissionError> BatchingError::typed() const {
  using B = BatchAdmissionError;
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  // Anything other than "owner" or "payload" is read as the offsets companion.
  const auto companion_kind = [&] {
    return other == "owner" ? CompanionKind::Owners : other == "payload" ? CompanionKind::Payload : CompanionKind::Offsets;
  };
  switch (kind) {
    case Kind::PackedAxis: return B{B::PackedAxis{component, value, u(a)}};
    case Kind::OwnershipDepth: return B{B::OwnershipDepth{component, value, u(a), u(b)}};
    case Kind::MissingCompanion: return B{B::MissingCompanion{component, value, level, companion_kind(), companion}};
    case Kind::InvalidCompanion:
      return B{B::InvalidCompanion{component, value, level, companion_kind(), companion, text}};
    // b stays signed because an empty offsets list is reported with offset -1.
    case Kind::InvalidOffset: return B{B::InvalidOffset{component, value, level, u(a), b}};
    case Kind::TerminalExtent: return B{B::TerminalExtent{component, value, level, u(a), u(b)}};
    case Kind::OwnerExtent: return B{B::OwnerExtent{component, value, level, u(a), u(b)}};
    // b stays signed because the offending owner may be negative.
    case Kind::OwnerOutsideLevel: return B{B::OwnerOutsideLevel{component, value, level, u(a), b, u(c)}};
    case Kind::OwnerOrder: return B{B::OwnerOrder{component, value, level, u(a), u(b), u(c)}};
    case Kind::RequestExtent: return B{B::RequestExtent{component, value, u(a), u(b)}};
    case Kind::RequestCountMismatch: return B{B::RequestCountMismatch{component, value, u(a), other, u(b)}};
    case Kind::MissingBatchInput: return B{B::MissingBatchInput{component, value}};
    case Kind::UndeclaredCapacity: return B{B::UndeclaredCapacity{component, u(a)}};
    case Kind::ContributionNotRequestLocal: return B{B::ContributionNotRequestLocal{component, u(a), u(b)}};
    case Kind::MissingCapacityDimension: return B{B::MissingCapacityDimension{component, value}};
    case Kind::AmbiguousDimension: return B{B::AmbiguousDimension{component, value}};
    case Kind::Admission:
      // An Admission error without a recorded footprint falls back to ZeroContributionLimit.
      return B{B::Admission{component, footprint.value_or(BatchFootprintError{BatchFootprintError::ZeroContributionLimit{}})}};
    case Kind::RequestIndex: return B{B::RequestIndex{u(a), u(b)}};
    case Kind::LengthExtent: return B{B::LengthExtent{level, u(a), u(b)}};
    case Kind::ArithmeticOverflow: return B{B::ArithmeticOverflow{operation}};
    case Kind::EmptyComposition: return B{B::EmptyComposition{}};
    case Kind::CompositionDepth: return B{B::CompositionDepth{u(a), u(b)}};
    case Kind::CompositionNotLocal: return B{B::CompositionNotLocal{u(a), u(b)}};
    case Kind::PayloadExtent: return B{B::PayloadExtent{u(a), u(b)}};
    // Allocation failure has no typed refusal; display() and engine_error_from_batching map none
    // to out of memory.
    case Kind::OutOfMemory: return std::nullopt;
  }
  return std::nullopt;
}

std::string BatchingError::display() const {
  if (auto refusal = typed()) return refusal->display();
  return "out of memory while checking batched workflow values";
}

EngineError engine_error_from_batching(BatchingError error) {
  if (auto refusal = error.typed()) return EngineError(std::move(*refusal));
  return EngineError::out_of_memory();
}

// Returns the companion's int64 entries, reading host tensors directly and copying device tensors
// to the host first; every failure becomes InvalidCompanion carrying the underlying error text.
BatchResult<std::vector<std::int64_t>> stage_device_ownership_metadata(std::string_view component,
                                                                       std::string_view value, std::uint64_t level,
                                                                       std::string_view kind,
                                                                       std::string_view companion,
                                                                       const ort::OrtTensor& tensor) {
  return guarded([&]() -> BatchResult<std::vector<std::int64_t>> {
    const auto invalid = [&](std::string text) {
      auto e = make(Kind::InvalidCompanion, component, value);
      e.level = level;
      e.other = std::string(kind);
      e.companion = std::string(companion);
      e.text = std::move(text);
      return err(std::move(e));
    };
    // Only a one-dimensional int64 tensor can hold offsets or owners.
    if (tensor.element_type() != ort::TensorElementType::Int64 || tensor.shape().size() != 1)
      return invalid(fmt::format("got {} shape {}", ort::element_type_name(tensor.element_type()),
                                 ort::shape_display(tensor.shape())));
    auto host = tensor.memory_device();
    if (!host) return invalid(host.error().display());
    // A true result means the memory is host-resident and can be read in place.
    if (*host) {
      auto entries = tensor.to_vec_i64();
      if (!entries) return invalid(entries.error().display());
      return std::move(*entries);
    }
    // The device id is fetched before copying so a failed copy can name the device.
    auto device = tensor.device_id();
    if (!device) return invalid(device.error().display());
    auto copy = tensor.copy_to_host();
    if (!copy)
      return invalid(fmt::format("failed to stage device-resident ownership metadata from CUDA device {}: {}", *device,
                                 copy.error().display()));
    auto entries = copy->to_vec_i64();
    if (!entries) return invalid(entries.error().display());
    return std::move(*entries);
  });
}

// Divides the extent along the batch axis by the expansion factor. Example: shape [6,128], axis 0,
// factor 3 gives 2 requests. Extent 7 with factor 3, factor 0, a negative (unknown) extent or an
// axis beyond the rank fails as a missing dimension named like "value[axis 0]".
BatchResult<std::uint64_t> logical_request_count(std::string_view component, std::string_view value,
                                                 std::span<const std::int64_t> shape, std::uint64_t axis,
                                                 std::uint64_t factor) {
  if (axis >= shape.size() || shape[axis] < 0)
    return err(missing_dimension(component, fmt::format("{}[axis {}]", value, axis)));
  const auto extent = static_cast<std::uint64_t>(shape[axis]);
  if (factor == 0 || extent % factor != 0)
    return err(missing_dimension(component, fmt::format("{}[axis {}] / expansion {}", value, axis, factor)));
  return extent / factor;
}

BatchResult<void> record_request_count(std::string_view component, RequestCountTracker& tracker,
                                       std::string_view value, std::uint64_t count) {
  // The first recorded value becomes the reference every later value must match.
  if (!tracker.first) {
    tracker.first.emplace(std::string(value), count);
    return {};
  }
  if (tracker.first->second != count) return err(mismatch(component, *tracker.first, value, count));
  return {};
}

// Chains the levels: level 0 cuts the payload extent into spans, and each level's span count is
// the next level's unit count. Example: 10 tokens with offsets [0,4,10] give 2 sequences, and a
// level 1 with offsets [0,2] and owner [0,0] gives 1 request. Entries beyond depth are ignored.
BatchResult<std::uint64_t> validate_packed_ownership(std::string_view component, std::string_view value,
                                                     std::uint64_t payload_extent,
                                                     std::span<const OwnershipCompanions> levels, std::uint64_t depth,
                                                     std::optional<std::uint64_t> expected) {
  // Depth is rechecked here because this entry point is reachable without packed_request_count's
  // earlier check.
  if (depth == 0 || depth > kMaxOwnershipDepth || levels.size() < depth) {
    auto e = make(Kind::OwnershipDepth, component, value);
    e.a = static_cast<std::int64_t>(depth);
    e.b = kMaxOwnershipDepth;
    return err(std::move(e));
  }
  std::uint64_t units = payload_extent;
  for (std::uint64_t level = 0; level < depth; ++level) {
    VANTRO_TRY_ASSIGN(units, validate_level(component, value, level, units, levels[level]));
  }
  // `expected` is compared only against the final level's count.
  if (expected && *expected != units) {
    auto e = make(Kind::RequestExtent, component, value);
    e.a = static_cast<std::int64_t>(units);
    e.b = static_cast<std::int64_t>(*expected);
    return err(std::move(e));
  }
  return units;
}

// None means the layout carries no requests; `expected` only reaches the token-packed path.
BatchResult<std::optional<std::uint64_t>> value_request_count(std::string_view component, std::string_view value,
                                                              const ort::OrtTensor& tensor, const BatchLayout& layout,
                                                              const ValueLookup& companions,
                                                              std::optional<std::uint64_t> expected) {
  if (const auto* a = std::get_if<metadata::RequestAligned>(&layout))
    return logical_request_count(component, value, tensor.shape(), a->axis, 1);
  if (const auto* e = std::get_if<metadata::RequestExpanded>(&layout))
    return logical_request_count(component, value, tensor.shape(), e->axis, e->factor);
  if (const auto* p = std::get_if<metadata::TokenPacked>(&layout))
    return packed_request_count(component, value, tensor, *p, companions, expected);
  return std::optional<std::uint64_t>();
}

// Missing inputs are skipped, and the same lookup supplies the packed companions; with no batched
// input present the count defaults to 1.
BatchResult<std::uint64_t> workflow_request_count(const std::map<std::string, TensorContract>& inputs,
                                                  const ValueLookup& values) {
  return guarded([&]() -> BatchResult<std::uint64_t> {
    constexpr std::string_view label = "<workflow>";
    RequestCountTracker tracker;
    for (const auto& [name, contract] : inputs) {
      const ort::OrtTensor* tensor = values(name);
      if (!tensor) continue;
      VANTRO_TRY_ASSIGN(auto count, value_request_count(label, name, *tensor, contract.batch_layout, values));
      if (count) VANTRO_TRY(record_request_count(label, tracker, name, *count));
    }
    return tracker.first ? tracker.first->second : 1;
  });
}

// Collects every capacity symbol from the uniform dimensions and budgets. Each is classified as
// Count when it sizes a batch axis, or an owner companion's leading dimension, and as Extent when
// it sizes another dimension. Without declared capacity the plan is empty.
BatchResult<AdmissionPlan> plan_batch_admission(std::string_view component,
                                                const metadata::WorkflowComponent& contract) {
  return guarded([&]() -> BatchResult<AdmissionPlan> {
    AdmissionPlan plan;
    if (!contract.batch_capacity) return plan;
    std::set<std::string> capacity(contract.batch_capacity->uniform_dimensions.begin(),
                                   contract.batch_capacity->uniform_dimensions.end());
    for (const auto& budget : contract.batch_capacity->budgets)
      capacity.insert(budget.dimensions.begin(), budget.dimensions.end());

    const auto& inputs = contract.ports.inputs;
    std::set<std::string> counts;
    std::set<std::string> companions;
    for (const auto& [name, c] : inputs) {
      if (auto axis = batch_axis(c.batch_layout); axis && *axis < c.shape.size())
        if (const auto* s = symbol_of(c.shape[*axis])) counts.insert(*s);
      if (const auto* packed = std::get_if<metadata::TokenPacked>(&c.batch_layout)) {
        for (const auto& level : packed->levels) {
          companions.insert(level.offsets);
          companions.insert(level.owner);
          // An owner companion has one entry per packed unit, so a symbol on its leading dimension
          // counts units.
          if (auto it = inputs.find(level.owner); it != inputs.end() && !it->second.shape.empty())
            if (const auto* s = symbol_of(it->second.shape[0])) counts.insert(*s);
        }
      }
      // Valid-length inputs are companions too, so their dimensions are not classified below.
      for (const auto& pad : c.padding) companions.insert(pad.valid_lengths);
    }
    for (const auto& symbol : capacity) {
      std::optional<CapacityMode> mode;
      // A symbol already known as a count starts as Count, so any Extent use on a non-companion
      // input then fails as ambiguous.
      if (counts.contains(symbol)) mode = CapacityMode::Count;
      for (const auto& [name, c] : inputs) {
        if (companions.contains(name)) continue;
        const auto axis = batch_axis(c.batch_layout);
        for (std::size_t d = 0; d < c.shape.size(); ++d) {
          const auto* s = symbol_of(c.shape[d]);
          if (!s || *s != symbol) continue;
          // Example: with input shape [N, L] batched on axis 0, N is Count and L is Extent; N
          // appearing on axis 1 of another input would be ambiguous.
          const CapacityMode here = axis && *axis == d ? CapacityMode::Count : CapacityMode::Extent;
          if (mode && *mode != here) return err(make(Kind::AmbiguousDimension, component, symbol));
          mode = here;
        }
      }
      // A capacity symbol no input dimension uses cannot be measured.
      if (!mode) return err(missing_dimension(component, symbol));
      plan.emplace(symbol, *mode);
    }
    return plan;
  });
}

BatchResult<ComponentBatch> admit_component_batch(std::string_view component,
                                                  const metadata::WorkflowComponent& contract,
                                                  const ValueLookup& inputs,
                                                  const std::map<std::string, std::int64_t>& symbol_bindings,
                                                  bool skip_missing_ports,
                                                  std::optional<std::uint64_t> expected_requests) {
  return guarded([&]() -> BatchResult<ComponentBatch> {
    const bool has_capacity = contract.batch_capacity.has_value();
    RequestCountTracker tracker;
    for (const auto& [port, c] : contract.ports.inputs) {
      const ort::OrtTensor* tensor = inputs(port);
      // A missing port is an error only when skipping is off and the port is not optional. The
      // component must also declare capacity, or the layout must need a factor or companions to be
      // read.
      if (!tensor) {
        const bool strict_layout = std::holds_alternative<metadata::RequestExpanded>(c.batch_layout) ||
                                   std::holds_alternative<metadata::TokenPacked>(c.batch_layout);
        if (!skip_missing_ports && !c.optional && (has_capacity || strict_layout))
          return err(make(Kind::MissingBatchInput, component, port));
        continue;
      }
      VANTRO_TRY_ASSIGN(auto count, value_request_count(component, port, *tensor, c.batch_layout, inputs));
      if (count) VANTRO_TRY(record_request_count(component, tracker, port, *count));
    }
    // The workflow-level count is recorded after the ports, so a mismatch names the first port
    // against "<workflow>".
    if (expected_requests) VANTRO_TRY(record_request_count(component, tracker, "<workflow>", *expected_requests));
    ComponentBatch batch;
    batch.request_count = tracker.first ? tracker.first->second : 1;
    // Without declared capacity only a single request is admitted.
    if (!has_capacity) {
      if (batch.request_count > 1) {
        auto e = make(Kind::UndeclaredCapacity, component);
        e.a = static_cast<std::int64_t>(batch.request_count);
        return err(std::move(e));
      }
      return batch;
    }
    VANTRO_TRY_ASSIGN(auto plan, plan_batch_admission(component, contract));
    // The measurement starts at the symbol's binding and takes the largest actual extent of that
    // symbol; binding 16 with tensors at 12 and 20 gives 20.
    for (const auto& [symbol, mode] : plan) {
      auto bound = symbol_bindings.find(symbol);
      if (bound == symbol_bindings.end() || bound->second < 0) return err(missing_dimension(component, symbol));
      auto measured = static_cast<std::uint64_t>(bound->second);
      for (const auto& [port, c] : contract.ports.inputs) {
        const ort::OrtTensor* tensor = inputs(port);
        if (!tensor) continue;
        for (std::size_t d = 0; d < c.shape.size(); ++d) {
          const auto* s = symbol_of(c.shape[d]);
          if (!s || *s != symbol) continue;
          if (d >= tensor->shape().size() || tensor->shape()[d] < 0) return err(missing_dimension(component, symbol));
          measured = std::max(measured, static_cast<std::uint64_t>(tensor->shape()[d]));
        }
      }
      batch.measurements.emplace(symbol, measured);
    }
    // Each budget becomes a group; Count symbols are summed across requests and Extent symbols are
    // padded to the maximum.
    scheduler::BatchAdmissionPolicy policy;
    for (const auto& budget : contract.batch_capacity->budgets) policy.groups.push_back({budget.dimensions, budget.max_total});
    for (const auto& [symbol, mode] : plan)
      policy.aggregations.emplace(symbol, mode == CapacityMode::Count ? scheduler::AggregationKind::SummedRequests
                                                                      : scheduler::AggregationKind::MaxPadded);
    // The materialised footprint is used only to decide admission; the returned batch keeps the
    // raw measurements.
    if (auto admitted = policy.materialize(batch.measurements); !admitted) {
      auto e = make(Kind::Admission, component);
      e.footprint = footprint_error(admitted.error(), batch.measurements);
      return err(std::move(e));
    }
    return batch;
  });
}

// Every present output must carry the input request count, seeded under "<inputs>". Packed outputs
// are also checked against it as `expected`, and absent outputs are skipped.
BatchResult<void> check_batched_outputs(std::string_view component, const metadata::WorkflowComponent& contract,
                                        const ValueLookup& inputs, const ValueLookup& outputs,
                                        std::uint64_t request_count) {
  return guarded([&]() -> BatchResult<void> {
    RequestCountTracker tracker;
    tracker.first.emplace("<inputs>", request_count);
    // Companions resolve from outputs first and fall back to inputs, so a packed output may reuse
    // an input's offset/owner tensors.
    const ValueLookup either = [&](const std::string& name) -> const ort::OrtTensor* {
      if (const auto* t = outputs(name)) return t;
      return inputs(name);
    };
    for (const auto& [port, c] : contract.ports.outputs) {
      const ort::OrtTensor* tensor = outputs(port);
      if (!tensor) continue;
      VANTRO_TRY_ASSIGN(auto count, value_request_count(component, port, *tensor, c.batch_layout, either, request_count));
      if (count) VANTRO_TRY(record_request_count(component, tracker, port, *count));
    }
    return {};
  });
}

}  // namespace vantro::engine::turns
