/*
 * Tests the Einsum pipeline from equation text to a lowered plan. Each equation is normalized by
 * parse_einsum_equation, checked against the operand count by plan_einsum, and lowered by
 * lower_einsum_plan using the operands' extents. Lowering resolves output axes and dimensions,
 * picks a lowering kind and, for two or more operands, builds a contraction tree. Cases are tables
 * in which an empty expected message means success.
 */
#include <gtest/gtest.h>

#include "orvik/ir/einsum.hpp"

using namespace orvik::ir;

namespace {

// Builds fully known extents; for example, {2, 3} gives two known dims.
std::vector<EinsumDim> known(std::initializer_list<std::uint64_t> xs) {
  std::vector<EinsumDim> out;
  for (auto x : xs) out.push_back(EinsumDim::known(x));
  return out;
}

// Runs the three stages in order. A planning error is returned as is; otherwise lowering runs with
// the flag false and default search limits.
std::expected<EinsumPlan, EinsumError> lower(std::string_view eq, std::vector<std::vector<EinsumDim>> extents) {
  std::string norm = parse_einsum_equation(eq);
  auto parsed = plan_einsum(norm, extents.size());
  if (!parsed) return std::unexpected(parsed.error());
  return lower_einsum_plan(norm, *parsed, extents, false, ContractionSearchLimits{});
}

// Renders axis keys compactly: a label key as its letter and an ellipsis axis as a dot plus its
// index. Two broadcast axes followed by i and k therefore read ".0.1ik".
std::string keys_text(const std::vector<AxisKey>& keys) {
  std::string s;
  for (const auto& k : keys) s += k.is_label ? std::string(1, char(k.label)) : "." + std::to_string(k.index);
  return s;
}

TEST(EinsumParse, Errors) {
  struct Case {
    const char* eq;
    std::size_t inputs;
    const char* message;  // empty: accepted
  };
  // Spaces are removed before checking, but a tab is not, so "a\tb" fails at offset 1. Offsets
  // count from the start of the offending term: the `1` in "ab,c1" is at 1 and the `é` output is
  // at 0. Two dots are not an ellipsis, and an empty equation with one input is accepted.
  const Case cases[] = {
      {" a b , b c -> a c ", 2, ""},
      {"ab,bc", 3, "Einsum equation `ab,bc`: equation has 2 input terms but the node has 3 inputs"},
      {"a->b->c", 1, "Einsum equation `a->b->c`: contains more than one `->` output separator"},
      {"ab,c1", 2,
       "Einsum equation `ab,c1`: input term #1 has invalid character `1` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"a..b", 1,
       "Einsum equation `a..b`: input term #0 has invalid character `.` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"a......", 1, "Einsum equation `a......`: input term #0 contains more than one ellipsis"},
      {"a\tb", 1,
       "Einsum equation `a\tb`: input term #0 has invalid character `\t` at normalized byte offset 1; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"ab->é", 1,
       "Einsum equation `ab->é`: output term has invalid character `é` at normalized byte offset 0; expected "
       "case-sensitive ASCII letters or one `...`"},
      {"...,...", 2, ""},
      {"", 1, ""},
      {"ab", 0, "Einsum equation `ab`: expected at least one input, found none"},
  };
  for (const auto& c : cases) {
    auto r = plan_einsum(parse_einsum_equation(c.eq), c.inputs);
    if (*c.message == 0) {
      EXPECT_TRUE(r) << c.eq << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.eq;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // An explicit but empty output after `->` still gives an output term, one with no labels, while
  // omitting `->` leaves output_term empty.
  auto ij = plan_einsum("ij->", 1);
  ASSERT_TRUE(ij);
  EXPECT_TRUE(ij->output_term && ij->output_term->named_labels() == 0);
  EXPECT_FALSE(plan_einsum("ij", 1)->output_term);
  // Opset and dtype errors are checked through their own constructors, not through planning.
  EXPECT_EQ(EinsumError::opset_error("ij->i", 11).message(),
            "Einsum equation `ij->i`: effective ai.onnx opset 11 predates Einsum-12; HOW: export this node with "
            "ai.onnx opset >= 12");
  EXPECT_EQ(EinsumErrorKind::dtype_not_admitted(0, DataType::String, true).text(),
            "input #0 has dtype String, which is not admitted by Einsum-28; expected Uint8, Uint16, Uint32, Uint64, "
            "Int8, Int16, Int32, Int64, Float16, Float32, or Float64, or BFloat16. HOW: cast every operand to a "
            "schema-supported homogeneous dtype or import ai.onnx opset 28+ when BFloat16 is required");
}

TEST(EinsumPlan, OutputKeysAndExtents) {
  struct Case {
    const char* eq;
    std::vector<std::vector<EinsumDim>> extents;
    const char* output_keys;
    std::vector<EinsumDim> output_dims;
    const char* error;  // message suffix after the prefix, empty on success
  };
  // U marks an extent that is not known before runtime.
  const EinsumDim U = EinsumDim::unknown();
  // Implicit outputs list once-used labels in character order. So "ba" outputs ab with dims [3,
  // 2], "Ab" keeps A first because uppercase sorts before lowercase, and "ii" outputs nothing.
  // Ellipsis axes lead and broadcast per axis: [7, 1] against [1, 5] gives [7, 5], and a known 1
  // against an unknown extent stays unknown.
  const std::vector<Case> cases = {
      {"bij,bjk->bik", {known({2, 3, 4}), known({2, 4, 5})}, "bik", known({2, 3, 5}), ""},
      {"ij,jk", {known({2, 3}), known({3, 4})}, "ik", known({2, 4}), ""},
      {"ba", {known({2, 3})}, "ab", known({3, 2}), ""},
      {"Ab", {known({2, 3})}, "Ab", known({2, 3}), ""},
      {"ii", {known({3, 3})}, "", {}, ""},
      {"...ij,...jk", {known({7, 1, 2, 3}), known({1, 5, 3, 4})}, ".0.1ik", known({7, 5, 2, 4}), ""},
      {"ij,jk->ik", {{U, U}, known({4, 5})}, "ik", {U, EinsumDim::known(5)}, ""},
      {"...i,...i->...i", {known({3, 2}), known({1, 2})}, ".0i", known({3, 2}), ""},
      {"...i,...i->...i", {{EinsumDim::known(1), EinsumDim::known(2)}, {U, EinsumDim::known(2)}}, ".0i", {U, EinsumDim::known(2)}, ""},
      {"ijk", {known({2, 3})}, "", {}, "input #0 rank 2 does not match its 3 equation labels"},
      {"ij...", {known({2})}, "", {}, "input #0 rank 1 is smaller than its 2 named labels, so `...` cannot expand"},
      {"i...,...", {known({2, 3, 4}), known({5})}, "", {},
       "input term #1 explicit ellipsis has expansion rank 1, but input term #0 explicit ellipsis has expansion rank 2; "
       "ONNX Einsum requires every explicit ellipsis to represent the same number of dimensions"},
      {"ij->ii", {known({2, 3})}, "", {}, "output label `i` appears more than once"},
      {"ij->k", {known({2, 3})}, "", {}, "output label `k` does not appear in any input"},
      {"ij,jk->ik", {known({2, 3}), known({4, 5})}, "", {},
       "label `j` requires equal dimensions, but input #0 axis 1 is 3 and input #1 axis 0 is 4"},
      {"...,...", {known({3}), known({4})}, "", {},
       "ellipsis axis #0 cannot broadcast input #0 axis 0 (3) with input #1 axis 0 (4)"},
  };
  for (const auto& c : cases) {
    auto plan = lower(c.eq, c.extents);
    if (*c.error) {
      ASSERT_FALSE(plan) << c.eq;
      EXPECT_EQ(plan.error().kind.text(), c.error) << c.eq;
      continue;
    }
    ASSERT_TRUE(plan) << c.eq << ": " << plan.error().message();
    EXPECT_EQ(keys_text(plan->output_keys), c.output_keys) << c.eq;
    EXPECT_EQ(plan->output_dims, c.output_dims) << c.eq;
  }
  // Label j first occurs at input #0 axis 1 with an unknown extent. The test expects the
  // representative to be input #1 axis 0, where j is known to be 4.
  auto p = lower("ij,jk->ik", {{EinsumDim::unknown(), EinsumDim::unknown()}, known({4, 5})});
  ASSERT_TRUE(p);
  const auto& j = p->axes[1];
  EXPECT_EQ(j.key, AxisKey::of_label('j'));
  EXPECT_EQ(j.representative, (AxisOccurrence{1, 0}));
}

TEST(EinsumLowering, Kinds) {
  struct Case {
    const char* eq;
    std::vector<std::vector<EinsumDim>> extents;
    std::size_t kind;  // variant index: 0 view, 1 reduce, 2 gemm, 3 tree
    bool diagonal;
  };
  // Single-operand transposes and diagonals expect views, while reductions over a label expect a
  // reduce, as does the outer product i,j->ij. "...i,...i->i" lowers to a tree when the ellipsis
  // covers one axis, but to a reduce when it covers none.
  const std::vector<Case> cases = {
      {"ij->ji", {known({2, 3})}, 0, false},      {"ii->i", {known({3, 3})}, 0, true},
      {"ij->i", {known({2, 3})}, 1, false},       {"ii->", {known({3, 3})}, 1, false},
      {"i,j->ij", {known({2}), known({3})}, 1, false},
      {"ij,jk->ik", {known({2, 3}), known({3, 4})}, 2, false},
      {"i,i->", {known({2}), known({2})}, 2, false},
      {"ij,jk->", {known({2, 3}), known({3, 4})}, 3, false},
      {"...i,...i->i", {known({2, 3}), known({2, 3})}, 3, false},
      {"...i,...i->i", {known({3}), known({3})}, 1, false},
      {"ij,jk,kl->il", {known({2, 3}), known({3, 4}), known({4, 5})}, 3, false},
  };
  for (const auto& c : cases) {
    auto plan = lower(c.eq, c.extents);
    ASSERT_TRUE(plan) << c.eq;
    EXPECT_EQ(plan->lowering.index(), c.kind) << c.eq;
    if (const auto* v = std::get_if<EinsumView>(&plan->lowering)) EXPECT_EQ(v->diagonal, c.diagonal) << c.eq;
    // A contraction tree is built exactly when there are at least two operands, whatever kind is
    // chosen.
    EXPECT_EQ(plan->tree.has_value(), c.extents.size() >= 2) << c.eq;
    // Tree lowerings also carry a reference lowering of the reduce kind.
    if (c.kind == 3) EXPECT_EQ(plan->reference_lowering.index(), 1u) << c.eq;
  }
  auto g = lower("bij,bkj->bik", {known({2, 3, 4}), known({2, 5, 4})});
  const auto& gemm = std::get<EinsumGemm>(g->lowering);
  // The second operand bkj is reordered to b, j, k, that is axes {0, 2, 1}, matching the layout
  // bjk of the first case.
  EXPECT_EQ(gemm.b_order, (std::vector<std::uint64_t>{0, 2, 1}));
  auto t = lower("ij,jk->ki", {known({2, 3}), known({3, 4})});
  // Writing ki instead of ik shows up as output_order {1, 0} on the GEMM result.
  EXPECT_EQ(std::get<EinsumGemm>(t->lowering).output_order, (std::vector<std::uint64_t>{1, 0}));
  const std::uint64_t big = std::uint64_t{1} << 33;
  // Input #0 has 2^33 · 2^33 = 2^66 elements, beyond 64 bits, so lowering fails with an
  // element-count error.
  auto o1 = lower("ij,jk->ik", {known({big, big}), known({big, 2})});
  ASSERT_FALSE(o1);
  EXPECT_EQ(o1.error().kind.text(), "input #0 element count overflows `usize`; use smaller dimensions");
  // Each input has a zero extent, so its element count is 0. The test expects the failure to come
  // instead from the batch b·c = 2^33 · 2^33 = 2^66.
  auto o2 = lower("bcij,bcjk->bcik", {known({big, big, 0, 3}), known({big, big, 3, 0})});
  ASSERT_FALSE(o2);
  EXPECT_EQ(o2.error().kind.text(), "flattened GEMM batch overflows `usize`; use smaller dimensions");
}

TEST(ContractionTree, ChoiceAndStrategy) {
  // Both orders of a two-operand contraction are kept as candidates with equal operation counts;
  // (1,0) needs both operands relaid out, and (0,1) is chosen. The count 2 · 4 · (2 · 3 − 1) = 40
  // means five operations (3 multiplies, 2 additions) for each of the 8 elements of the 2×4
  // result.
  auto plan = lower("ij,jk->ik", {known({2, 3}), known({3, 4})});
  ASSERT_TRUE(plan && plan->tree);
  const auto& tree = *plan->tree;
  ASSERT_EQ(tree.candidates.size(), 2u);
  EXPECT_EQ(tree.candidates[0].label, "(0,1)");
  EXPECT_EQ(tree.candidates[1].label, "(1,0)");
  EXPECT_TRUE(tree.found);
  EXPECT_EQ(tree.candidates[tree.chosen].label, "(0,1)");
  EXPECT_EQ(tree.strategy, ContractionStrategy::Exhaustive);
  const auto& s = std::get<ContractStep>(tree.candidates[1].steps[0]);
  EXPECT_TRUE(s.left_needs_relayout && s.right_needs_relayout);
  EXPECT_EQ(tree.candidates[0].costs.operations, tree.candidates[1].costs.operations);
  EXPECT_EQ(tree.candidates[0].costs.operations, CostValue::known(2 * 4 * (2 * 3 - 1)));

  // Five operands are still searched exhaustively, giving 1680 candidates; six switch to a greedy
  // search that keeps a single candidate.
  auto five = lower("ab,bc,cd,de,ef->af",
                    {known({2, 3}), known({3, 4}), known({4, 5}), known({5, 6}), known({6, 7})});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->tree->strategy, ContractionStrategy::Exhaustive);
  EXPECT_EQ(five->tree->candidates.size(), 1680u);

  auto six = lower("ab,bc,cd,de,ef,fg->ag",
                   {known({2, 3}), known({3, 4}), known({4, 5}), known({5, 6}), known({6, 7}), known({7, 8})});
  ASSERT_TRUE(six);
  EXPECT_EQ(six->tree->strategy, ContractionStrategy::Greedy);
  EXPECT_TRUE(six->tree->found);
  EXPECT_EQ(six->tree->candidates.size(), 1u);

  // 10 operands over 20 axes: the greedy estimate (6800) exceeds the budget.
  std::string eq;
  // Builds "ab,cd,...,st->a": ten 2×2 operands that share no labels.
  std::vector<std::vector<EinsumDim>> ext;
  for (int i = 0; i < 10; ++i) {
    if (i) eq += ",";
    eq += char('a' + 2 * i);
    eq += char('a' + 2 * i + 1);
    ext.push_back(known({2, 2}));
  }
  eq += "->a";
  auto ten = lower(eq, ext);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->tree->strategy, ContractionStrategy::Failed);
  EXPECT_EQ(ten->tree->failure_reason, ContractionFailure::Budget);
  EXPECT_FALSE(ten->tree->found);

  // A singly reduced axis gives a reduce step first.
  auto red = lower("ij,jk->k", {known({2, 3}), known({3, 4})});
  ASSERT_TRUE(red);
  const auto& cand = red->tree->candidates[red->tree->chosen];
  ASSERT_TRUE(std::holds_alternative<ReduceStep>(cand.steps[0]));
  EXPECT_EQ(std::get<ReduceStep>(cand.steps[0]).result_count, CostValue::known(3));

  // Unknown extents make the totals unknown.
  auto unk = lower("ij,jk->ik", {{EinsumDim::unknown(), EinsumDim::known(3)}, known({3, 4})});
  EXPECT_TRUE(unk->tree->uncertain);
}

}  // namespace
