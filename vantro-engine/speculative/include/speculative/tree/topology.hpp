// Candidate trees: a proposer's flattened candidate tokens with their parent links, validated so
// that every parent precedes its child, and the small queries generation and verification need.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

struct CandidateTreeNode {
  std::optional<std::size_t> parent;  // none for a root
  std::uint64_t depth = 0;
  TokenId token = 0;
  bool operator==(const CandidateTreeNode&) const = default;
};

using CandidateTree = std::vector<CandidateTreeNode>;

// Raw parent entries: -1 is a root, other negative values are refused.
std::expected<std::vector<std::optional<std::size_t>>, EngineError> decode_tree_parents(
    std::span<const std::int64_t> entries);

std::expected<CandidateTree, EngineError> build_candidate_tree(std::span<const TokenId> tokens,
                                                               std::span<const std::optional<std::size_t>> parents);
// Accepts exactly the transitive ancestor masks (bytes 0 and 1, self edges set) of a
// parent-before-child forest.
std::expected<CandidateTree, EngineError> candidate_tree_from_ancestor_mask(
    std::span<const TokenId> tokens, std::span<const std::vector<std::uint8_t>> mask);

// The node's ancestors from its root down to its parent.
std::vector<std::size_t> candidate_tree_ancestors(const CandidateTree& tree, std::size_t node);
// Row i holds 1 at column i and at every ancestor of i.
std::vector<std::vector<std::uint8_t>> encode_ancestor_mask(const CandidateTree& tree);
std::vector<std::uint64_t> candidate_tree_depths(const CandidateTree& tree);

// The first of the remaining candidate indices whose node carries `token`; `it` is left just after
// it, so a later call continues the search.
template <class It, class End>
std::optional<std::size_t> find_child_with_token(It& it, End end, const CandidateTree& tree, TokenId token) {
  while (it != end) {
    const std::size_t index = *it;
    ++it;
    if (tree[index].token == token) return index;
  }
  return std::nullopt;
}

// The token of every node on `path`, in path order, then `extra` when present.
std::vector<TokenId> collect_path_tokens(const CandidateTree& tree, std::span<const std::size_t> path,
                                         std::optional<TokenId> extra);

// Roots in ascending index order, and the children of a node in ascending index order.
std::vector<std::size_t> candidate_tree_roots(const CandidateTree& tree);
std::vector<std::size_t> candidate_tree_children(const CandidateTree& tree, std::size_t node);

}  // namespace vantro::engine::speculative
