/*
 * Checks workflow specifications: emit steps against their declared outputs and the schema
 * version, tensor contract dtypes and expansion factors, the shapes of control inputs, and the
 * workflow inputs named by adapter selection. Each check appends readable messages to a Findings
 * list instead of failing, so one call can report several problems. A local recursive walk reaches
 * every emit step inside sequences, loops and branches. The display_name overloads turn enum
 * values into the names used in messages, and ExtensionRequirementError::text renders each
 * extension failure variant as a single message.
 */
#include "vantro/metadata/workflow_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "vantro/base/overloaded.hpp"

namespace vantro::metadata {

namespace {

using base::Overloaded;

// Retract and Finalize carry no payload; every other mode needs one.
bool payloadless(WorkflowEmitMode m) { return m == WorkflowEmitMode::Retract || m == WorkflowEmitMode::Finalize; }

// Materialized allows only Replace and Append, and Events allows only Event. Any other family
// allows everything except Event, so Finalize and Retract are permitted there but refused on
// materialized.
bool family_permits(const WorkflowOutputFamily& f, WorkflowEmitMode m) {
  if (std::holds_alternative<MaterializedFamily>(f)) return m == WorkflowEmitMode::Replace || m == WorkflowEmitMode::Append;
  if (std::holds_alternative<EventsFamily>(f)) return m == WorkflowEmitMode::Event;
  return m != WorkflowEmitMode::Event;
}

// Visits only emit steps; invoke steps are skipped and containers are descended into.
void walk(std::span<const WorkflowStep> steps, const std::string& path,
          const std::function<void(const EmitStep&, const std::string&)>& visit, std::size_t depth = 0) {
  // Deeper subtrees are skipped silently, with depth counted from the list that was passed in.
  if (depth > 256) return;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string at = fmt::format("{}[{}]", path, i);
    std::visit(Overloaded{
                   [&](const SequenceStep& s) { walk(s.steps, at + ".steps", visit, depth + 1); },
                   [&](const LoopStep& l) {
                     walk(l.setup, at + ".setup", visit, depth + 1);
                     walk(l.steps, at + ".steps", visit, depth + 1);
                   },
                   [&](const BranchStep& b) {
                     // Each case is wrapped in a one-element span, so its path gains an index,
                     // e.g. "s[0].cases.fast[0]".
                     for (const auto& [label, c] : b.cases)
                       walk(std::span<const WorkflowStep>(&c, 1), at + ".cases." + label, visit, depth + 1);
                     if (b.default_step)
                       walk(std::span<const WorkflowStep>(&**b.default_step, 1), at + ".default", visit, depth + 1);
                   },
                   [&](const EmitStep& e) { visit(e, at); },
                   [](const InvokeStep&) {},
               },
               static_cast<const WorkflowStep::variant&>(steps[i]));
  }
}

}  // namespace

// Emits that name an undeclared output are skipped here, and the families rules are relaxed for
// documents older than that feature.
void check_emit_publication(std::span<const WorkflowStep> steps, const WorkflowSpecWire& w,
                            const SchemaVersion& authored, std::string_view path, Findings& out) {
  const bool before_families = authored < schema_feature_minimum(SchemaFeature::OutputFamilies);
  walk(steps, std::string(path), [&](const EmitStep& e, const std::string& s) {
    auto declared = w.outputs.find(e.output);
    // An unknown output is left for other checks to report, so no findings are produced here.
    if (declared == w.outputs.end()) return;
    const auto mode = display_name(e.mode);
    // A stream that is present but empty is refused, whereas an absent stream means the output's
    // default.
    if (e.stream && e.stream->empty())
      out.push_back(fmt::format("{}.stream is empty for output '{}'; name a non-empty logical stream or omit it to "
                                "select the output default",
                                s, e.output));
    // `value` is read as text; an empty one counts as none.
    const bool has_value = !e.value.empty();
    // Payload modes must name a value. Payloadless modes must not name a value, and must not set
    // when, valid_length or axis either.
    if (!payloadless(e.mode)) {
      if (!has_value) out.push_back(fmt::format("{}.value is required for {} publication to output '{}'", s, mode, e.output));
    } else {
      if (has_value)
        out.push_back(fmt::format("{}.value names '{}' for payloadless {} publication to output '{}' stream '{}'; remove "
                                  "the value because this operation cannot carry or discard a payload",
                                  s, e.value, mode, e.output, e.stream.value_or(e.output)));
      if (e.when || e.valid_length || e.axis)
        out.push_back(fmt::format("{} selects {} for output '{}', which carries no payload and therefore cannot declare "
                                  "`when`, `valid_length`, or `axis`",
                                  s, mode, e.output));
    }
    const auto& o = declared->second;
    // Before output families existed, an output with no written family skips the family checks
    // entirely; once a family is written, it is enforced at any version.
    if (before_families && !o.family_written) return;
    if (!family_permits(o.family, e.mode))
      out.push_back(fmt::format("{} selects {} for output '{}', but its declared family {} does not permit that "
                                "operation",
                                s, mode, e.output, display_name(o.family)));
    // This is reported alongside any mode refusal, so a materialized output with a stream and an
    // Event mode gets two findings.
    if (e.stream && std::holds_alternative<MaterializedFamily>(o.family))
      out.push_back(fmt::format("{}.stream names a stream for materialized output '{}'; materialized values have exactly "
                                "one output head",
                                s, e.output));
  });
}

// The two checks are independent, and each appends at most one finding.
void check_contract_dtype_and_expansion(std::string_view label, const TensorContract& c, Findings& out) {
  static constexpr std::array<std::string_view, 21> kDtypes{
      "bool",    "int8",     "int16",    "int32",      "int64",       "uint8",       "uint16",
      "uint32",  "uint64",   "fp16",     "fp32",       "bf16",        "float16",     "float32",
      "bfloat16", "fp8_e4m3", "fp8_e5m2", "fp8_e4m3fn", "float8_e4m3", "float8_e5m2", "float8_e4m3fn"};
  // Only a request_expanded layout with factor 0 is refused; other layouts are not examined here.
  if (const auto* e = std::get_if<RequestExpanded>(&c.batch_layout); e && e->factor == 0)
    out.push_back(fmt::format("{} declares request_expanded.factor 0; the expansion factor must be at least 1", label));
  // The comparison is exact and case-sensitive against the 21 accepted spellings, so "FP16" is
  // refused while "fp16" and "float16" both pass.
  if (std::find(kDtypes.begin(), kDtypes.end(), c.dtype) == kDtypes.end())
    out.push_back(fmt::format("{} uses dtype '{}', which is not a tensor dtype this format can name", label, c.dtype));
}

// Applies the per-contract check to every input, output, component port and state contract, with a
// label naming each one.
void check_workflow_contract_dtypes(const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, i] : w.inputs)
    check_contract_dtype_and_expansion(fmt::format("workflow input '{}'", name), i.contract, out);
  for (const auto& [name, o] : w.outputs)
    check_contract_dtype_and_expansion(fmt::format("workflow output '{}'", name), o.contract, out);
  for (const auto& [name, c] : w.components) {
    for (const auto& [port, contract] : c.ports.inputs)
      check_contract_dtype_and_expansion(fmt::format("workflow component '{}' input '{}'", name, port), contract, out);
    for (const auto& [port, contract] : c.ports.outputs)
      check_contract_dtype_and_expansion(fmt::format("workflow component '{}' output '{}'", name, port), contract, out);
  }
  for (const auto& [name, s] : w.state)
    check_contract_dtype_and_expansion(fmt::format("workflow state '{}'", name), s.contract, out);
}

namespace {
bool integer_dtype(std::string_view d) {
  static constexpr std::array<std::string_view, 8> kIntegers{"int8",  "int16",  "int32",  "int64",
                                                             "uint8", "uint16", "uint32", "uint64"};
  return std::find(kIntegers.begin(), kIntegers.end(), d) != kIntegers.end();
}
}  // namespace

// The dtype must be exactly "bool" and the rank at most one; dimensions are not checked.
void check_bool_control_contract(const TensorContract& c, std::string_view label, Findings& out) {
  if (c.dtype != "bool") out.push_back(fmt::format("{} must have bool dtype", label));
  if (c.shape.size() > 1) out.push_back(fmt::format("{} must be a scalar or rank-one row tensor", label));
}

// Rank 0 is accepted. Rank 1 must be exactly the fixed dimension 1, so a symbolic [batch] or a
// fixed [2] is refused and [1] passes. Rank 2 or higher is refused.
void check_integer_control_contract(const TensorContract& c, std::string_view label, Findings& out) {
  if (!integer_dtype(c.dtype)) out.push_back(fmt::format("{} must have an integer dtype", label));
  if (c.shape.size() == 1) {
    // A dimension is either a fixed unsigned size or a symbolic name; only the fixed alternative
    // can match here.
    const auto* fixed = std::get_if<std::uint64_t>(&c.shape[0]);
    if (!fixed || *fixed != 1)
      out.push_back(fmt::format("{} rank-one control contract must have static shape [1]", label));
  } else if (c.shape.size() > 1) {
    out.push_back(fmt::format("{} must be a scalar or rank-one tensor", label));
  }
}

// This is looser than the control contract: any rank-one shape passes, including a symbolic one.
void check_integer_scalar_contract(const TensorContract& c, std::string_view label, Findings& out) {
  if (!integer_dtype(c.dtype)) out.push_back(fmt::format("{} must have an integer dtype", label));
  if (c.shape.size() > 1) out.push_back(fmt::format("{} must be a scalar or rank-one tensor", label));
}

// Either appends a single combined message or returns with no finding. An undeclared input gets
// its own message and an early return, so the shape rules are never tested against a missing
// entry.
void check_adapter_selection_input(const std::map<std::string, WorkflowInput>& inputs, const std::string& name,
                                   std::string_view dtype, std::size_t rank, std::uint64_t max_adapters,
                                   RuntimeInputRole role, std::string_view label, Findings& out) {
  auto it = inputs.find(name);
  if (it == inputs.end()) {
    out.push_back(fmt::format("adapters.selection.{} '{}' references an undeclared workflow input", label, name));
    return;
  }
  const WorkflowInput& in = it->second;
  const auto& shape = in.contract.shape;
  // The first dimension must be the symbolic name "batch"; a fixed size does not match.
  const auto* batch = shape.empty() ? nullptr : std::get_if<std::string>(&shape[0]);
  // The width is read only for rank two, where it must equal max_adapters; for example, segments
  // with max_adapters 4 requires int64 [batch,4].
  const auto* width = shape.size() < 2 ? nullptr : std::get_if<std::uint64_t>(&shape[1]);
  const auto* aligned = std::get_if<RequestAligned>(&in.contract.batch_layout);
  const auto* runtime = std::get_if<RuntimeRole>(&in.role);
  // All conditions must hold together. The input must be required, come from a request or
  // application source, have a request_aligned layout on axis 0, and have a runtime role whose
  // version string is exactly "1.0".
  const bool ok = in.contract.dtype == dtype && shape.size() == rank && batch && *batch == "batch" &&
                  (rank != 2 || (width && *width == max_adapters)) && aligned && aligned->axis == 0 && in.required &&
                  (std::holds_alternative<RequestSource>(in.source) || std::holds_alternative<ApplicationSource>(in.source)) &&
                  runtime && runtime->role == role && runtime->version == "1.0";
  if (ok) return;
  // The expected shape is spelled out in the message, e.g. "[batch,4]" for rank two and "[batch]"
  // for rank one.
  out.push_back(fmt::format(
      "adapters.selection.{} '{}' must reference a required request/application-sourced {}{} workflow input with "
      "batch_layout request_aligned on axis 0 and runtime role {}@1.0",
      label, name, dtype, rank == 2 ? fmt::format("[batch,{}]", max_adapters) : std::string("[batch]"),
      display_name(role)));
}

// Segments, counts and scales are always checked, and active only when it is named. Each check
// reports on its own, so up to four findings can be added.
void check_adapter_selection(const AdapterSelectionContract& s, const WorkflowSpecWire& w, Findings& out) {
  check_adapter_selection_input(w.inputs, s.segments, "int64", 2, s.max_adapters, RuntimeInputRole::AdapterSegments,
                                "segments", out);
  check_adapter_selection_input(w.inputs, s.adapter_counts, "int64", 1, s.max_adapters,
                                RuntimeInputRole::AdapterCounts, "adapter_counts", out);
  check_adapter_selection_input(w.inputs, s.scales, "float32", 2, s.max_adapters, RuntimeInputRole::AdapterScales,
                                "scales", out);
  if (s.active)
    check_adapter_selection_input(w.inputs, *s.active, "bool", 1, s.max_adapters, RuntimeInputRole::AdapterActive,
                                  "active", out);
}

// Indexes by the enum's underlying value, so the array order has to follow the enumerator order.
// An out-of-range value makes at() throw std::out_of_range.
std::string_view display_name(RuntimeInputRole v) {
  static constexpr std::array<std::string_view, 25> kNames{
      "PromptText",        "PromptTokens",        "NegativePromptText", "NegativePromptTokens", "Media",
      "MaxIterations",     "MaxOutputTokens",     "EosTokenIds",        "EosTokenLengths",      "Seed",
      "GuidanceScale",     "Width",               "Height",             "DenoisingStrength",    "SamplingTemperature",
      "SamplingTopK",      "SamplingTopP",        "SamplingMinP",       "Constraint",           "SessionId",
      "RowSelection",      "AdapterSegments",     "AdapterCounts",      "AdapterScales",        "AdapterActive"};
  return kNames.at(static_cast<std::size_t>(v));
}
std::string_view display_name(AdapterWeightFormat v) {
  static constexpr std::array<std::string_view, 4> kNames{"Json", "OrtGenai", "BqPeft", "Safetensors"};
  return kNames.at(static_cast<std::size_t>(v));
}
std::string_view display_name(StateKind v) {
  static constexpr std::array<std::string_view, 7> kNames{"FullAttention", "SlidingAttention", "MultiLatentAttention",
                                                          "CompressedAttention", "Recurrent", "CrossAttention",
                                                          "Encoder"};
  return kNames.at(static_cast<std::size_t>(v));
}
// Any value other than Ratio4 prints as Ratio128.
std::string_view display_name(CompressionRatio v) { return v == CompressionRatio::Ratio4 ? "Ratio4" : "Ratio128"; }
std::string_view display_name(StatePortRole v) {
  static constexpr std::array<std::string_view, 7> kNames{"Key",      "Value",    "Combined",  "CompressedKv",
                                                          "CompressionCarry", "IndexKey", "IndexCarry"};
  return kNames.at(static_cast<std::size_t>(v));
}
std::string_view display_name(WorkflowEmitMode v) {
  static constexpr std::array<std::string_view, 5> kNames{"Replace", "Append", "Event", "Retract", "Finalize"};
  return kNames.at(static_cast<std::size_t>(v));
}
// The remaining case is read with std::get as RevisionsFamily. The doubled braces print literally,
// so version "1" gives: Revisions { version: "1" }.
std::string display_name(const WorkflowOutputFamily& v) {
  if (std::holds_alternative<MaterializedFamily>(v)) return "Materialized";
  if (std::holds_alternative<EventsFamily>(v)) return "Events";
  return fmt::format("Revisions {{ version: \"{}\" }}", std::get<RevisionsFamily>(v).version);
}

// Builds one message for whichever failure detail is held. Every variant puts the location,
// identity and version in front and ends with the remedy.
std::string ExtensionRequirementError::text() const {
  return std::visit(
      Overloaded{
          [&](const UnregisteredIdentity& d) {
            // The numbered placeholders let the identity appear twice without being passed twice.
            return fmt::format("{0} requires extension '{1}@{2}' on the {3} surface, but identity '{1}' is not "
                               "registered there. Registered exact pairs for this surface: {4}. {5}",
                               location, identity, version, d.surface, d.registered, remedy);
          },
          [&](const UnregisteredVersion& d) {
            return fmt::format("{0} requires extension '{1}@{2}' on the {3} surface, but that version is not "
                               "registered. Registered versions for '{1}': {4}. {5}",
                               location, identity, version, d.surface, d.registered, remedy);
          },
          [&](const WrongSurface& d) {
            // {3} is used twice, so the message names the surface that was requested both in the
            // refusal and in the suggestion.
            return fmt::format("{0} requires extension '{1}@{2}' on the {3} surface, but the exact pair is registered "
                               "for {4}. Declare it only at '{5}', or use a registered {3} pair. {6}",
                               location, identity, version, d.surface, d.registered_surface, d.declare_at, remedy);
          },
          [&](const RegistryStatus& d) {
            return fmt::format("{} requires known extension '{}@{}', but its authoritative registry status is '{}' at "
                               "consumer '{}' (scope: {}). Refusing before artifact/session/state allocation. {}",
                               location, identity, version, d.status, d.consumer, d.scope, remedy);
          },
          [&](const UnsupportedConsumer& d) {
            return fmt::format("{} requires extension '{}@{}', but consumer '{}' does not support the requested "
                               "backend/profile (scope: {}): {}. Refusing before artifact/session/state allocation. {}",
                               location, identity, version, d.consumer, d.scope, d.reason, remedy);
          },
      },
      detail);
}

}  // namespace vantro::metadata
