// Speculative core: candidate-tree topology, probability rows and speculative sampling, and tree
// verification, including a statistical check that tree verification emits tokens distributed as
// the target.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/values/list_conversions.hpp"
#include "orvik/ir/graph.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "speculative/attention_probes.hpp"
#include "speculative/tree/topology.hpp"
#include "speculative/tree/verification.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::speculative {
namespace {

using Rows = std::vector<std::vector<float>>;
using Mask = std::vector<std::vector<std::uint8_t>>;
// Expected parent value for a root node in the parent lists compared below; a non-root holds the
// index of its parent.
constexpr std::optional<std::size_t> kRoot = std::nullopt;

// Turns any result into one comparable string: "<ok>" on success and the error's plain message
// otherwise. This lets a case table hold the expected text for both outcomes, and a failed ASSERT
// prints the reason.
template <class T>
std::string error_text(const std::expected<T, EngineError>& r) {
  return r ? std::string("<ok>") : r.error().plain();
}

// A tree from (parent, token) pairs; -1 marks a root.
CandidateTree tree_of(std::vector<std::pair<std::int64_t, TokenId>> nodes) {
  // Splits the pairs into a parent vector and a token vector of equal length, the two inputs the
  // building steps take.
  std::vector<std::int64_t> parents;
  std::vector<TokenId> tokens;
  for (auto [p, t] : nodes) {
    parents.push_back(p);
    tokens.push_back(t);
  }
  // Parents are decoded first and the tree is built from them. must yields each step's success
  // value, so this helper only suits valid topologies: parent-before-child order with -1 for
  // roots.
  return must(build_candidate_tree(tokens, must(decode_tree_parents(parents))));
}

// ---- topology ----

TEST(CandidateTreeTopology, ParentVectorsGiveDepthsOrExactRefusals) {
  // Tokens are held as int64 so values outside the u32 range reach the conversion step; depths are
  // checked only when error is empty.
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> parents;
    std::vector<std::uint64_t> depths;
    std::string error;
  };
  // In "chain and siblings" node 0 is a root at depth 0, nodes 1 and 2 hang from it at depth 1,
  // and node 3 hangs from node 1 at depth 2. The refused cases show three rules: a parent index
  // must be strictly below the node's own index, -1 is the only negative value allowed, and a
  // token must lie in [0, 2^32).
  const std::vector<Case> cases = {
      {"chain and siblings", {5, 6, 7, 8}, {-1, 0, 0, 1}, {0, 1, 1, 2}, ""},
      {"two roots", {1, 2, 3}, {-1, -1, 1}, {0, 0, 1}, ""},
      {"empty", {}, {}, {}, ""},
      {"parent after child", {1, 2, 3}, {-1, 2, 0}, {},
       "candidate-tree parent index 2 for node 1 is not a preceding candidate; emit nodes in parent-before-child order"},
      {"self parent", {1, 2}, {-1, 1}, {},
       "candidate-tree parent index 1 for node 1 is not a preceding candidate; emit nodes in parent-before-child order"},
      {"parent -2", {1, 2}, {-1, -2}, {},
       "candidate-tree parent at node 1 is -2; version 1 uses -1 for roots and non-negative preceding indices"},
      {"token 2^32", {1, 4294967296}, {-1, 0}, {},
       "candidate-tree token at flattened node 1 is 4294967296, outside the non-negative u32 token domain"},
      {"token -1", {-1}, {-1}, {},
       "candidate-tree token at flattened node 0 is -1, outside the non-negative u32 token domain"},
      {"count mismatch", {1, 2, 3}, {-1, 0}, {},
       "candidate-tree token count 3 does not match parent topology count 2; the proposer must emit one parent entry "
       "per candidate token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs token conversion, parent decoding and tree building in that order and returns the first
    // refusal, so each case's text comes from the step that rejects it.
    auto run = [&]() -> std::expected<CandidateTree, EngineError> {
      VANTRO_TRY_ASSIGN(auto tokens, values::collect_tree_node_tokens_u32(c.tokens));
      VANTRO_TRY_ASSIGN(auto parents, decode_tree_parents(c.parents));
      return build_candidate_tree(tokens, parents);
    };
    auto tree = run();
    if (c.error.empty()) {
      ASSERT_TRUE(tree.has_value()) << error_text(tree);
      EXPECT_EQ(candidate_tree_depths(*tree), c.depths);
    } else {
      EXPECT_EQ(error_text(tree), c.error);
    }
  }
  // Beyond its text, the out-of-range token refusal carries the NumericRange kind.
  EXPECT_EQ(values::collect_tree_node_tokens_u32(std::vector<std::int64_t>{-1}).error().kind(), EngineError::Kind::NumericRange);
}

// In an ancestor mask, row i sets column j when node j is node i itself or one of its ancestors.
// The chain therefore gives a lower-triangular block of ones, and in every accepted case the
// parent is the nearest listed ancestor below the diagonal.
TEST(CandidateTreeTopology, AncestorMasksAreAcceptedOnlyWhenTransitiveAndExact) {
  struct Case {
    const char* name;
    Mask mask;
    std::vector<std::optional<std::size_t>> parents;
    std::string error;
  };
  // "two paths" lists both roots 0 and 1 in row 2. "not transitive" lists node 1 in row 2 but
  // leaves out node 1's own ancestor 0. Each of the following is refused: an entry other than 0 or
  // 1, a zero diagonal, a set entry above the diagonal, and row or column counts that differ from
  // the token count.
  const std::vector<Case> cases = {
      {"chain", {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}}, {kRoot, 0, 1}, ""},
      {"two children of 0", {{1, 0, 0}, {1, 1, 0}, {1, 0, 1}}, {kRoot, 0, 0}, ""},
      {"forest", {{1, 0, 0}, {0, 1, 0}, {0, 1, 1}}, {kRoot, kRoot, 1}, ""},
      {"two paths", {{1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {},
       "candidate-tree ancestor mask row 2 contains ancestors 0 and 1 that are not on one root-to-node path"},
      {"not transitive", {{1, 0, 0}, {1, 1, 0}, {0, 1, 1}}, {},
       "candidate-tree ancestor mask does not exactly encode the declared parent topology; emit either one "
       "unambiguous parent vector or a transitive ancestor mask"},
      {"byte 2 below diagonal", {{1, 0}, {2, 1}}, {},
       "candidate-tree ancestor mask does not exactly encode the declared parent topology; emit either one "
       "unambiguous parent vector or a transitive ancestor mask"},
      {"zero diagonal", {{1, 0, 0}, {1, 0, 0}, {1, 1, 1}}, {},
       "candidate-tree ancestor mask row 1 must include its self edge"},
      {"later ancestor", {{1, 0, 1}, {1, 1, 0}, {1, 1, 1}}, {},
       "candidate-tree ancestor mask makes later node 2 an ancestor of node 0; emit a parent-before-child topology"},
      {"row count", {{1, 0}, {1, 1}}, {}, "candidate-tree ancestor mask has 2 rows for 3 candidate tokens"},
      {"column count", {{1, 0, 0}, {1, 1}, {1, 1, 1}}, {},
       "candidate-tree ancestor mask row 1 has 2 columns for 3 candidate tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the 2x2 byte case gets two tokens and every other case has three, which is what makes
    // the two-row mask in "row count" a mismatch; token values play no part in the mask.
    const std::vector<TokenId> tokens(c.name == std::string("byte 2 below diagonal") ? 2 : 3, 9);
    auto tree = candidate_tree_from_ancestor_mask(tokens, c.mask);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(tree), c.error);
      continue;
    }
    ASSERT_TRUE(tree.has_value()) << error_text(tree);
    std::vector<std::optional<std::size_t>> parents;
    // Parent links are recovered from the accepted mask and then re-encoded, so an accepted mask
    // must round-trip to identical bytes.
    for (const auto& node : *tree) parents.push_back(node.parent);
    EXPECT_EQ(parents, c.parents);
    EXPECT_EQ(encode_ancestor_mask(*tree), c.mask);
  }
  // Zero tokens with an empty mask yields an empty tree rather than a refusal.
  auto empty = candidate_tree_from_ancestor_mask({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(CandidateTreeTopology, QueriesFollowTheParentLinks) {
  // 0 -> 1 -> 3, 0 -> 2 (token 7), 4 root.
  const auto tree = tree_of({{-1, 10}, {0, 11}, {0, 7}, {1, 12}, {-1, 7}});
  // Ancestors come out root first, node 0 then node 1 for node 3; a root such as node 4 has none.
  EXPECT_EQ(candidate_tree_ancestors(tree, 3), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(candidate_tree_ancestors(tree, 4).empty());
  EXPECT_EQ(candidate_tree_roots(tree), (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(candidate_tree_children(tree, 0), (std::vector<std::size_t>{1, 2}));
  const std::vector<std::size_t> path{0, 1, 3};
  // The optional bonus token is appended after the path's own tokens; std::nullopt appends
  // nothing, and an empty path yields the bonus alone.
  EXPECT_EQ(collect_path_tokens(tree, path, 99), (std::vector<TokenId>{10, 11, 12, 99}));
  EXPECT_EQ(collect_path_tokens(tree, path, std::nullopt), (std::vector<TokenId>{10, 11, 12}));
  EXPECT_EQ(collect_path_tokens(tree, {}, 7), (std::vector<TokenId>{7}));
  const std::vector<std::size_t> all{0, 1, 2, 3, 4};
  // Each call advances the iterator, so repeated calls resume after the last match. The search
  // runs over whatever index list is given, here all five nodes, which is why root 4 is found
  // after child 2.
  auto it = all.begin();
  EXPECT_EQ(find_child_with_token(it, all.end(), tree, 7), std::optional<std::size_t>(2));
  EXPECT_EQ(find_child_with_token(it, all.end(), tree, 7), std::optional<std::size_t>(4));  // continues after 2
  EXPECT_EQ(find_child_with_token(it, all.end(), tree, 7), std::nullopt);
}

// ---- probability rows ----

TEST(SpeculativeRows, SoftmaxWithTemperatureIgnoresNonFiniteEntries) {
  // A NaN logit gets zero weight, and the two equal finite logits share the mass evenly.
  EXPECT_EQ(softmax_with_temperature(std::vector<float>{NAN, 1.0f, 1.0f}, 1.0f), (std::vector<float>{0, 0.5f, 0.5f}));
  // When no entry is finite, the test expects all mass on index 0.
  EXPECT_EQ(softmax_with_temperature(std::vector<float>{NAN, INFINITY}, 1.0f), (std::vector<float>{1, 0}));
  EXPECT_TRUE(softmax_with_temperature({}, 1.0f).empty());
  // The logits are divided by the temperature 0.5, so log 3 becomes log 9; the exponentials 1 and
  // 9 normalise to 0.1 and 0.9.
  const auto hot = softmax_with_temperature(std::vector<float>{0.0f, std::log(3.0f)}, 0.5f);  // 1 : 9
  EXPECT_NEAR(hot[0], 0.1f, 1e-6f);
  EXPECT_NEAR(hot[1], 0.9f, 1e-6f);
}

// Every case fits a draw that clamps u into [0, 1), scales it by the row total, and picks the
// first index whose running sum strictly exceeds the result.
TEST(SpeculativeRows, DFlashDrawsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<float> row;
    float u;
    std::optional<std::size_t> token;
    std::string error;
  };
  // "strict compare": 0.5 times the total 0.4 is 0.2, which the first running sum 0.2 does not
  // exceed, so index 1 is picked. "unnormalised row": 0.2 times 4 is 0.8, below the first sum 1,
  // so index 0 is picked. With u = -3, u acts as 0, and the zero entry at index 0 cannot exceed
  // it, so index 1 is picked.
  const std::vector<Case> cases = {
      {"strict compare", {0.2f, 0.2f}, 0.5f, 1, ""},
      {"unnormalised row", {1.0f, 3.0f}, 0.2f, 0, ""},
      {"u = 1 like 0.9999999", {0.5f, 0.5f}, 1.0f, 1, ""},
      {"large u clamped", {0.5f, 0.0f, 0.5f}, 7.0f, 2, ""},
      {"negative u like 0", {0.0f, 0.5f, 0.5f}, -3.0f, 1, ""},
      {"negative zero allowed", {0.5f, -0.0f, 0.5f}, 0.5f, 2, ""},
      {"empty", {}, 0.5f, std::nullopt, "cannot sample an empty DFlash probability row"},
      {"zero total", {0.0f, 0.0f}, 0.5f, std::nullopt, "DFlash sampling distribution has total probability 0"},
      {"negative", {0.5f, -0.1f}, 0.5f, std::nullopt,
       "DFlash sampling distribution contains a negative or non-finite probability"},
      {"NaN", {0.5f, NAN}, 0.5f, std::nullopt,
       "DFlash sampling distribution contains a negative or non-finite probability"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drawn = sample_dflash_row(c.row, c.u);
    if (c.token) {
      ASSERT_TRUE(drawn.has_value()) << error_text(drawn);
      EXPECT_EQ(*drawn, *c.token);
    } else {
      EXPECT_EQ(error_text(drawn), c.error);
    }
  }
}

// The values must number rows * width. Each row must be finite, non-negative and sum to 1 within
// 1e-4, so 0.5 + 0.50009 passes while 0.5 + 0.5002 fails; -0.0 counts as non-negative.
TEST(SpeculativeRows, DFlashProbabilityOutputsAreCheckedRowByRow) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t rows, width;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"within 1e-4", {0.5f, 0.50009f, 1.0f, 0.0f}, 2, 2, ""},
      {"too far", {1.0f, 0.0f, 0.5f, 0.5002f}, 2, 2,
       "DFlash probability output 'probs' row 1 sums to 1.0002, expected 1; rejection sampling requires normalized "
       "proposal probabilities"},
      {"count", {0.2f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f}, 2, 4, "DFlash probability output 'probs' has 6 elements, expected 2 * 4"},
      {"negative", {1.0f, 0.0f, 1.1f, -0.1f}, 2, 2,
       "DFlash probability output 'probs' row 1 contains a negative or non-finite value"},
      {"negative zero", {-0.0f, 1.0f}, 1, 2, ""},
      {"zero width", {}, 0, 0, "DFlash probability output 'probs' has a zero vocabulary width"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the output name quoted in each message.
    auto r = validate_dflash_probabilities(c.values, c.rows, c.width, "probs");
    EXPECT_EQ(r ? std::string() : r.error().plain(), c.error);
  }
}

// candidate_tree_rows takes a [1, rows, vocabulary] tensor of float16, bfloat16 or float32 and
// splits it into float rows: one anchor row plus one per node. With the final flag true, rows must
// be non-negative and sum to 1; with it false, only non-finite values are refused, which lets
// logits through.
TEST(SpeculativeRows, CandidateTreeRowsFromTensors) {
  using ort::OrtTensor;
  auto f32 = [](std::vector<float> v, std::vector<std::int64_t> shape) {
    return must(OrtTensor::from_vec_f32(std::move(v), std::move(shape)));
  };
  // read always labels the tensor as proposal probabilities, so every message it returns below
  // starts with that label.
  auto read = [](const OrtTensor& t, std::size_t expected, bool check) {
    auto r = candidate_tree_rows(t, expected, kProposalProbabilitiesLabel, check);
    return r ? std::string("<ok>") : r.error().plain();
  };
  const auto good = f32({0.25f, 0.75f, 1.0f, 0.0f}, {1, 2, 2});
  auto rows = candidate_tree_rows(good, 2, kTargetProbabilitiesLabel, true);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (Rows{{0.25f, 0.75f}, {1.0f, 0.0f}}));

  // The half-precision bits for 0.5 are exact, so the rows compare equal as floats.
  const auto half = must(OrtTensor::from_vec_f16_bits(
      {ort::f32_to_f16_bits(0.5f), ort::f32_to_f16_bits(0.5f)}, {1, 1, 2}));
  EXPECT_EQ(*candidate_tree_rows(half, 1, kProposalProbabilitiesLabel, true), (Rows{{0.5f, 0.5f}}));

  // Fifteen values in shape [1, 3, 5] give three rows, one short of the four expected.
  EXPECT_EQ(read(f32(std::vector<float>(15, 0.2f), {1, 3, 5}), 4, true),
            "candidate-tree proposal probabilities have 3 rows, but flattened path ordering requires exactly 4: anchor "
            "row 0 followed by one row per proposer node");
  EXPECT_EQ(read(must(OrtTensor::from_vec_i64({1, 2}, {1, 1, 2})), 1, true),
            "candidate-tree proposal probabilities have Int64; expected float16, bfloat16, or float32");
  EXPECT_EQ(read(f32({0.5f, 0.5f}, {1, 2}), 1, true),
            "candidate-tree proposal probabilities have shape [1, 2]; expected [1, tree_nodes_plus_anchor, vocabulary]");
  // Even with the probability checks off, a non-finite value is refused.
  EXPECT_EQ(read(f32({1.0f, 0.0f, 0.5f, INFINITY}, {1, 2, 2}), 2, false),
            "candidate-tree proposal probabilities row 1 contains a non-finite value");
  EXPECT_EQ(read(f32({1.2f, -0.2f}, {1, 1, 2}), 1, true),
            "candidate-tree proposal probabilities row 0 contains a negative probability");
  EXPECT_EQ(read(f32({0.5f, 0.4f}, {1, 1, 2}), 1, true),
            "candidate-tree proposal probabilities row 0 sums to 0.9, expected 1");
  // The sum is accumulated in f32 and may miss 1 by up to 1e-4; the row is then kept as it is.
  EXPECT_EQ(*candidate_tree_rows(f32({0.5f, 0.49995f}, {1, 1, 2}), 1, kTargetProbabilitiesLabel, true),
            (Rows{{0.5f, 0.49995f}}));
  // 0.5 + 0.4998 misses 1 by 2e-4, twice the 1e-4 margin; the message prints the f32 sum in full.
  EXPECT_EQ(read(f32({0.5f, 0.4998f}, {1, 1, 2}), 1, true),
            "candidate-tree proposal probabilities row 0 sums to 0.99979997, expected 1");
  // Logits are neither signed nor normalised.
  EXPECT_EQ(read(f32({3.0f, -2.0f}, {1, 1, 2}), 1, false), "<ok>");
}

// Unlike the DFlash draw, this draw refuses u outside [0, 1) instead of clamping it, and it
// refuses a row with no positive entry.
TEST(SpeculativeRows, CandidateTreeRowDraws) {
  EXPECT_EQ(*sample_candidate_tree_row(std::vector<float>{0.3f, 0.3f, 0.0f}, 0.99f), 1u);  // last positive entry
  // The first running sum 0.3 does not strictly exceed u = 0.3, so index 1 is chosen.
  EXPECT_EQ(*sample_candidate_tree_row(std::vector<float>{0.3f, 0.3f, 0.4f}, 0.3f), 1u);
  EXPECT_EQ(error_text(sample_candidate_tree_row(std::vector<float>{0.0f, 0.0f}, 0.5f)),
            "candidate-tree sampling distribution has empty support");
  // Each of 1, a negative value and NaN is refused with a message sharing one prefix; the exact
  // text for 1 follows.
  for (float u : {1.0f, -0.25f, NAN}) {
    EXPECT_EQ(error_text(sample_candidate_tree_row(std::vector<float>{1.0f}, u)).rfind("candidate-tree sampling random variate ", 0), 0u);
  }
  EXPECT_EQ(error_text(sample_candidate_tree_row(std::vector<float>{1.0f}, 1.0f)),
            "candidate-tree sampling random variate 1 is outside [0, 1)");
}

// check_proposal_frontier reads row 0 as the anchor row scoring the roots and row k + 1 as node
// k's row scoring its children. Each declared child token needs positive probability, while any
// other token may hold only a tiny amount: 1e-7 passes, 0.01 does not. Rows of leaves are not
// checked.
TEST(SpeculativeRows, ProposalFrontierHoldsOnlyDeclaredChildren) {
  // Roots 0 (token 3) and 1 (token 7); node 2 (token 1) is a child of node 0; nodes 1 and 2 are leaves.
  const auto tree = tree_of({{-1, 3}, {-1, 7}, {0, 1}});
  // Builds a 10-token row that is zero except at the listed indices.
  auto row = [](std::vector<std::pair<std::size_t, float>> mass) {
    std::vector<float> r(10, 0.0f);
    for (auto [i, p] : mass) r[i] = p;
    return r;
  };
  const auto leaf_row = row({{9, 1.0f}});  // not checked: scores children of a leaf
  struct Case {
    const char* name;
    Rows rows;
    std::string error;
  };
  // Row 1 belongs to node 0, whose only child carries token 1. Messages write the parent as None
  // for the anchor and Some(index) for a node. In the last case the anchor row is only two wide,
  // so root token 3 has no entry.
  const std::vector<Case> cases = {
      {"declared children only", {row({{3, 0.5f}, {7, 0.5f}}), row({{1, 1.0f}}), leaf_row, leaf_row}, ""},
      {"tiny mass elsewhere", {row({{3, 0.5f}, {7, 0.5f}, {9, 1e-7f}}), row({{1, 1.0f}}), leaf_row, leaf_row}, ""},
      {"zero for a frontier token", {row({{3, 1.0f}}), row({{1, 1.0f}}), leaf_row, leaf_row},
       "candidate-tree proposal row 0 gives declared frontier token 7 zero probability"},
      {"mass off the tree at the anchor", {row({{3, 0.49f}, {7, 0.5f}, {9, 0.01f}}), row({{1, 1.0f}}), leaf_row, leaf_row},
       "candidate-tree proposal row 0 assigns probability 0.01 to token 9, which is not a declared child of parent "
       "None; the sampled path could leave the emitted tree"},
      {"mass off the tree under node 0", {row({{3, 0.5f}, {7, 0.5f}}), row({{1, 0.5f}, {2, 0.5f}}), leaf_row, leaf_row},
       "candidate-tree proposal row 1 assigns probability 0.5 to token 2, which is not a declared child of parent "
       "Some(0); the sampled path could leave the emitted tree"},
      {"frontier token outside the row", {{0.5f, 0.5f}, row({{1, 1.0f}}), leaf_row, leaf_row},
       "candidate-tree proposal frontier token 3 is outside vocabulary 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_proposal_frontier(tree, c.rows);
    EXPECT_EQ(r ? std::string() : r.error().plain(), c.error);
  }
}

// ---- verification ----

TEST(TreeVerification, GreedyWalksTheArgmax) {
  // Node 0 (token 7, root), node 1 (token 4, root), node 2 (token 5, child of 0), node 3 (token 6, child of 2).
  const auto tree = tree_of({{-1, 7}, {-1, 4}, {0, 5}, {2, 6}});
  // Builds a logit row with 5 at index i and 0 elsewhere over 10 tokens, so its argmax is i.
  auto onehot = [](std::size_t i) {
    std::vector<float> r(10, 0.0f);
    r[i] = 5.0f;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<float> anchor;
    Rows nodes;
    TreeVerificationMode mode;
    std::vector<std::size_t> accepted;
    std::vector<TokenId> tokens;
  };
  // Row k holds node k's logits: node 0 points to 5, node 1 to 1, node 2 to 6 and node 3 to 2.
  const Rows full = {onehot(5), onehot(1), onehot(6), onehot(2)};
  // Full acceptance traced: the anchor argmax 7 matches root 0, whose argmax 5 matches its child
  // node 2, whose argmax 6 matches node 3. Node 3 has no children, so its argmax 2 is emitted as
  // the extra token: three accepted nodes, four tokens. An argmax matching no candidate, like 8 at
  // the anchor, is emitted alone. A min_target_probability floor accepts a candidate only when the
  // target softmax at its token clears it: 0.943 clears 0.9 but not 0.95.
  const std::vector<Case> cases = {
      {"first rejection", onehot(8), full, TreeVerificationMode::greedy(), {}, {8}},
      {"full acceptance gives n+1 tokens", onehot(7), full, TreeVerificationMode::greedy(), {0, 2, 3}, {7, 5, 6, 2}},
      {"second root", onehot(4), full, TreeVerificationMode::greedy(), {1}, {4, 1}},
      {"rejection below an accepted node", onehot(7), {onehot(9), onehot(1), onehot(6), onehot(2)},
       TreeVerificationMode::greedy(), {0}, {7, 9}},
      {"equal maxima pick the lower index", {0, 0, 0, 2, 0, 2, 0, 0, 0, 0}, full, TreeVerificationMode::greedy(), {}, {3}},
      // softmax(onehot 5.0 over 10) at the max is about 0.943: a 0.95 floor refuses but still emits the argmax.
      {"threshold refuses", onehot(7), full, TreeVerificationMode::min_target_probability(0.95f), {}, {7}},
      {"threshold accepts", onehot(7), full, TreeVerificationMode::min_target_probability(0.9f), {0, 2, 3},
       {7, 5, 6, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = verify_tree_greedy(tree, c.mode, c.anchor, c.nodes);
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(outcome->accepted_nodes, c.accepted);
    EXPECT_EQ(outcome->tokens, c.tokens);
  }
  // Greedy verification refuses the sampling mode outright.
  EXPECT_EQ(error_text(verify_tree_greedy(tree, TreeVerificationMode::sampling(), onehot(7), full)),
            "sampling verification requires declared proposal and target probability distributions; call "
            "verify_tree_sampling instead of accepting argmax logits");
  // An empty anchor row is refused, as is a node row count (3) that differs from the node count
  // (4).
  EXPECT_EQ(error_text(verify_tree_greedy(tree, TreeVerificationMode::greedy(), {}, full)), "target logits were empty");
  EXPECT_EQ(error_text(verify_tree_greedy(tree, TreeVerificationMode::greedy(), onehot(7), Rows(3, onehot(1)))),
            "node_logits must have one row per tree node");
}

// Chain 0 (token 1) -> 1 (token 2) over a vocabulary of 4.
struct SamplingCase {
  // The rows come per position: proposal0 and target0 score the roots from the anchor, proposal1
  // and target1 score node 0's children, and after serves as both rows following node 1. Each
  // variate pair holds an acceptance value and then a correction value; path lists the proposed
  // node indices root first.
  const char* name;
  std::vector<float> proposal0, target0, proposal1, target1, after;
  std::vector<std::size_t> path;
  std::vector<SamplingVariates> variates;
  std::vector<std::size_t> accepted;
  std::vector<TokenId> tokens;
  std::string error;
};

// A proposed token is accepted when its acceptance variate is below min(target / proposal, 1). On
// rejection, a token is drawn from the positive part of target minus proposal. After a fully
// accepted path, a bonus token is drawn from the next target row.
TEST(TreeVerification, SamplingAcceptsRejectsAndDrawsTheBonus) {
  const auto tree = tree_of({{-1, 1}, {0, 2}});
  const std::vector<float> uniform(4, 0.25f);
  const std::vector<float> on2 = {0, 0, 1, 0};
  const std::vector<float> on3 = {0, 0, 0, 1};
  // With an empty path the bonus comes from the anchor target row: the first variate 0.35 passes
  // the running sums 0.1, 0.2 and 0.3 and lands on token 3. A path of n nodes needs n + 1 pairs,
  // and every variate must be finite and in [0, 1).
  const std::vector<SamplingCase> cases = {
      // 0.5 < min(0.2 / 0.5, 1) is false: residual (target - proposal)+ = {0.3 at 0}.
      {"rejection draws the residual", {0.0f, 0.5f, 0.5f, 0.0f}, {0.3f, 0.2f, 0.5f, 0.0f}, uniform, uniform, uniform,
       {0, 1}, {{0.5f, 0.9f}, {0, 0}, {0, 0}}, {}, {0}, ""},
      {"target above proposal always accepts", {0.0f, 0.5f, 0.5f, 0.0f}, {0.0f, 0.6f, 0.4f, 0.0f}, on2, on2, on3,
       {0, 1}, {{0.999f, 0}, {0.999f, 0}, {0.1f, 0.7f}}, {0, 1}, {1, 2, 3}, ""},
      {"empty path draws the bonus from the anchor", uniform, {0.1f, 0.1f, 0.1f, 0.7f}, uniform, uniform, uniform, {},
       {{0.35f, 0}}, {}, {3}, ""},
      {"too few pairs", uniform, uniform, uniform, uniform, uniform, {0, 1}, {{0, 0}, {0, 0}}, {}, {},
       "candidate-tree sampling needs one random pair per proposed node plus one bonus draw; got 2 pairs for a 2-node "
       "path"},
      {"acceptance variate of 1", uniform, uniform, uniform, uniform, uniform, {0}, {{1.0f, 0}, {0, 0}}, {}, {},
       "sampling random acceptance at candidate position 0 is 1; deterministic variates must be finite and in [0, 1)"},
      {"NaN correction in the bonus pair", uniform, uniform, uniform, uniform, uniform, {0}, {{0, 0}, {0, NAN}}, {}, {},
       "sampling random correction at candidate position 1 is NaN; deterministic variates must be finite and in [0, "
       "1)"},
      {"proposal within 1e-4 passes", {0.25f, 0.25f, 0.25f, 0.24995f}, uniform, uniform, uniform, uniform, {0},
       {{0.1f, 0}, {0.1f, 0}}, {0}, {1, 0}, ""},
      {"proposal summing to 0.999", {0.249f, 0.25f, 0.25f, 0.25f}, uniform, uniform, uniform, uniform, {0},
       {{0.1f, 0}, {0.1f, 0}}, {}, {},
       "candidate-tree proposal probability row at position 0 sums to 0.999, not 1; normalize it before speculative "
       "sampling"},
      // Within the tolerance the target sits at or below the proposal everywhere.
      {"no residual mass", {0.0f, 0.5f, 0.5f, 0.0f}, {0.0f, 0.49995f, 0.5f, 0.0f}, uniform, uniform, uniform, {0},
       {{0.99999f, 0}, {0, 0}}, {}, {}, "candidate-tree rejection at node 0 has no valid target-minus-proposal correction distribution"},
      {"zero proposal for the node", {0.5f, 0.0f, 0.5f, 0.0f}, uniform, uniform, uniform, uniform, {0}, {{0, 0}, {0, 0}},
       {}, {},
       "candidate-tree node 0 proposes token 1 with zero declared proposal probability; the proposal path cannot be "
       "sampled from its own distribution"},
      {"path not starting at a root", uniform, uniform, uniform, uniform, uniform, {1}, {{0, 0}, {0, 0}}, {}, {},
       "candidate-tree proposed path starts at node 1, which is not a root"},
      {"absent node", uniform, uniform, uniform, uniform, uniform, {0, 4}, {{0, 0}, {0, 0}, {0, 0}}, {}, {},
       "candidate-tree proposed path position 1 references absent node 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proposal and target row lists share the after row as their third entry.
    TreeSamplingInput input{{c.proposal0, c.proposal1, c.after}, {c.target0, c.target1, c.after}, c.path, c.variates};
    auto outcome = verify_tree_sampling(tree, 10, input);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(outcome), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    EXPECT_EQ(outcome->accepted_nodes, c.accepted);
    EXPECT_EQ(outcome->tokens, c.tokens);
    EXPECT_EQ(outcome->accepted_path.nodes, c.accepted);
    // The 10 passed in is the starting position, so full acceptance of two nodes ends at 12.
    EXPECT_EQ(outcome->accepted_path.end_position, 10 + c.accepted.size());
  }
  // The residual failure keeps its cause.
  TreeSamplingInput none{{{0.0f, 0.5f, 0.5f, 0.0f}, uniform, uniform}, {{0.0f, 0.49995f, 0.5f, 0.0f}, uniform, uniform},
                         {0}, {{0.99999f, 0}, {0, 0}}};
  // chained() appends the underlying cause after a colon, while plain(), which error_text uses,
  // gives only the top message.
  auto failed = verify_tree_sampling(tree, 0, none);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chained(),
            "candidate-tree rejection at node 0 has no valid target-minus-proposal correction distribution: the "
            "target-minus-proposal residual mass is 0");
}

// Row validation names the role and the position in its messages, and -0.0 is accepted as
// non-negative.
TEST(TreeVerification, RowChecksNameTheRow) {
  EXPECT_EQ(validate_probability_row({}, 2, "target").error().plain(),
            "candidate-tree target probability row at position 2 is empty");
  EXPECT_EQ(validate_probability_row(std::vector<float>{1.5f, -0.5f}, 0, "proposal").error().plain(),
            "candidate-tree proposal probability row at position 0 contains invalid probability -0.5; probabilities must "
            "be finite and non-negative");
  EXPECT_TRUE(validate_probability_row(std::vector<float>{-0.0f, 1.0f}, 0, "target").has_value());
  // The row sums only to 0.75, so u = 0.9 passes every running sum and the draw settles on index
  // 1.
  EXPECT_EQ(*sample_inverse_cdf(std::vector<float>{0.5f, 0.25f}, 0.9f), 1u);  // rounding: the last index
  EXPECT_EQ(error_text(sample_inverse_cdf({}, 0.1f)), "cannot sample an empty distribution");
}

// Pearson chi-square of observed counts against expected probabilities.
double chi_square(const std::vector<std::uint64_t>& counts, const std::vector<float>& expected, std::uint64_t runs) {
  // Each bin adds (observed - expected)^2 / expected, with expected = p * runs. A bin with zero
  // expectation adds 0 when empty and infinity otherwise, so a single draw of an impossible token
  // fails the check.
  double chi = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double e = static_cast<double>(expected[i]) * static_cast<double>(runs);
    if (e == 0.0) {
      chi += counts[i] == 0 ? 0.0 : INFINITY;
      continue;
    }
    const double d = static_cast<double>(counts[i]) - e;
    chi += d * d / e;
  }
  return chi;
}

// The first emitted token of proposal-sampled paths verified by speculative sampling follows the
// target row, whatever the proposal. 100000 seeded runs; 5 degrees of freedom, where 20.52 is the
// 0.999 quantile. The same counts against the proposal row must fail the test, which shows it can
// see an acceptance or residual fault.
TEST(TreeVerification, SampledFirstTokensFollowTheTargetDistribution) {
  constexpr std::uint64_t kRuns = 100000;
  constexpr double kThreshold = 20.52;
  // Roots carry every token the anchor proposal row supports; each root has two children.
  const auto tree = tree_of({{-1, 1}, {-1, 2}, {-1, 4}, {0, 0}, {0, 3}, {1, 5}, {1, 0}, {2, 2}, {2, 1}});
  // The anchor proposal puts mass only on tokens 1, 2 and 4, exactly the root tokens. The target
  // also covers tokens 0, 3 and 5, which only correction draws can emit.
  const std::vector<float> proposal0 = {0.0f, 0.5f, 0.3f, 0.0f, 0.2f, 0.0f};
  const std::vector<float> target0 = {0.1f, 0.2f, 0.3f, 0.15f, 0.05f, 0.2f};
  std::vector<std::vector<float>> proposal_rows = {proposal0};
  std::vector<std::vector<float>> target_rows = {target0};
  // Row node + 1 belongs to that node. It splits mass evenly over the node's children's tokens
  // (node 0's children carry tokens 0 and 3, each 0.5), a leaf gets a uniform row, and every node
  // shares one fixed target row.
  for (std::size_t node = 0; node < tree.size(); ++node) {
    std::vector<float> p(6, 0.0f);
    const auto children = candidate_tree_children(tree, node);
    for (std::size_t child : children) p[tree[child].token] = 1.0f / static_cast<float>(children.size());
    if (children.empty()) p.assign(6, 1.0f / 6.0f);
    proposal_rows.push_back(p);
    target_rows.push_back({0.3f, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f});
  }
  // Non-leaf rows weigh only declared child tokens, so each draw below names an existing node and
  // the dereferenced find_child_with_token results are present.
  ASSERT_TRUE(check_proposal_frontier(tree, proposal_rows).has_value());

  std::vector<std::uint64_t> counts(6, 0);
  // Seeded, so the counts repeat on every run.
  auto rng = decode::seed_rng_from_u64(20240611);
  for (std::uint64_t run = 0; run < kRuns; ++run) {
    // The proposed path: a root drawn from row 0, then a child drawn from that root's row.
    TreeSamplingInput input{proposal_rows, target_rows, {}, {}};
    // The root token comes from the anchor proposal row and its node is found among the roots. The
    // child token comes from that root's row at index root + 1, because row 0 is the anchor.
    const auto root_token = *sample_candidate_tree_row(proposal_rows[0], rng.next_variate());
    const auto roots = candidate_tree_roots(tree);
    auto it = roots.begin();
    const std::size_t root = *find_child_with_token(it, roots.end(), tree, static_cast<TokenId>(root_token));
    const auto children = candidate_tree_children(tree, root);
    const auto child_token = *sample_candidate_tree_row(proposal_rows[root + 1], rng.next_variate());
    // A fresh iterator is used for each search, because find_child_with_token advances the one it
    // is given.
    auto cit = children.begin();
    input.path = {root, *find_child_with_token(cit, children.end(), tree, static_cast<TokenId>(child_token))};
    // Two path nodes plus the bonus need three pairs.
    for (int i = 0; i < 3; ++i) input.variates.push_back({rng.next_variate(), rng.next_variate()});
    auto outcome = verify_tree_sampling(tree, 0, input);
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    // Only the first emitted token is counted: either the accepted root token or the correction
    // draw. Roots 1, 2 and 4 are accepted with chance 0.5·0.4 = 0.2, 0.3·1 = 0.3 and 0.2·0.25 =
    // 0.05. The remaining 0.45 goes to the residual 0.1, 0.15 and 0.2 on tokens 0, 3 and 5, which
    // together reproduce target0 exactly.
    ++counts[outcome->tokens.front()];
  }
  EXPECT_LT(chi_square(counts, target0, kRuns), kThreshold);
  std::vector<float> smoothed_proposal = proposal0;  // avoid zero expectations: still far from the counts
  // Each smoothed entry is 0.9 p + 1/60. Token 0 then expects about 1667 counts against roughly
  // 10000 drawn, which alone adds about 41700, far past the 2052 demanded.
  for (float& p : smoothed_proposal) p = 0.9f * p + 0.1f / 6.0f;
  EXPECT_GT(chi_square(counts, smoothed_proposal, kRuns), 100.0 * kThreshold);
}

// ---- attention probes ----

orvik::ir::Node op(std::string type, std::string domain = "") {
  // Makes a node of the given type and domain with no inputs or outputs; an empty domain means the
  // default one.
  auto node = orvik::ir::Node::make(std::move(type), {}, {});
  node.domain = std::move(domain);
  return node;
}

orvik::ir::Graph graph_of(std::vector<orvik::ir::Node> nodes) {
  orvik::ir::Graph g;
  for (auto& n : nodes) g.add_node(std::move(n));
  return g;
}

// A control-flow node holding `inner` as its "body" (or as the second of two "branches").
orvik::ir::Node holding(orvik::ir::Graph inner, bool as_list = false) {
  // A Loop stores the graph under "body". An If stores a list under "branches" whose first graph
  // holds only an Add, so a search must look past the first branch to reach inner.
  auto node = op(as_list ? "If" : "Loop");
  if (as_list) {
    std::vector<orvik::ir::Boxed<orvik::ir::Graph>> list;
    list.emplace_back(graph_of({op("Add")}));
    list.emplace_back(std::move(inner));
    node.attributes["branches"] = orvik::ir::Attribute{std::move(list)};
  } else {
    node.attributes["body"] = orvik::ir::Attribute{orvik::ir::Boxed<orvik::ir::Graph>(std::move(inner))};
  }
  return node;
}

// Any GroupQueryAttention, PagedAttention or SparseAttention node counts whatever its domain,
// while standard Attention does not. A control-flow node counts when any graph nested in its
// attributes holds one, at any depth.
TEST(AttentionProbes, KvLengthAttentionIsFoundAtAnyDepth) {
  struct Case {
    const char* name;
    orvik::ir::Node node;
    bool kv_length;
  };
  std::vector<Case> cases;
  cases.push_back({"GroupQueryAttention", op("GroupQueryAttention", "com.microsoft"), true});
  cases.push_back({"PagedAttention", op("PagedAttention"), true});
  cases.push_back({"SparseAttention", op("SparseAttention", "x"), true});
  cases.push_back({"standard Attention", op("Attention"), false});
  cases.push_back({"GQA in a Loop body", holding(graph_of({op("MatMul"), op("GroupQueryAttention")})), true});
  // The outer node is an If whose second branch holds a Loop whose body holds the attention node.
  cases.push_back({"GQA two levels down, in a list", holding(graph_of({holding(graph_of({op("GroupQueryAttention")}))}), true), true});
  cases.push_back({"Loop without attention", holding(graph_of({op("MatMul")})), false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_is_kv_length_attention(c.node), c.kv_length);
  }
}

// Only an Attention node with an empty or "ai.onnx" domain counts as standard, and the whole graph
// is searched, If branches included.
TEST(AttentionProbes, StandardAttentionMeansTheDefaultDomainOnly) {
  struct Case {
    const char* name;
    std::vector<orvik::ir::Node> nodes;
    bool none;
  };
  std::vector<Case> cases;
  cases.push_back({"top-level, empty domain", {}, false});
  cases.back().nodes.push_back(op("Attention"));
  cases.push_back({"top-level, ai.onnx", {}, false});
  cases.back().nodes.push_back(op("Attention", "ai.onnx"));
  cases.push_back({"com.microsoft", {}, true});
  cases.back().nodes.push_back(op("Attention", "com.microsoft"));
  cases.push_back({"inside an If branch", {}, false});
  cases.back().nodes.push_back(holding(graph_of({op("Attention")}), true));
  cases.push_back({"inside a Loop, other domain", {}, true});
  cases.back().nodes.push_back(holding(graph_of({op("Attention", "com.microsoft")})));
  // Each case is bound mutably because its nodes are moved into the graph.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = graph_of(std::move(c.nodes));
    EXPECT_EQ(graph_has_no_standard_attention(g), c.none);
  }
  // subgraphs_contain_standard_attention looks only into the graphs stored in the given attribute
  // map.
  const auto loop = holding(graph_of({op("Attention")}));
  EXPECT_TRUE(subgraphs_contain_standard_attention(loop.attributes));
  EXPECT_FALSE(subgraphs_contain_standard_attention(op("Attention").attributes));  // the node itself is not searched
}

}  // namespace
}  // namespace vantro::engine::speculative
