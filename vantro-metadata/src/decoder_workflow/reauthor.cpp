// Re-authoring a declared generation loop for another iteration policy.
#include <fmt/format.h>

#include "decoder_workflow/contracts.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::metadata {
namespace {

using Error = DecoderAuthoringError;

// True only for an emit step whose output is named "tokens". This marks the loop that reauthor
// treats as the generation loop, and it is also the emit that reauthor rewrites.
bool emits_tokens(const WorkflowStep& s) {
  const auto* e = std::get_if<EmitStep>(&s);
  return e && e->output == "tokens";
}

// Returns the first invocation in the loop body whose component, looked up in spec.components,
// declares a contract with the given id. Invocations of components missing from the map, or
// without a contract, are skipped. nullptr means no invocation matched.
const InvokeStep* find_contract_step(const WorkflowSpecWire& spec, const LoopStep& loop, std::string_view id) {
  for (const auto& s : loop.steps) {
    const auto* inv = std::get_if<InvokeStep>(&s);
    if (!inv) continue;
    auto it = spec.components.find(inv->component);
    if (it != spec.components.end() && it->second.contract && it->second.contract->id == id) return inv;
  }
  return nullptr;
}

// Renames a key in place. A missing from-key leaves the map untouched, and an existing to-key is
// overwritten by the moved value.
template <class Map>
void move_key(Map& m, const std::string& from, const std::string& to) {
  auto node = m.extract(from);
  if (node.empty()) return;
  node.key() = to;
  m.insert_or_assign(to, std::move(node.mapped()));
}

std::expected<WorkflowSpecWire, Error> reauthor(const WorkflowSpecWire& spec, GenerationLoopVariant variant) {
  // The single-token form is what the spec already describes, so the spec is returned unchanged.
  if (variant == GenerationLoopVariant::SingleToken) return spec;
  // Counts top-level loops whose body emits tokens; the break counts a loop once even if it has
  // several such emits. With steps [invoke, loop A emitting tokens, loop B without], loops ends at
  // 1 and loop_index at 1. Loops nested inside loop bodies are not searched.
  std::size_t loop_index = 0, loops = 0;
  for (std::size_t i = 0; i < spec.steps.size(); ++i) {
    const auto* l = std::get_if<LoopStep>(&spec.steps[i]);
    if (!l) continue;
    for (const auto& s : l->steps) {
      if (emits_tokens(s)) {
        loop_index = i;
        ++loops;
        break;
      }
    }
  }
  // Zero matching loops and several matching loops both fail, because the rewrite needs exactly
  // one loop to target.
  if (loops != 1) return std::unexpected(Error::simple(Error::Kind::NoGenerationLoop));
  const auto& loop = std::get<LoopStep>(spec.steps[loop_index]);
  const InvokeStep* decode = find_contract_step(spec, loop, "vantro.autoregressive-decode");
  if (!decode) return std::unexpected(Error::loop_lacks_contract("vantro.autoregressive-decode"));
  const InvokeStep* policy = find_contract_step(spec, loop, "vantro.token-policy");
  if (!policy) return std::unexpected(Error::loop_lacks_contract("vantro.token-policy"));

  const bool batch = variant == GenerationLoopVariant::ContinuousBatch;
  const std::string name = batch ? "batch_step" : "speculative_block";
  const WorkflowComponent& d = spec.components.at(decode->component);
  const WorkflowComponent& t = spec.components.at(policy->component);
  WorkflowComponent p;
  p.implementation = BindingImplementation{};
  // The merged component starts from decode's ports and then overlays the policy's outputs. A port
  // name declared by both keeps the policy's description, and the policy's inputs are not carried
  // over.
  p.ports = d.ports;
  for (const auto& [port, c] : t.ports.outputs) p.ports.outputs.insert_or_assign(port, c);
  if (!batch) {
    // A block commits a varying number of tokens per iteration, unrelated to the prompt's length.
    auto token = p.ports.outputs.find("token");
    // A token output of shape [1, 8] becomes [1, any] in the block form. Shapes of rank below 2
    // are left as they are.
    if (token != p.ports.outputs.end() && token->second.shape.size() >= 2) token->second.shape.back() = AnyDim{};
  }
  // Continuous batching claims bitwise equivalence and gets a row scope. The speculative block
  // claims only semantic equivalence and gets no row scope.
  p.contract = ComponentContract{batch ? "vantro.continuous-batch" : "vantro.speculative-block", "1.0",
                                 batch ? EquivalenceClass::Bitwise : EquivalenceClass::Semantic, {}, {}};
  if (batch) p.row_scope = ComponentRowScope{0, true};
  // Effects and cache behaviour come from the decode component alone; the policy component's are
  // dropped.
  p.effects = d.effects;
  p.cache_affects_state = d.cache_affects_state;

  // Copies of what the rewrite reads from the original before the copy changes.
  const InvokeStep decode_step = *decode;
  const InvokeStep policy_step = *policy;
  WorkflowSpecWire out = spec;
  out.components.erase(decode_step.component);
  out.components.erase(policy_step.component);
  // If a component already carries the new name, it is replaced.
  out.components[name] = std::move(p);
  // Only serving entries keyed by the decode component are renamed to the merged name. Entries
  // keyed by the policy component stay as they were.
  if (out.serving) {
    for (auto& [gname, g] : out.serving->state_service.groups) {
      move_key(g.ports, decode_step.component, name);
      if (g.update) {
        if (auto* u = std::get_if<IndexedScatterUpdate>(&*g.update)) {
          move_key(u->write_indices_ports, decode_step.component, name);
          move_key(u->kv_length_ports, decode_step.component, name);
        }
      }
    }
  }
  auto acc = policy_step.outputs.find("accepted_len");
  // Uses the policy's own binding for accepted_len when it has one, and otherwise the fixed
  // "body.accepted_len" reference. The result becomes the valid length of the rewritten emit.
  const std::string accepted = acc != policy_step.outputs.end() ? acc->second : std::string("body.accepted_len");

  auto& body = std::get<LoopStep>(out.steps[loop_index]).steps;
  std::vector<WorkflowStep> rebuilt;
  // Rebuilds the body in order. Each decode invocation becomes one merged invocation in the same
  // place, with decode's inputs and both components' outputs. Each policy invocation is dropped.
  // Each tokens emit gains an axis (1 when unset) and the valid length. Every other step is moved
  // over unchanged.
  for (auto& s : body) {
    if (const auto* inv = std::get_if<InvokeStep>(&s)) {
      if (inv->component == decode_step.component) {
        InvokeStep merged{name, decode_step.inputs, decode_step.outputs};
        for (const auto& [port, v] : policy_step.outputs) merged.outputs.insert_or_assign(port, v);
        rebuilt.emplace_back(std::move(merged));
        continue;
      }
      if (inv->component == policy_step.component) continue;
    }
    if (emits_tokens(s)) {
      const auto& e = std::get<EmitStep>(s);
      EmitStep n;
      n.value = e.value;
      n.output = e.output;
      n.stream = e.stream;
      n.mode = e.mode;
      n.axis = e.axis.value_or(1);
      n.valid_length = accepted;
      rebuilt.emplace_back(std::move(n));
      continue;
    }
    rebuilt.push_back(std::move(s));
  }
  // The old body's elements were moved from during the rebuild, so the whole body is replaced.
  body = std::move(rebuilt);
  return out;
}

}  // namespace

std::expected<WorkflowSpecWire, DecoderAuthoringError> reauthor_loop_policy(const WorkflowSpecWire& spec,
                                                                            GenerationLoopVariant variant) {
  // The unnamed-namespace reauthor does all the work; this public entry runs it through
  // base::guard, with authoring::on_failure as the handler.
  return base::guard(authoring::on_failure, [&] { return reauthor(spec, variant); });
}

}  // namespace vantro::metadata
