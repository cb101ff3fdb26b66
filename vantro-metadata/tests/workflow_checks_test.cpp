// Emit publication rules, contract dtypes, enum display names and extension refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "vantro/metadata/labels.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/workflow_checks.hpp"

using namespace vantro::metadata;

namespace {

// Builds an output entry, setting family_written only when a family is passed; the "plain" case
// below shows that an unwritten family is reported as Materialized.
WorkflowOutputWire output(std::optional<WorkflowOutputFamily> family) {
  WorkflowOutputWire o;
  if (family) {
    o.family = *family;
    o.family_written = true;
  }
  return o;
}

// The value defaults to "v", so cases that need an empty payload, such as Retract or a missing
// Event value, pass "" explicitly.
EmitStep emit(std::string output, WorkflowEmitMode mode, std::string value = "v") {
  EmitStep e;
  e.output = std::move(output);
  e.mode = mode;
  e.value = std::move(value);
  return e;
}

}  // namespace

// Declares three outputs, one per family shape: no family written, Events, and Revisions at
// version "2". Each case then checks a single step under the path prefix "s", so findings name it
// "s[0]".
TEST(EmitPublication, Table) {
  WorkflowSpecWire w;
  w.outputs["plain"] = output(std::nullopt);
  w.outputs["events"] = output(EventsFamily{});
  w.outputs["revs"] = output(RevisionsFamily{"2"});
  struct Case {
    const char* name;
    SchemaVersion authored;
    std::function<EmitStep()> step;
    Findings expected;
  };
  // Expected findings are compared as whole vectors, so order matters: value findings come before
  // the `when` finding, and stream before value before family. The first two cases differ only in
  // authored version, showing that the family refusal applies at 1.5 but not at 1.4.
  const Case cases[] = {
      {"event into an undeclared family at v1.5", {1, 5}, [] { return emit("plain", WorkflowEmitMode::Event); },
       {"s[0] selects Event for output 'plain', but its declared family Materialized does not permit that operation"}},
      {"the same at v1.4", {1, 4}, [] { return emit("plain", WorkflowEmitMode::Event); }, {}},
      {"retract into revisions", {1, 8}, [] { return emit("revs", WorkflowEmitMode::Retract, ""); }, {}},
      {"retract with a guard and a value",
       {1, 8},
       [] {
         // Retract carries no payload, so both a non-empty value and a `when` guard are reported,
         // giving two findings from one step.
         auto e = emit("revs", WorkflowEmitMode::Retract, "x");
         e.when = "ok";
         return e;
       },
       {"s[0].value names 'x' for payloadless Retract publication to output 'revs' stream 'revs'; remove the value "
        "because this operation cannot carry or discard a payload",
        "s[0] selects Retract for output 'revs', which carries no payload and therefore cannot declare `when`, "
        "`valid_length`, or `axis`"}},
      {"empty stream, no payload, event into revisions",
       {1, 8},
       [] {
         // An explicitly empty stream is refused, while leaving the stream unset selects the
         // output default. The same step also lacks a value and uses a mode the Revisions family
         // does not permit, so it yields three findings.
         auto e = emit("revs", WorkflowEmitMode::Event, "");
         e.stream = "";
         return e;
       },
       {"s[0].stream is empty for output 'revs'; name a non-empty logical stream or omit it to select the output "
        "default",
        "s[0].value is required for Event publication to output 'revs'",
        "s[0] selects Event for output 'revs', but its declared family Revisions { version: \"2\" } does not permit "
        "that operation"}},
      {"stream on a materialized output", {1, 8},
       [] {
         // Materialized outputs have a single head, so naming any stream on one is refused, even
         // with an otherwise valid Append.
         auto e = emit("plain", WorkflowEmitMode::Append);
         e.stream = "main";
         return e;
       },
       {"s[0].stream names a stream for materialized output 'plain'; materialized values have exactly one output "
        "head"}},
      {"undeclared output is skipped", {1, 8}, [] { return emit("ghost", WorkflowEmitMode::Event, ""); }, {}},
  };
  // Each case gets fresh Findings and its own one-step list, so findings never carry over from an
  // earlier case, and the case name is attached to any failure.
  for (const auto& c : cases) {
    Findings out;
    std::vector<WorkflowStep> steps{c.step()};
    check_emit_publication(steps, w, c.authored, "s", out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // Paths into branch cases and loop bodies.
  BranchStep b;
  // Append into an Events output is refused. Nesting it inside a branch case inside a loop body
  // checks how the reported path is built.
  b.cases.emplace("yes", WorkflowStep{emit("events", WorkflowEmitMode::Append)});
  LoopStep l;
  l.steps.push_back(b);
  // The empty SequenceStep occupies index 0, so the loop sits at index 1. The path therefore shows
  // that top-level indices are counted across all steps and that sequence steps without children
  // add nothing.
  std::vector<WorkflowStep> steps{SequenceStep{}, l};
  Findings out;
  // The root path passed in becomes the prefix of every reported path. Loop bodies add ".steps[i]"
  // and branch cases add ".cases.<key>[i]".
  check_emit_publication(steps, w, {1, 8}, "pipeline.workflow.steps", out);
  EXPECT_EQ(out, Findings{"pipeline.workflow.steps[1].steps[0].cases.yes[0] selects Append for output 'events', but "
                          "its declared family Events does not permit that operation"});
}

// The refused list covers case differences ("Float32"), common aliases ("double") and sub-byte
// types ("int4"). The accepted list includes both fp8 spellings and bf16.
TEST(ContractDtypes, Table) {
  for (const char* refused : {"float64", "double", "string", "int4", "Float32"}) {
    Findings out;
    // SharedLayout carries no expansion factor, so only the dtype is judged here.
    check_contract_dtype_and_expansion("x", TensorContract{refused, {}, false, SharedLayout{}, {}}, out);
    EXPECT_EQ(out, Findings{fmt::format("x uses dtype '{}', which is not a tensor dtype this format can name", refused)});
  }
  for (const char* accepted : {"fp8_e4m3fn", "float8_e4m3fn", "bf16"}) {
    Findings out;
    // RequestExpanded{0, 1} is accepted while {0, 0} below is refused with "factor 0", so the
    // second field is the factor and 1 is its lowest allowed value.
    check_contract_dtype_and_expansion("x", TensorContract{accepted, {}, false, RequestExpanded{0, 1}, {}}, out);
    EXPECT_TRUE(out.empty()) << accepted;
  }
  // The workflow-level check walks both state and inputs, prefixing findings with "workflow state"
  // plus the quoted name. The int64 input passes, and state 's' yields its expansion finding
  // before its dtype finding.
  WorkflowSpecWire w;
  w.state["s"].contract = TensorContract{"float64", {}, false, RequestExpanded{0, 0}, {}};
  w.inputs["i"].contract = TensorContract{"int64", {}, false, SharedLayout{}, {}};
  Findings out;
  check_workflow_contract_dtypes(w, out);
  EXPECT_EQ(out, (Findings{"workflow state 's' declares request_expanded.factor 0; the expansion factor must be at least 1",
                           "workflow state 's' uses dtype 'float64', which is not a tensor dtype this format can name"}));
}

TEST(DisplayNames, EnumsAndExtensionRefusals) {
  // Enum roles display as their bare identifiers.
  EXPECT_EQ(display_name(RuntimeInputRole::NegativePromptTokens), "NegativePromptTokens");
  EXPECT_EQ(display_name(RuntimeInputRole::AdapterActive), "AdapterActive");
  EXPECT_EQ(display_name(StatePortRole::IndexCarry), "IndexCarry");
  // Families display in a struct-like form, with the version quoted, matching the text used in
  // emit-publication findings.
  EXPECT_EQ(display_name(WorkflowOutputFamily{RevisionsFamily{"2"}}), "Revisions { version: \"2\" }");

  // Fields are field path, extension identity, version, remedy and the surface detail. The text
  // joins identity and version as 'identity@version', names the requested surface and the
  // registered one, then the allowed location, and the remedy always comes last.
  ExtensionRequirementError wrong{"package.tool_protocol", "vantro.tools", "1", "Re-export.",
                                  WrongSurface{"tool protocol", "component contract", "pipeline.workflow.components"}};
  EXPECT_EQ(wrong.text(),
            "package.tool_protocol requires extension 'vantro.tools@1' on the tool protocol surface, but the exact pair "
            "is registered for component contract. Declare it only at 'pipeline.workflow.components', or use a "
            "registered tool protocol pair. Re-export.");
  // The list of registered pairs is inserted verbatim after "Registered exact pairs for this
  // surface:".
  ExtensionRequirementError unknown{"speculative", "x.spec", "2", "Remedy.", UnregisteredIdentity{"speculative", "a@1, b@2"}};
  EXPECT_EQ(unknown.text(),
            "speculative requires extension 'x.spec@2' on the speculative surface, but identity 'x.spec' is not "
            "registered there. Registered exact pairs for this surface: a@1, b@2. Remedy.");
}

// The step queries must descend into loop setup, loop steps, branch cases and the branch default.
TEST(StepQueries, NestedStepsAndFirstBindings) {
  // loop { setup: invoke a(x->v1); steps: branch { cases: {b: emit o} default: invoke c } }, invoke a(x->v2)
  BranchStep branch;
  LoopStep inner;
  inner.steps.push_back(emit("nested", WorkflowEmitMode::Append));
  branch.cases.emplace("b", WorkflowStep{inner});
  branch.default_step = Box<WorkflowStep>(WorkflowStep{InvokeStep{"c", {}, {{"out", "vc"}}}});
  // A declared branch output counts as a defined name ("picked"), even with an empty value.
  branch.outputs["picked"] = {};
  LoopStep loop;
  loop.setup.push_back(InvokeStep{"a", {{"x", "first"}}, {{"y", "v1"}}});
  loop.steps.push_back(branch);
  // Only the third field of a carry entry ("next_cell") appears among the defined names; "cell"
  // does not.
  loop.carried.push_back({"cell", std::nullopt, "next_cell"});
  // Component "a" is invoked twice. The loop setup is visited before the later top-level step, so
  // the first input binding found for "x" is "first". Port "z" is bound only in the second
  // invocation, which is where the lookup finds it.
  std::vector<WorkflowStep> steps{loop, InvokeStep{"a", {{"x", "second"}}, {{"y", "v2"}, {"z", "v3"}}}};

  // Results are sets, so "a" appears once despite two invocations.
  EXPECT_EQ(collect_invoked_components(steps), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(collect_emitted_outputs(steps), (std::set<std::string>{"nested"}));
  // Defined names gather emitted outputs, invocation output bindings, the branch output and the
  // carry target.
  EXPECT_EQ(collect_defined_names(steps),
            (std::set<std::string>{"nested", "next_cell", "picked", "v1", "v2", "v3", "vc"}));
  EXPECT_EQ(find_invocation_input_binding(steps, "a", "x"), "first");
  EXPECT_EQ(find_invocation_output_binding(steps, "a", "z"), "v3");
  // Component "c" binds no input "x", so the lookup yields nullopt rather than an empty string.
  EXPECT_EQ(find_invocation_input_binding(steps, "c", "x"), std::nullopt);

  // Only port "y" of "a" has a contract. Both invocations bind "y" (to v1 and v2), giving two
  // entries keyed by bound name with the port name in .first; v3 comes from the contract-less port
  // "z" and is left out.
  std::map<std::string, WorkflowComponent> components;
  components["a"].ports.outputs["y"] = TensorContract{"int64", {}, false, SharedLayout{}, {}};
  auto contracts = collect_invocation_output_contracts(steps, components);
  EXPECT_EQ(contracts.size(), 2u);
  EXPECT_EQ(contracts.at("v2").first, "y");
  EXPECT_FALSE(contracts.contains("v3"));
}

TEST(ControlContracts, Table) {
  using Check = void (*)(const TensorContract&, std::string_view, Findings&);
  auto t = [](std::string dtype, std::vector<TensorDimension> shape) {
    return TensorContract{std::move(dtype), std::move(shape), false, SharedLayout{}, {}};
  };
  // A TensorDimension holds either a symbolic name (string) or a static size (uint64).
  const TensorDimension batch = std::string("batch"), one = std::uint64_t{1};
  struct Case {
    const char* name;
    Check check;
    TensorContract contract;
    Findings expected;
  };
  // Bool controls allow rank 0 or 1 and only the exact dtype "bool". Integer controls allow [] or
  // a static [1], but not [batch]. Integer scalars also allow a symbolic rank-one shape such as
  // [batch]. "i64" and "int4" are not accepted as integer dtypes, and when both rules fail the
  // dtype finding comes first.
  const Case cases[] = {
      {"bool row", check_bool_control_contract, t("bool", {batch}), {}},
      {"bool rank two", check_bool_control_contract, t("bool", {batch, one}),
       {"v must be a scalar or rank-one row tensor"}},
      {"bool alias", check_bool_control_contract, t("boolean", {}), {"v must have bool dtype"}},
      {"bound [1]", check_integer_control_contract, t("int64", {one}), {}},
      {"bound []", check_integer_control_contract, t("int64", {}), {}},
      {"bound [batch]", check_integer_control_contract, t("int64", {batch}),
       {"v rank-one control contract must have static shape [1]"}},
      {"bound rank two, i64", check_integer_control_contract, t("i64", {one, one}),
       {"v must have an integer dtype", "v must be a scalar or rank-one tensor"}},
      {"accepted_len float [2,2]", check_integer_scalar_contract,
       t("float32", {std::uint64_t{2}, std::uint64_t{2}}),
       {"v must have an integer dtype", "v must be a scalar or rank-one tensor"}},
      {"uint8 valid_length", check_integer_scalar_contract, t("uint8", {batch}), {}},
      {"int4 valid_length", check_integer_scalar_contract, t("int4", {}), {"v must have an integer dtype"}},
  };
  for (const auto& c : cases) {
    Findings out;
    c.check(c.contract, "v", out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(AdapterSelection, InputsTable) {
  // Each input is built with request_aligned on axis 0, role version "1.0" and a request source,
  // which is exactly what the refusal text demands. Inputs are required unless a case turns that
  // off.
  auto input = [](std::string dtype, std::vector<TensorDimension> shape, RuntimeInputRole role) {
    WorkflowInput in;
    in.contract = TensorContract{std::move(dtype), std::move(shape), false, RequestAligned{0}, {}};
    in.role = RuntimeRole{"1.0", role};
    in.source = RequestSource{};
    return in;
  };
  const TensorDimension batch = std::string("batch"), four = std::uint64_t{4};
  WorkflowSpecWire base;
  base.inputs["seg"] = input("int64", {batch, four}, RuntimeInputRole::AdapterSegments);
  base.inputs["counts"] = input("int64", {batch}, RuntimeInputRole::AdapterCounts);
  base.inputs["scales"] = input("float32", {batch, four}, RuntimeInputRole::AdapterScales);
  // The fields are segments, adapter counts, scales, an unset active input, and the width 4 that
  // the static second dimension of seg and scales must match.
  const AdapterSelectionContract selection{"seg", "counts", "scales", std::nullopt, 4};
  const std::string scales_refusal =
      "adapters.selection.scales 'scales' must reference a required request/application-sourced float32[batch,4] "
      "workflow input with batch_layout request_aligned on axis 0 and runtime role AdapterScales@1.0";
  struct Case {
    const char* name;
    std::function<void(WorkflowSpecWire&, AdapterSelectionContract&)> mutate;
    Findings expected;
  };
  // The role version must be exactly "1.0": both "1" and "1.0.0" are refused. A literal source, a
  // symbolic width or an optional input each produce the full refusal for the affected field.
  const Case cases[] = {
      {"accepted", [](auto&, auto&) {}, {}},
      {"role version 1", [](auto& w, auto&) { std::get<RuntimeRole>(w.inputs["scales"].role).version = "1"; },
       {scales_refusal}},
      {"role version 1.0.0", [](auto& w, auto&) { std::get<RuntimeRole>(w.inputs["scales"].role).version = "1.0.0"; },
       {scales_refusal}},
      {"literal source", [](auto& w, auto&) { w.inputs["scales"].source = LiteralSource{}; }, {scales_refusal}},
      {"symbolic adapter width",
       [](auto& w, auto&) { w.inputs["seg"].contract.shape[1] = std::string("adapters"); },
       {"adapters.selection.segments 'seg' must reference a required request/application-sourced int64[batch,4] "
        "workflow input with batch_layout request_aligned on axis 0 and runtime role AdapterSegments@1.0"}},
      {"active naming an undeclared input", [](auto&, auto& s) { s.active = "on"; },
       {"adapters.selection.active 'on' references an undeclared workflow input"}},
      {"optional counts",
       [](auto& w, auto&) { w.inputs["counts"].required = false; },
       {"adapters.selection.adapter_counts 'counts' must reference a required request/application-sourced "
        "int64[batch] workflow input with batch_layout request_aligned on axis 0 and runtime role AdapterCounts@1.0"}},
  };
  // The base spec and selection are copied per case, so one case's mutation never affects the
  // next.
  for (const auto& c : cases) {
    auto w = base;
    auto s = selection;
    c.mutate(w, s);
    Findings out;
    check_adapter_selection(s, w, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(Labels, ClaimsPairsAndOwnershipChains) {
  // The third field marks a claim as emitted; only emitted claims are described, and the unemitted
  // first one is skipped.
  const CompanionClaim claims[] = {{CompanionKind::PaddedLengths, std::nullopt, false},
                                   {CompanionKind::OwnershipOffsets, 1, true},
                                   {CompanionKind::PaddedLengths, std::nullopt, true}};
  // next is a cursor shared across calls. Each call advances it past the claim it describes, so
  // successive calls walk the emitted claims in order.
  std::size_t next = 0;
  EXPECT_EQ(describe_emitted_companion(claims, next), "an ownership level's offsets at rank 1");
  EXPECT_EQ(describe_emitted_companion(claims, next), "a padded dimension's valid_lengths");
  // Once the emitted claims are used up, later calls yield nullopt.
  EXPECT_EQ(describe_emitted_companion(claims, next), std::nullopt);
  std::size_t none = 0;
  // The first claim alone is unemitted, so a fresh cursor finds nothing.
  EXPECT_EQ(describe_emitted_companion(std::span(claims).first(1), none), std::nullopt);

  EXPECT_EQ(value_binding_text(LoopCarryBinding{"x"}), "LoopCarry { binding: x }");

  const std::vector<OwnershipEntry> fixed{{"offsets", 0, "base"}};
  // With no levels, the fixed entries come back unchanged and the rank argument plays no part.
  auto empty = expand_ownership_levels(fixed, 1, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, fixed);
  const OwnershipLevel levels[] = {{"o1", "w1", std::nullopt}, {"o2", "w2", std::nullopt}};
  // Each level appends an "offsets" entry and then an "owner" entry, both at the given rank 2,
  // after the fixed entries.
  auto chain = expand_ownership_levels(fixed, 2, levels);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, (std::vector<OwnershipEntry>{
                        {"offsets", 0, "base"}, {"offsets", 2, "o1"}, {"owner", 2, "w1"}, {"offsets", 2, "o2"}, {"owner", 2, "w2"}}));
  // A chain longer than any list can hold is refused, not aborted on.
  auto huge = expand_ownership_levels(fixed, 0, std::span<const OwnershipLevel>(levels, std::size_t{1} << 62));
  ASSERT_FALSE(huge);
  // Refusal comes back as an error value whose kind is OutOfMemory.
  EXPECT_EQ(huge.error().kind(), MetadataLoadErrorKind::OutOfMemory);
}
