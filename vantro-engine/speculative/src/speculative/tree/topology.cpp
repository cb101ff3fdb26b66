/*
 * Builds and queries candidate trees of proposed tokens, stored as a flat vector in which each
 * node names its parent by index and records its depth. A tree comes from a parent vector
 * (decode_tree_parents, then build_candidate_tree) or from a dense ancestor mask. The mask is
 * turned into parents, rebuilt, and re-encoded to confirm it matched exactly. Every builder
 * enforces parent-before-child order, and the queries rely on it.
 */
#include "speculative/tree/topology.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/values/list_conversions.hpp"

namespace vantro::engine::speculative {

// Only -1 marks a root, and any other negative entry is refused. Non-negative entries are not
// range-checked here; build_candidate_tree checks them against their node index.
std::expected<std::vector<std::optional<std::size_t>>, EngineError> decode_tree_parents(
    std::span<const std::int64_t> entries) {
  std::vector<std::optional<std::size_t>> parents;
  parents.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int64_t value = entries[i];
    if (value == -1) {
      parents.emplace_back(std::nullopt);
    } else if (value < 0) {
      return std::unexpected(EngineError::message(fmt::format(
          "candidate-tree parent at node {} is {}; version 1 uses -1 for roots and non-negative preceding indices", i,
          value)));
    } else {
      parents.emplace_back(static_cast<std::size_t>(value));
    }
  }
  return parents;
}

std::expected<CandidateTree, EngineError> build_candidate_tree(std::span<const TokenId> tokens,
                                                               std::span<const std::optional<std::size_t>> parents) {
  if (tokens.size() != parents.size()) {
    return std::unexpected(EngineError::message(
        fmt::format("candidate-tree token count {} does not match parent topology count {}; the proposer must emit "
                    "one parent entry per candidate token",
                    tokens.size(), parents.size())));
  }
  CandidateTree tree;
  tree.reserve(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    CandidateTreeNode node{parents[k], 0, tokens[k]};
    if (const auto p = parents[k]) {
      // Requiring the parent to precede its child keeps tree[*p] in range, rules out cycles, and
      // makes the depth one more than the already-built parent's. For example, parents [-1, 0, 1]
      // give depths 0, 1, 2.
      if (*p >= k) {
        return std::unexpected(EngineError::message(
            fmt::format("candidate-tree parent index {} for node {} is not a preceding candidate; emit nodes in "
                        "parent-before-child order",
                        *p, k)));
      }
      node.depth = tree[*p].depth + 1;
    }
    tree.push_back(node);
  }
  return tree;
}

std::expected<CandidateTree, EngineError> candidate_tree_from_ancestor_mask(
    std::span<const TokenId> tokens, std::span<const std::vector<std::uint8_t>> mask) {
  const std::size_t n = tokens.size();
  if (mask.size() != n) {
    return std::unexpected(EngineError::message(
        fmt::format("candidate-tree ancestor mask has {} rows for {} candidate tokens", mask.size(), n)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = mask[i];
    if (row.size() != n) {
      return std::unexpected(EngineError::message(
          fmt::format("candidate-tree ancestor mask row {} has {} columns for {} candidate tokens", i, row.size(), n)));
    }
    // These checks test only the low bit of each entry. Row i must mark itself, and no column
    // after i may be marked.
    if ((row[i] & 1) == 0) {
      return std::unexpected(
          EngineError::message(fmt::format("candidate-tree ancestor mask row {} must include its self edge", i)));
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      if (row[j] & 1) {
        return std::unexpected(EngineError::message(
            fmt::format("candidate-tree ancestor mask makes later node {} an ancestor of node {}; emit a "
                        "parent-before-child topology",
                        j, i)));
      }
    }
  }
  std::vector<std::optional<std::size_t>> parents(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The helper collects the indices marked in row j. The last one collected becomes the parent,
    // and every other must be marked in the parent's own row, which puts all ancestors on one
    // chain.
    const auto ancestors = values::collect_mask_row_indices(mask[j], n, 0, 0, j);
    if (ancestors.empty()) continue;
    const std::size_t parent = ancestors.back();
    for (std::size_t s : ancestors) {
      if (s != parent && mask[parent][s] != 1) {
        return std::unexpected(EngineError::message(fmt::format(
            "candidate-tree ancestor mask row {} contains ancestors {} and {} that are not on one root-to-node path",
            j, s, parent)));
      }
    }
    parents[j] = parent;
  }
  VANTRO_TRY_ASSIGN(auto tree, build_candidate_tree(tokens, parents));
  // Re-encoding and comparing whole rows catches what the derivation cannot. That includes a
  // missing transitive ancestor, and entries other than 0 and 1, which pass the low-bit tests
  // above.
  const auto encoded = encode_ancestor_mask(tree);
  if (!std::equal(encoded.begin(), encoded.end(), mask.begin(), mask.end())) {
    return std::unexpected(EngineError::static_message(
        "candidate-tree ancestor mask does not exactly encode the declared parent topology; emit either one "
        "unambiguous parent vector or a transitive ancestor mask"));
  }
  return tree;
}

std::vector<TokenId> collect_path_tokens(const CandidateTree& tree, std::span<const std::size_t> path,
                                         std::optional<TokenId> extra) {
  std::vector<TokenId> out;
  out.reserve(path.size() + 1);
  for (const auto node : path) out.push_back(tree[node].token);
  if (extra) out.push_back(*extra);
  return out;
}

std::vector<std::size_t> candidate_tree_ancestors(const CandidateTree& tree, std::size_t node) {
  std::vector<std::size_t> path;
  // Follows parent links up to a root and then reverses the list. The result runs root first and
  // excludes the node itself.
  for (auto p = tree[node].parent; p; p = tree[*p].parent) path.push_back(*p);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<std::vector<std::uint8_t>> encode_ancestor_mask(const CandidateTree& tree) {
  std::vector<std::vector<std::uint8_t>> mask(tree.size(), std::vector<std::uint8_t>(tree.size(), 0));
  for (std::size_t i = 0; i < tree.size(); ++i) {
    mask[i][i] = 1;
    // Row i marks i and every ancestor of i, which is the exact form
    // candidate_tree_from_ancestor_mask requires.
    for (auto p = tree[i].parent; p; p = tree[*p].parent) mask[i][*p] = 1;
  }
  return mask;
}

std::vector<std::uint64_t> candidate_tree_depths(const CandidateTree& tree) {
  std::vector<std::uint64_t> depths;
  depths.reserve(tree.size());
  for (const auto& node : tree) depths.push_back(node.depth);
  return depths;
}

std::vector<std::size_t> candidate_tree_roots(const CandidateTree& tree) {
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (!tree[i].parent) roots.push_back(i);
  }
  return roots;
}

std::vector<std::size_t> candidate_tree_children(const CandidateTree& tree, std::size_t node) {
  std::vector<std::size_t> children;
  // Children always have larger indices than their parent, so the scan starts just after node.
  for (std::size_t i = node + 1; i < tree.size(); ++i) {
    if (tree[i].parent == node) children.push_back(i);
  }
  return children;
}

}  // namespace vantro::engine::speculative
