// Preprocessing programs against their workflow adapter components.
#include <fmt/format.h>

#include <map>

#include "steps.hpp"
#include "vantro/metadata/contracts.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

namespace {

// One output of a preprocessing program, as these checks read it.
struct ProgramOutput {
  // The four pointers point into the program's own output record. A ProgramOutput is only usable
  // while that program lives, and check_kind reads these views within a single call.
  const std::string* name;
  const std::string* dtype;
  const std::string* content;
  const std::optional<TensorContract>* contract;
  bool optional;
};

// Works for any program type whose outputs carry name, dtype, content, contract and optional. An
// absent program gives nullopt rather than an empty vector, and check_kind reads that as "no
// metadata for this kind". An unset optional flag counts as false.
template <class Program>
std::optional<std::vector<ProgramOutput>> program_outputs(const std::optional<Program>& program) {
  if (!program) return std::nullopt;
  std::vector<ProgramOutput> out;
  for (const auto& o : program->outputs)
    out.push_back({&o.name, &o.dtype, &o.content, &o.contract, o.optional.value_or(false)});
  return out;
}

// Only a companion that is present among the outputs but carries the wrong role is reported; a
// companion name missing from the outputs is skipped here. Example: a level whose offsets name
// 'offs', where contents['offs'] is 'pack_owner', yields a finding quoting 'pack_owner' and
// expecting 'pack_offsets'.
void check_companion_content_role(const std::map<std::string, std::string>& contents, Findings& out,
                                  std::string_view kind, const std::string& output, const std::string& companion,
                                  std::string_view expected, std::string_view description) {
  auto c = contents.find(companion);
  if (c == contents.end() || c->second == expected) return;
  out.push_back(fmt::format(
      "preprocessing.{} output '{}' names '{}' as its {}, but that output carries content role '{}'; a companion says "
      "what it is by its role, and the roles that say this are '{}'",
      kind, output, companion, description, c->second, expected));
}

// The steps run in a fixed order. First collect the matching adapters. Then, with no program,
// complain only if adapters exist. Next check the token-packed companion roles, before the adapter
// count, so they are reported even when adapter wiring is wrong. Then require one adapter with a
// uint8 rank-1 'encoded' input, exactly one invocation, and per-output agreement with that
// invocation's ports.
void check_kind(const InferenceMetadata& doc, const ValidationServices& services, std::string_view kind,
                std::string_view abi, const std::optional<std::vector<ProgramOutput>>& outputs, Findings& out) {
  // The pipeline is dereferenced unchecked; check_preprocessing_adapters returns before calling
  // this when it is absent.
  const auto& w = doc.pipeline->workflow;
  std::vector<std::pair<const std::string*, const WorkflowComponent*>> adapters;
  // Only adapters with this abi and version exactly "1" count. Components using another version of
  // the same abi are ignored, so they neither satisfy nor break the exactly-one rule.
  for (const auto& [name, c] : w.components)
    if (const auto* a = std::get_if<AdapterImplementation>(&c.implementation); a && a->abi == abi && a->version == "1")
      adapters.emplace_back(&name, &c);
  if (!outputs) {
    if (!adapters.empty())
      out.push_back(fmt::format("workflow adapter components using {}@{} require preprocessing.{} metadata", abi, "1",
                                kind));
    return;
  }
  // emplace keeps the first entry for a repeated output name, so a later duplicate's content role
  // is never consulted.
  std::map<std::string, std::string> contents;
  for (const auto& o : *outputs) contents.emplace(*o.name, *o.content);
  for (const auto& o : *outputs) {
    if (!*o.contract) continue;
    // Only contracts with a TokenPacked batch layout name companion outputs through their levels.
    const auto* packed = std::get_if<TokenPacked>(&(*o.contract)->batch_layout);
    if (!packed) continue;
    for (const auto& level : packed->levels) {
      check_companion_content_role(contents, out, kind, *o.name, level.offsets, "pack_offsets", "ownership offsets");
      check_companion_content_role(contents, out, kind, *o.name, level.owner, "pack_owner", "ownership owner map");
    }
  }
  // Zero and several matches both stop here, because every later check needs a single adapter to
  // compare against.
  if (adapters.size() != 1) {
    out.push_back(fmt::format("preprocessing.{} requires exactly one workflow adapter component using {}@{}, found {}",
                              kind, abi, "1", adapters.size()));
    return;
  }
  const std::string& component = *adapters[0].first;
  const WorkflowComponent& adapter = *adapters[0].second;
  // A bad or missing 'encoded' input is reported but does not end the checks.
  if (auto encoded = adapter.ports.inputs.find("encoded"); encoded == adapter.ports.inputs.end())
    out.push_back(fmt::format("workflow {} preprocessing adapter '{}' must declare input 'encoded'", kind, component));
  else if (encoded->second.dtype != "uint8" || encoded->second.shape.size() != 1)
    out.push_back(fmt::format("workflow {} preprocessing adapter '{}' input 'encoded' must be uint8 rank 1, got {} "
                              "rank {}",
                              kind, component, encoded->second.dtype, encoded->second.shape.size()));
  // When a workflow_lowers service is supplied and reports failure, the remaining checks stop
  // without a finding; with no service, they go ahead.
  if (services.workflow_lowers && !services.workflow_lowers(w)) return;
  const auto invocations = detail::component_invocations(w.steps, component);
  // Output ports are matched against one invocation's SSA outputs, so exactly one invoke step of
  // this component is required.
  if (invocations.size() != 1) {
    out.push_back(fmt::format("workflow {} preprocessing adapter '{}' must be invoked exactly once, found {} "
                              "invocations",
                              kind, component, invocations.size()));
    return;
  }
  const InvokeStep& invocation = *invocations[0];
  for (const auto& o : *outputs) {
    if (o.optional)
      out.push_back(fmt::format("preprocessing.{} output '{}' cannot be optional in a workflow; every declared adapter "
                                "SSA output must be materialized",
                                kind, *o.name));
    if (!*o.contract) {
      out.push_back(
          fmt::format("preprocessing.{} output '{}' must declare a TensorContract for workflow use", kind, *o.name));
      continue;
    }
    const TensorContract& contract = **o.contract;
    if (*o.dtype != contract.dtype)
      out.push_back(fmt::format("preprocessing.{} output '{}' dtype '{}' disagrees with its TensorContract '{}'", kind,
                                *o.name, *o.dtype, contract.dtype));
    // The invocation maps port names to SSA value names, so the port is found by searching for the
    // output's name among the values. The first match wins.
    const std::string* port = nullptr;
    for (const auto& [p, value] : invocation.outputs)
      if (value == *o.name) {
        port = &p;
        break;
      }
    if (!port) {
      out.push_back(fmt::format("preprocessing.{} output '{}' must be a declared SSA output of adapter invocation '{}'",
                                kind, *o.name, component));
      continue;
    }
    auto declared = adapter.ports.outputs.find(*port);
    if (declared == adapter.ports.outputs.end()) {
      out.push_back(fmt::format("workflow {} preprocessing adapter '{}' has no output port '{}'", kind, component, *port));
      continue;
    }
    if (!tensor_contracts_equivalent(contract, declared->second))
      out.push_back(fmt::format("preprocessing.{} output '{}' has a contract incompatible with its adapter output port",
                                kind, *o.name));
  }
}

}  // namespace

// The three kinds are checked even when there is no preprocessing section, using a
// default-constructed spec. That way, adapters without matching metadata still produce findings.
// Nothing is checked when there is no pipeline.
void check_preprocessing_adapters(const InferenceMetadata& doc, const ValidationServices& services, Findings& out) {
  if (!doc.pipeline) return;
  const PreprocessingSpec none;
  const PreprocessingSpec& p = doc.preprocessing ? *doc.preprocessing : none;
  check_kind(doc, services, "image", "vantro.image-preprocess", program_outputs(p.image), out);
  check_kind(doc, services, "video", "vantro.video-preprocess", program_outputs(p.video), out);
  check_kind(doc, services, "audio", "vantro.audio-preprocess", program_outputs(p.audio), out);
}

}  // namespace vantro::metadata
