/*
 * Turns a proposer's candidate-tree output into a validated tree, feeds proposer and target
 * components from the ports the admission plan declares, and checks the tree against the target's
 * rows either greedily or by sampling. A turn calls invoke_candidate_tree_component for the
 * proposer, then read_candidate_tree to build the tree and derive the target's ancestor mask and
 * position ids, then the same invoker for the target, then one of the verifiers. Every step reads
 * and writes the shared ValueEnv, where each tensor is found by its workflow value name.
 * PipelineTreeComponents wraps these steps around its stored pipeline and plan, and each entry
 * point needs the invocation to carry a value environment.
 */
#include "pipeline/speculative/tree_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/errors/component_errors.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "pipeline/turns/candidate_tree_protocol.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "pipeline/workflow/values.hpp"

namespace vantro::engine::speculative {
namespace {

// Wraps an owned message in an EngineError.
EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Renders an optional parent for error text, for example Some(3) or None.
std::string parent_word(std::optional<std::size_t> parent) {
  return parent ? fmt::format("Some({})", *parent) : std::string("None");
}

// Returns an empty string when the plan binds no target port for this role.
std::string role_port(const CandidateTreeAdmission& plan, std::string_view role) {
  const auto it = plan.target_role_ports.find(std::string(role));
  return it == plan.target_role_ports.end() ? std::string() : it->second;
}

// Splits a row-major n by n byte buffer into n rows of n bytes; with n = 3, row 1 is bytes 3 to 5.
// The buffer must hold at least n * n bytes.
std::vector<std::vector<std::uint8_t>> mask_rows(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i].assign(bytes.begin() + i * n, bytes.begin() + (i + 1) * n);
  return rows;
}

// Dereferences the value without a null check; each caller first checks that the environment holds
// it.
std::expected<std::vector<std::vector<float>>, EngineError> rows_of(const workflow::ValueEnv& produced,
                                                                    const std::string& value, std::size_t rows,
                                                                    std::string_view label, bool probabilities) {
  return candidate_tree_rows(*produced.get(value), rows, label, probabilities);
}

// Uses a strict greater-than, so ties keep the lowest index: {0.2, 0.5, 0.5} gives 1. An empty row
// gives 0.
std::size_t first_argmax(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return best;
}

}  // namespace

// Builds the target's topology inputs: the ancestor mask flattened row by row into a [1, n, n]
// bool tensor, and each node's depth as its position id in a [1, n] int64 tensor.
std::expected<DerivedTargetInputs, EngineError> derive_target_inputs(const CandidateTree& tree) {
  const auto n = static_cast<std::int64_t>(tree.size());
  std::vector<std::uint8_t> mask_bytes;
  mask_bytes.reserve(tree.size() * tree.size());
  for (const auto& row : encode_ancestor_mask(tree)) mask_bytes.insert(mask_bytes.end(), row.begin(), row.end());
  std::vector<std::int64_t> positions;
  positions.reserve(tree.size());
  for (const auto depth : candidate_tree_depths(tree)) positions.push_back(static_cast<std::int64_t>(depth));
  VANTRO_TRY_ASSIGN(auto mask, ort::OrtTensor::from_raw_bytes(std::move(mask_bytes), {1, n, n}, ort::TensorElementType::Bool));
  VANTRO_TRY_ASSIGN(auto ids, ort::OrtTensor::from_vec_i64(std::move(positions), {1, n}));
  return DerivedTargetInputs{std::move(mask), std::move(ids)};
}

// Resolves each declared input of the proposer or target to a tensor, runs that component's
// session, and binds its outputs into produced. Ports are matched in a fixed order: context port
// first, then the target-only role ports, then transaction state, and last the plain workflow
// value the input names.
std::expected<void, EngineError> invoke_candidate_tree_component(
    const workflow::WorkflowPipeline& pipeline, const CandidateTreeAdmission& plan, std::string_view component,
    const ort::OrtTensor& context_tokens, const DerivedTargetInputs* derived, const ort::OrtTensor& accepted_tokens,
    const RollbackParticipants& state, workflow::ValueEnv& produced) {
  const bool is_proposer = component == plan.proposer;
  // A component named both proposer and target is treated as the proposer.
  const bool is_target = !is_proposer && component == plan.target;
  if (!is_proposer && !is_target) {
    return std::unexpected(fail(fmt::format("candidate-tree component '{}' is neither proposer '{}' nor target '{}'",
                                            component, plan.proposer, plan.target)));
  }
  const auto& inputs = is_proposer ? plan.proposer_inputs : plan.target_inputs;
  const auto& outputs = is_proposer ? plan.proposer_outputs : plan.target_outputs;
  // The proposer's context port is named directly in the plan; the target's comes from its role
  // map.
  const std::string context_port = is_proposer ? plan.proposer_context_port : role_port(plan, "context_tokens");
  const std::string candidates_port = role_port(plan, "candidate_tokens");
  const std::string mask_port = role_port(plan, "ancestor_mask");
  const std::string positions_port = role_port(plan, "position_ids");
  const std::string accepted_port = role_port(plan, "accepted_tokens");

  std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds;
  feeds.reserve(inputs.size());
  for (const auto& [port, value] : inputs) {
    const ort::OrtTensor* chosen = nullptr;
    // The context check comes first, so it wins when a role port has the same name.
    if (port == context_port) {
      chosen = &context_tokens;
    } else if (is_target && port == candidates_port) {
      chosen = produced.get(plan.candidate_tokens_value);
      if (!chosen) {
        return std::unexpected(fail(fmt::format("candidate-tree target input '{}' lost its admitted proposer SSA value '{}'",
                                                port, plan.candidate_tokens_value)));
      }
    } else if (is_target && port == mask_port) {
      // With an ancestor-mask topology the proposer's own mask tensor is passed on; with a parent
      // topology the mask derived from the tree is used.
      if (plan.topology_kind == turns::CandidateTreeTopologyKind::AncestorMask) {
        chosen = produced.get(plan.topology_value);
        if (!chosen) {
          return std::unexpected(fail(fmt::format(
              "candidate-tree target topology input '{}' lost its admitted proposer SSA value '{}'", port,
              plan.topology_value)));
        }
      } else {
        // The derived inputs are required for the derived mask and the position ids, and only when
        // the target actually declares those ports.
        if (!derived) return std::unexpected(EngineError::static_message("candidate-tree target invocation omitted derived ancestor mask"));
        chosen = &derived->ancestor_mask;
      }
    } else if (is_target && port == positions_port) {
      if (!derived) return std::unexpected(EngineError::static_message("candidate-tree target invocation omitted position ids"));
      chosen = &derived->position_ids;
    } else if (is_target && port == accepted_port) {
      chosen = &accepted_tokens;
    } else if (auto state_name = turns::lookup_component_port_name(pipeline.spec, std::string(component), port)) {
      const auto it = state.find(*state_name);
      if (it == state.end()) {
        return std::unexpected(fail(
            fmt::format("candidate-tree component '{}' reads unavailable transaction state '{}'", component, *state_name)));
      }
      chosen = &it->second;
    } else {
      chosen = produced.get(value);
      if (!chosen) {
        return std::unexpected(fail(fmt::format(
            "candidate-tree component '{}' input '{}' references unavailable workflow value '{}'", component, port, value)));
      }
    }
    // Feeds hold pointers into produced, state and the arguments, so none of them may change
    // before the session runs.
    feeds.emplace_back(port, chosen);
  }
  const auto session = pipeline.sessions.find(component);
  if (session == pipeline.sessions.end()) {
    return std::unexpected(fail(fmt::format("candidate-tree component '{}' has no loaded ONNX session", component)));
  }
  auto ran = session->second.run(feeds);
  if (!ran) {
    return std::unexpected(
        EngineError(std::move(ran.error())).with_context(fmt::format("candidate-tree component '{}' failed", component)));
  }
  // Outputs are paired with session output names by position, and the loop stops at the shorter of
  // the two lists.
  const auto& names = session->second.output_names();
  // Every output is checked before any is stored.
  std::vector<std::pair<std::string, ort::OrtTensor>> bound;
  for (std::size_t i = 0; i < ran->size() && i < names.size(); ++i) {
    const auto it = outputs.find(names[i]);
    if (it == outputs.end()) {
      return std::unexpected(
          fail(fmt::format("candidate-tree component '{}' produced unbound output '{}'", component, names[i])));
    }
    // Each output is stored under the workflow value name the plan binds to that output name.
    bound.emplace_back(it->second, std::move((*ran)[i]));
  }
  // Insertion happens only after every output has a binding, so a rejected output leaves produced
  // unchanged by this call.
  for (auto& [name, value] : bound) produced.insert(name, std::move(value));
  return {};
}

// Validates the proposer's int64 tokens as [1, n] with 1 <= n <= max_proposal_width, reads the
// topology either as a [1, n, n] bool ancestor mask or as a [1, n] int64 parent list, builds the
// tree, and then checks roots and sibling tokens before deriving the target inputs.
std::expected<ReadCandidateTree, EngineError> read_candidate_tree(const CandidateTreeAdmission& plan,
                                                                  const workflow::ValueEnv& produced) {
  const auto* tokens_value = produced.get(plan.candidate_tokens_value);
  if (!tokens_value) {
    return std::unexpected(
        fail(fmt::format("candidate-tree proposer did not produce candidate token value '{}'", plan.candidate_tokens_value)));
  }
  if (tokens_value->element_type() != ort::TensorElementType::Int64) {
    return std::unexpected(fail(fmt::format("candidate-tree tokens have {}; expected int64",
                                            ort::element_type_name(tokens_value->element_type()))));
  }
  const auto& shape = tokens_value->shape();
  if (shape.size() != 2 || shape[0] != 1 || shape[1] < 1) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree tokens have shape {}; expected isolated [1, candidates] with at least one candidate",
        ort::shape_display(shape))));
  }
  // The shape check already ensured shape[1] >= 1, so the unsigned cast keeps its value.
  const auto n = static_cast<std::uint64_t>(shape[1]);
  if (n > plan.max_proposal_width) {
    return std::unexpected(fail(fmt::format("candidate-tree proposer emitted {} candidates, exceeding declared max_proposal_width {}",
                                            n, plan.max_proposal_width)));
  }
  VANTRO_TRY_ASSIGN(const auto raw_tokens, tokens_value->to_vec_i64());
  VANTRO_TRY_ASSIGN(auto tokens, values::collect_tree_node_tokens_u32(raw_tokens));
  const auto* topology = produced.get(plan.topology_value);
  if (!topology) {
    return std::unexpected(fail(fmt::format("candidate-tree proposer did not produce topology value '{}'", plan.topology_value)));
  }
  const auto type_name = ort::element_type_name(topology->element_type());
  const auto shape_text = ort::shape_display(topology->shape());
  const auto ni = static_cast<std::int64_t>(n);
  CandidateTree tree;
  if (plan.topology_kind == turns::CandidateTreeTopologyKind::AncestorMask) {
    if (topology->element_type() != ort::TensorElementType::Bool) {
      return std::unexpected(fail(fmt::format("candidate-tree ancestor topology has {}; expected bool", type_name)));
    }
    // The mask must be exactly n by n for the n tokens just read.
    if (topology->shape() != std::vector<std::int64_t>{1, ni, ni}) {
      return std::unexpected(
          fail(fmt::format("candidate-tree ancestor topology has shape {}; expected [1, {}, {}]", shape_text, n, n)));
    }
    VANTRO_TRY_ASSIGN(const auto bytes, topology->to_vec_bool());
    const auto rows = mask_rows(bytes, n);
    VANTRO_TRY_ASSIGN(tree, candidate_tree_from_ancestor_mask(tokens, rows));
  } else {
    if (topology->element_type() != ort::TensorElementType::Int64) {
      return std::unexpected(fail(fmt::format("candidate-tree parent topology has {}; expected int64", type_name)));
    }
    if (topology->shape() != std::vector<std::int64_t>{1, ni}) {
      return std::unexpected(
          fail(fmt::format("candidate-tree parent topology has shape {}; expected [1, {}]", shape_text, n)));
    }
    VANTRO_TRY_ASSIGN(const auto raw_parents, topology->to_vec_i64());
    VANTRO_TRY_ASSIGN(const auto parents, decode_tree_parents(raw_parents));
    VANTRO_TRY_ASSIGN(tree, build_candidate_tree(tokens, parents));
  }
  // A tree with no root has nothing for the target to verify against the committed prefix.
  if (candidate_tree_roots(tree).empty()) {
    return std::unexpected(EngineError::static_message("candidate-tree proposer emitted no root attached to the committed anchor"));
  }
  // Sibling groups: the roots, then the children of node 0, 1, ...
  for (std::size_t g = 0; g <= tree.size(); ++g) {
    const std::optional<std::size_t> parent = g == 0 ? std::nullopt : std::optional<std::size_t>(g - 1);
    const auto group = parent ? candidate_tree_children(tree, *parent) : candidate_tree_roots(tree);
    std::unordered_set<TokenId> seen;
    for (const auto node : group) {
      // Two siblings with the same token would both match the single token the target picks from
      // their parent's row.
      if (!seen.insert(tree[node].token).second) {
        return std::unexpected(fail(fmt::format(
            "candidate-tree siblings under parent {} repeat token {}; target verification could not identify one "
            "accepted node",
            parent_word(parent), tree[node].token)));
      }
    }
  }
  // Derived here as well as in invoke, and returned with the tree.
  VANTRO_TRY_ASSIGN(auto derived, derive_target_inputs(tree));
  return ReadCandidateTree{std::move(tokens), std::move(tree), std::move(derived)};
}

// Requires nodes + 1 verifier rows: row 0 scores the roots, and row i + 1 scores the children of
// node i.
std::expected<std::vector<std::vector<float>>, EngineError> target_verifier_rows(const CandidateTreeAdmission& plan,
                                                                                 std::size_t nodes,
                                                                                 const workflow::ValueEnv& produced) {
  if (!produced.contains(plan.verifier_output_value)) {
    return std::unexpected(
        fail(fmt::format("candidate-tree target did not produce declared verifier output '{}'", plan.verifier_output_value)));
  }
  return rows_of(produced, plan.verifier_output_value, nodes + 1, kTargetLogitsLabel, false);
}

std::expected<TreeGreedyOutcome, EngineError> verify_candidate_tree_greedy(const CandidateTreeAdmission& plan,
                                                                           const CandidateTree& tree,
                                                                           const workflow::ValueEnv& produced) {
  VANTRO_TRY_ASSIGN(auto rows, target_verifier_rows(plan, tree.size(), produced));
  // The width of row 0 is taken as the target vocabulary.
  const std::size_t vocabulary = rows[0].size();
  for (const auto& node : tree) {
    // Each candidate token must be a valid column index into the target rows.
    if (node.token >= vocabulary) {
      return std::unexpected(fail(fmt::format("candidate-tree token {} is outside target vocabulary {}", node.token, vocabulary)));
    }
  }
  // Drops row 0 so that node i reads node_rows[i], and row 0 is passed separately for the roots.
  const std::span<const std::vector<float>> node_rows(rows.data() + 1, rows.size() - 1);
  return verify_tree_greedy(tree, TreeVerificationMode::greedy(), rows[0], node_rows);
}

std::expected<TreeGreedyOutcome, EngineError> verify_candidate_tree_sampling(const CandidateTreeAdmission& plan,
                                                                             const CandidateTree& tree,
                                                                             const workflow::ValueEnv& produced,
                                                                             decode::SamplingRng& rng) {
  if (!plan.proposal_probabilities_value) {
    return std::unexpected(EngineError::static_message("candidate-tree proposal probabilities were not admitted"));
  }
  if (!produced.contains(*plan.proposal_probabilities_value)) {
    return std::unexpected(EngineError::static_message("candidate-tree proposer omitted declared proposal probabilities"));
  }
  if (!plan.target_probabilities_value) {
    return std::unexpected(EngineError::static_message("candidate-tree target probabilities were not admitted"));
  }
  if (!produced.contains(*plan.target_probabilities_value)) {
    return std::unexpected(EngineError::static_message("candidate-tree target omitted declared target probabilities"));
  }
  // One probability row before any node plus one per node, laid out the same way as the verifier
  // rows.
  const std::size_t rows = tree.size() + 1;
  VANTRO_TRY_ASSIGN(auto proposal, rows_of(produced, *plan.proposal_probabilities_value, rows, kProposalProbabilitiesLabel, true));
  VANTRO_TRY_ASSIGN(auto target, rows_of(produced, *plan.target_probabilities_value, rows, kTargetProbabilitiesLabel, true));
  VANTRO_TRY_ASSIGN(const auto logits, target_verifier_rows(plan, tree.size(), produced));
  if (proposal[0].size() != target[0].size()) {
    return std::unexpected(fail(fmt::format("candidate-tree proposal vocabulary {} does not match target vocabulary {}",
                                            proposal[0].size(), target[0].size())));
  }
  if (logits[0].size() != target[0].size()) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree target logits vocabulary {} does not match declared target probability vocabulary {}",
        logits[0].size(), target[0].size())));
  }
  // Each logits row and its probability row must pick the same first argmax, which ties the two
  // bindings to one verifier distribution.
  for (std::size_t r = 0; r < rows; ++r) {
    if (first_argmax(logits[r]) != first_argmax(target[r])) {
      return std::unexpected(fail(fmt::format(
          "candidate-tree target logits and probability bindings disagree on row {}; bind outputs from the same verifier "
          "distribution",
          r)));
    }
  }
  VANTRO_TRY(check_proposal_frontier(tree, proposal));

  // The proposal path, sampled from the proposer's own distribution.
  std::vector<std::size_t> path;
  // Row 0 is the proposer's distribution over the roots.
  std::size_t row = 0;
  std::vector<std::size_t> frontier = candidate_tree_roots(tree);
  while (!frontier.empty()) {
    // Draws one variate for each step down the tree.
    const float u = rng.next_variate();
    VANTRO_TRY_ASSIGN(const auto token, sample_candidate_tree_row(proposal[row], u));
    // The first frontier node with the sampled token is taken; sibling tokens are unique in trees
    // from read_candidate_tree.
    const auto hit = std::find_if(frontier.begin(), frontier.end(),
                                  [&](std::size_t node) { return tree[node].token == token; });
    if (hit == frontier.end()) {
      return std::unexpected(EngineError::static_message("candidate-tree proposal distribution sampled outside its declared frontier"));
    }
    const std::size_t node = *hit;
    path.push_back(node);
    // The next step samples from the chosen node's row among its children, and the walk ends at a
    // leaf, so the path length is the depth of the sampled leaf.
    row = node + 1;
    frontier = candidate_tree_children(tree, node);
  }
  TreeSamplingInput input;
  input.variates.reserve(path.size() + 1);
  // Draws an acceptance and a correction variate for each path node plus one more pair. They come
  // after the path draws, in this fixed order, so reordering would hand each decision different
  // variates.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    SamplingVariates pair;
    pair.acceptance = rng.next_variate();
    pair.correction = rng.next_variate();
    input.variates.push_back(pair);
  }
  input.proposal_rows = std::move(proposal);
  input.target_rows = std::move(target);
  input.path = std::move(path);
  VANTRO_TRY_ASSIGN(auto verified, verify_tree_sampling(tree, 0, input));
  // Repackages the sampling result in the same outcome type the greedy verifier returns.
  return TreeGreedyOutcome{std::move(verified.accepted_nodes), std::move(verified.tokens)};
}

// Moves the participants collected from the contract, spec and environment into a
// RollbackParticipants map; a repeated name keeps its first value.
std::expected<RollbackParticipants, EngineError> PipelineTreeComponents::collect_rollback_participants(
    workflow::HostedInvocation& invocation) {
  if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
  VANTRO_TRY_ASSIGN(auto collected,
                    turns::collect_candidate_tree_rollback_participants(contract_, pipeline_.spec, *invocation.env));
  RollbackParticipants participants;
  for (auto& [name, value] : collected) participants.emplace(name, std::move(value));
  return participants;
}

// With a proposal, the target inputs are derived from its tree. Without one, derived is null, and
// a target that reads positions or a derived mask then fails.
std::expected<void, EngineError> PipelineTreeComponents::invoke(std::string_view component,
                                                                const ort::OrtTensor& context,
                                                                const CandidateTreeProposal* proposal,
                                                                const ort::OrtTensor& accepted,
                                                                RollbackParticipants& participants,
                                                                workflow::HostedInvocation& invocation) {
  if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
  std::optional<DerivedTargetInputs> derived;
  if (proposal) {
    VANTRO_TRY_ASSIGN(auto d, derive_target_inputs(proposal->tree));
    derived.emplace(std::move(d));
  }
  // The pointer into the local optional stays valid for the whole call.
  return invoke_candidate_tree_component(pipeline_, plan_, component, context, derived ? &*derived : nullptr, accepted,
                                         participants, *invocation.env);
}

// Keeps only the tree: the tokens and derived inputs read here are dropped, and invoke derives
// them again.
std::expected<CandidateTreeProposal, EngineError> PipelineTreeComponents::read_proposal(
    workflow::HostedInvocation& invocation) {
  if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
  VANTRO_TRY_ASSIGN(auto read, read_candidate_tree(plan_, *invocation.env));
  return CandidateTreeProposal{std::move(read.tree), {}};
}

// Greedy verification ignores rng; sampling verification needs a non-null generator.
std::expected<TreeGreedyOutcome, EngineError> PipelineTreeComponents::verify(const CandidateTreeProposal& proposal,
                                                                             bool greedy, decode::SamplingRng* rng,
                                                                             workflow::HostedInvocation& invocation) {
  if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
  if (greedy) return verify_candidate_tree_greedy(plan_, proposal.tree, *invocation.env);
  if (!rng) return std::unexpected(EngineError::static_message("candidate-tree sampling verification has a random generator"));
  return verify_candidate_tree_sampling(plan_, proposal.tree, *invocation.env, *rng);
}

// Searches the serving state-service groups for this component's alias of the state and returns
// the first declared output port it finds in group iteration order. It returns nullopt when there
// is no serving spec or no group declares one.
std::optional<std::string> PipelineTreeComponents::state_output_port(std::string_view component,
                                                                     std::string_view state) const {
  const auto& spec = pipeline_.spec;
  if (!spec.serving) return std::nullopt;
  for (const auto& [group_name, group] : spec.serving->state_service.groups) {
    const auto ports = group.ports.find(std::string(component));
    if (ports == group.ports.end()) continue;
    const auto alias = ports->second.find(std::string(state));
    if (alias != ports->second.end() && alias->second.output) return *alias->second.output;
  }
  return std::nullopt;
}

// Delegates to workflow::clone_value.
std::expected<ort::OrtTensor, EngineError> PipelineTreeComponents::copy_value(const ort::OrtTensor& value) const {
  return workflow::clone_value(value);
}

}  // namespace vantro::engine::speculative
