// The semantic plan of an Einsum equation over the operands' extents, and the choice of lowering.
#include <algorithm>
#include <map>
#include <set>

#include "orvik/ir/einsum.hpp"
#include "orvik/ir/errors.hpp"
#include "product.hpp"

namespace orvik::ir {
namespace {

using Unexpected = std::unexpected<EinsumError>;

// Const map lookup that throws InvariantViolation on a missing key instead of inserting one. The
// plan's maps are built to cover every key looked up.
template <class Map>
const auto& at(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  if (it == m.end()) throw InvariantViolation("no entry found for key");
  return it->second;
}

// Index of key among the operand's deduplicated axes, not its raw axis position; a repeated label
// has one entry.
std::uint64_t unique_index(const EinsumOperandPlan& op, const AxisKey& key) {
  for (std::size_t i = 0; i < op.unique_axes.size(); ++i)
    if (op.unique_axes[i].key == key) return i;
  throw InvariantViolation("no entry found for key");
}

std::uint64_t index_in(const std::vector<AxisKey>& keys, const AxisKey& key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) throw InvariantViolation("no entry found for key");
  return static_cast<std::uint64_t>(it - keys.begin());
}

}  // namespace

// Builds the plan in numbered steps, each of which can fail with an error carrying the normalized
// equation, then picks the lowering and the per-operand axis maps.
std::expected<EinsumPlan, EinsumError> lower_einsum_plan(std::string_view normalized, const ParsedEquation& parsed,
                                                         std::span<const std::vector<EinsumDim>> operand_extents,
                                                         bool bfloat16_admitted,
                                                         const ContractionSearchLimits& limits) {
  auto fail = [&](EinsumErrorKind k) { return Unexpected(einsum_new_operand(normalized, std::move(k))); };
  // Inputs beyond the shorter of the two lists are ignored.
  const std::size_t n = std::min(parsed.input_terms.size(), operand_extents.size());
  EinsumPlan plan;
  plan.equation = std::string(normalized);
  plan.bfloat16_admitted = bfloat16_admitted;
  plan.explicit_output = parsed.output_term.has_value();

  // 1. Ranks and the common ellipsis expansion.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_ellipsis;  // (term, expansion)
  // Expansion is rank minus named labels, e.g. `a...b` on a rank-5 operand expands to 3. Every
  // explicit ellipsis must match the first one found, and operands without an ellipsis keep 0.
  std::vector<std::uint64_t> expansions(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& term = parsed.input_terms[i];
    const std::uint64_t rank = operand_extents[i].size();
    const std::uint64_t labels = term.named_labels();
    if (!term.has_ellipsis) {
      if (rank != labels) return fail(EinsumErrorKind::rank_mismatch(i, rank, labels, false));
      continue;
    }
    if (rank < labels) return fail(EinsumErrorKind::rank_mismatch(i, rank, labels, true));
    expansions[i] = rank - labels;
    if (!first_ellipsis) {
      first_ellipsis = {i, expansions[i]};
    } else if (expansions[i] != first_ellipsis->second) {
      return fail(EinsumErrorKind::ellipsis_rank_mismatch(i, expansions[i], first_ellipsis->first, first_ellipsis->second));
    }
  }
  plan.common_ellipsis_rank = first_ellipsis ? first_ellipsis->second : 0;
  const std::uint64_t common = plan.common_ellipsis_rank;

  // 2. Operands.
  std::map<AxisKey, std::vector<AxisOccurrence>> occurrences;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& term = parsed.input_terms[i];
    EinsumOperandPlan op;
    op.index = i;
    op.rank = operand_extents[i].size();
    op.dims = operand_extents[i];
    op.has_ellipsis = term.has_ellipsis;
    op.ellipsis_rank = expansions[i];
    for (auto l : term.labels_before_ellipsis) op.axis_keys.push_back(AxisKey::of_label(l));
    // Ellipsis axes are numbered so they end at common. Since every explicit expansion equals
    // common, each operand gets ellipsis(0) to ellipsis(common-1), and operands share them by key.
    if (term.has_ellipsis)
      for (std::uint64_t k = common - expansions[i]; k < common; ++k) op.axis_keys.push_back(AxisKey::ellipsis(k));
    for (auto l : term.labels_after_ellipsis) op.axis_keys.push_back(AxisKey::of_label(l));
    // Records every (input, axis) position of each key. The map sorts its keys, so axes and
    // reduced keys later come out in key order, not equation order.
    for (std::size_t a = 0; a < op.axis_keys.size(); ++a) occurrences[op.axis_keys[a]].push_back({i, a});
    auto count = checked_product<EinsumDim>(op.dims);
    if (!count) return fail(EinsumErrorKind::overflow(OverflowQuantity::InputElementCount, i));
    op.element_count = *count;
    // A label repeated in one term, as in `ii`, becomes one unique axis with several positions and
    // takes the first known extent. Extents are compared across all occurrences in step 5.
    for (std::size_t a = 0; a < op.axis_keys.size(); ++a) {
      auto it = std::find_if(op.unique_axes.begin(), op.unique_axes.end(),
                             [&](const UniqueAxis& u) { return u.key == op.axis_keys[a]; });
      if (it == op.unique_axes.end()) {
        op.unique_axes.push_back({op.axis_keys[a], op.dims[a], {a}});
      } else {
        it->positions.push_back(a);
        if (!it->dim.is_known()) it->dim = op.dims[a];
      }
    }
    for (std::size_t u = 0; u < op.unique_axes.size(); ++u)
      if (op.unique_axes[u].positions.size() > 1) op.repeated_axes.push_back(u);
    plan.operands.push_back(std::move(op));
  }

  // 3. Label counts.
  std::map<std::uint8_t, std::uint64_t> label_counts;
  // Counts every occurrence, including repeats within one term, so `ii` counts i twice and keeps
  // it out of an implicit output.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& term = parsed.input_terms[i];
    for (const auto* list : {&term.labels_before_ellipsis, &term.labels_after_ellipsis})
      for (auto l : *list) {
        auto& c = label_counts[l];
        if (__builtin_add_overflow(c, 1, &c)) return fail(EinsumErrorKind::label_count_overflow(l));
      }
  }

  // 4. Output keys.
  if (parsed.output_term) {
    std::set<std::uint8_t> seen;
    // A repeated label is reported before a missing one.
    auto check = [&](std::uint8_t l) -> std::optional<EinsumErrorKind> {
      if (!seen.insert(l).second) return EinsumErrorKind::output_label_repeated(l);
      if (!occurrences.contains(AxisKey::of_label(l))) return EinsumErrorKind::output_label_missing(l);
      return std::nullopt;
    };
    for (auto l : parsed.output_term->labels_before_ellipsis) {
      if (auto e = check(l)) return fail(*e);
      plan.output_keys.push_back(AxisKey::of_label(l));
    }
    // An output ellipsis expands to all common ellipsis axes in order, and adds nothing when no
    // input has an ellipsis. If an explicit output has no ellipsis, the ellipsis axes are reduced.
    if (parsed.output_term->has_ellipsis)
      for (std::uint64_t k = 0; k < common; ++k) plan.output_keys.push_back(AxisKey::ellipsis(k));
    for (auto l : parsed.output_term->labels_after_ellipsis) {
      if (auto e = check(l)) return fail(*e);
      plan.output_keys.push_back(AxisKey::of_label(l));
    }
  } else {
    // Implicit output puts ellipsis axes first, then labels that occur exactly once, in ascending
    // byte order. So uppercase letters come before lowercase, and `ba` with one input yields a
    // then b.
    for (std::uint64_t k = 0; k < common; ++k) plan.output_keys.push_back(AxisKey::ellipsis(k));
    for (const auto& [l, c] : label_counts)
      if (c == 1) plan.output_keys.push_back(AxisKey::of_label(l));
  }
  std::map<AxisKey, std::uint64_t> output_position;
  for (std::size_t p = 0; p < plan.output_keys.size(); ++p) output_position[plan.output_keys[p]] = p;

  // 5. Axes.
  auto extent_of = [&](const AxisOccurrence& o) { return plan.operands[o.input].dims[o.axis]; };
  for (const auto& [key, occ] : occurrences) {
    EinsumAxisPlan axis;
    axis.key = key;
    axis.occurrences = occ;
    axis.is_ellipsis = !key.is_label;
    // Unknown extents are skipped, all known ones must be equal, and the first known occurrence
    // becomes the representative. With none known, the extent stays unknown and the last
    // occurrence represents it. E.g. 3, unknown, 4 fails, citing the 3 and the 4.
    if (key.is_label) {
      std::optional<AxisOccurrence> rep;
      for (const auto& o : occ) {
        EinsumDim e = extent_of(o);
        if (!e.is_known()) continue;
        if (!rep) {
          rep = o;
          axis.dim = e;
        } else if (*e.value != *axis.dim.value) {
          return fail(EinsumErrorKind::label_dim_mismatch(key.label, {rep->input, rep->axis, *axis.dim.value},
                                                          {o.input, o.axis, *e.value}));
        }
      }
      if (!rep) {
        axis.dim = EinsumDim::unknown();
        rep = occ.back();
      }
      axis.representative = *rep;
    } else {
      // A known 1 yields to any other extent. A known non-1 wins over an unknown, and an unknown
      // replaces a known 1 since it may be larger. E.g. 1, 5, 1 gives 5; 4, unknown gives 4; 1,
      // unknown gives unknown; 2 then 3 fails.
      AxisOccurrence rep = occ.front();
      EinsumDim so_far = extent_of(rep);
      for (std::size_t j = 1; j < occ.size(); ++j) {
        EinsumDim next = extent_of(occ[j]);
        if (so_far.is_known()) {
          const std::uint64_t e = *so_far.value;
          if (next.is_known()) {
            const std::uint64_t f = *next.value;
            if (f == e || f == 1) continue;
            if (e == 1) {
              so_far = next;
              rep = occ[j];
              continue;
            }
            return fail(EinsumErrorKind::ellipsis_broadcast(key.index, {rep.input, rep.axis, e},
                                                            {occ[j].input, occ[j].axis, f}));
          }
          if (e == 1) {
            so_far = next;
            rep = occ[j];
          }
        } else if (next.is_known() && *next.value != 1) {
          so_far = next;
          rep = occ[j];
        }
      }
      axis.dim = so_far;
      axis.representative = rep;
    }
    if (auto it = output_position.find(key); it != output_position.end()) axis.output_position = it->second;
    plan.axes.push_back(std::move(axis));
  }

  // 6. Output extents.
  std::map<AxisKey, EinsumDim> dims_by_key;
  for (const auto& a : plan.axes) dims_by_key[a.key] = a.dim;
  // Every output key has an axis: step 4 checked that labels occur, and common > 0 means some
  // input has that many ellipsis axes.
  for (const auto& k : plan.output_keys) plan.output_dims.push_back(at(dims_by_key, k));
  auto out_count = checked_product<EinsumDim>(plan.output_dims);
  if (!out_count) return fail(EinsumErrorKind::overflow(OverflowQuantity::OutputElementCount));
  plan.output_element_count = *out_count;

  // 7. Reduced keys.
  for (const auto& a : plan.axes)
    if (!a.output_position) plan.reduced_keys.push_back(a.key);

  // Contraction tree for two or more inputs.
  if (n >= 2)
    plan.tree = build_contraction_tree(plan.operands, plan.axes, plan.output_keys, plan.reduced_keys, limits);

  // Lowering choice.
  std::map<AxisKey, std::set<std::uint64_t>> inputs_of;
  for (const auto& a : plan.axes)
    for (const auto& o : a.occurrences) inputs_of[a.key].insert(o.input);
  // contracted holds reduced keys seen in two or more distinct inputs. singly_reduced holds those
  // confined to one input, even when repeated there.
  std::vector<AxisKey> contracted, singly_reduced;
  for (const auto& k : plan.reduced_keys) {
    const auto& ins = at(inputs_of, k);
    (ins.size() >= 2 ? contracted : singly_reduced).push_back(k);
  }
  // Output keys followed by reduced keys cover every axis key, which reduce_lowering and the
  // operand axis maps rely on.
  plan.logical_order = plan.output_keys;
  plan.logical_order.insert(plan.logical_order.end(), plan.reduced_keys.begin(), plan.reduced_keys.end());
  plan.output_rank = plan.output_keys.size();

  // Maps each operand's unique axes to positions in logical_order; output_count tells how many
  // leading positions are kept.
  auto reduce_lowering = [&] {
    EinsumReduce r;
    r.logical_order = plan.logical_order;
    r.output_count = plan.output_keys.size();
    for (const auto& op : plan.operands) {
      std::vector<std::uint64_t> pos;
      for (const auto& u : op.unique_axes) {
        auto it = std::find(r.logical_order.begin(), r.logical_order.end(), u.key);
        if (it == r.logical_order.end()) throw InvariantViolation("every logical operand axis is retained or reduced");
        pos.push_back(static_cast<std::uint64_t>(it - r.logical_order.begin()));
      }
      r.operand_positions.push_back(std::move(pos));
    }
    return r;
  };

  // One input without reductions is a view: a transpose, or a diagonal for `ii->i`. No contraction
  // across inputs is a reduce, e.g. `ij->` or the outer product `i,j->ij`. Two inputs whose
  // reduced keys are all shared labels become a GEMM, and anything else uses the contraction tree.
  if (n == 1 && plan.reduced_keys.empty()) {
    EinsumView v;
    v.diagonal = !plan.operands[0].repeated_axes.empty();
    for (const auto& k : plan.output_keys) {
      const auto& ua = plan.operands[0].unique_axes;
      auto it = std::find_if(ua.begin(), ua.end(), [&](const UniqueAxis& u) { return u.key == k; });
      if (it == ua.end()) throw InvariantViolation("view output retains every unique operand axis");
      v.output_from_unique.push_back(static_cast<std::uint64_t>(it - ua.begin()));
    }
    plan.lowering = v;
  } else if (contracted.empty()) {
    plan.lowering = reduce_lowering();
  } else if (n == 2 && singly_reduced.empty() &&
             std::all_of(contracted.begin(), contracted.end(), [](const AxisKey& k) { return k.is_label; })) {
    // Output keys found in both inputs are batch, in only the first are M, and in only the second
    // are N. For `bij,bjk->bik` that gives batch b, M i, K j and N k.
    EinsumGemm g;
    for (const auto& k : plan.output_keys) {
      const auto& ins = at(inputs_of, k);
      if (ins.contains(0) && ins.contains(1)) g.batch.push_back(k);
      else if (ins.contains(0)) g.m.push_back(k);
      else if (ins.contains(1)) g.n.push_back(k);
    }
    g.k = contracted;
    // a_order lists operand 0's unique axes in batch, M, K order, and b_order lists operand 1's in
    // batch, K, N order.
    for (const auto* grp : {&g.batch, &g.m, &g.k})
      for (const auto& k : *grp) g.a_order.push_back(unique_index(plan.operands[0], k));
    for (const auto* grp : {&g.batch, &g.k, &g.n})
      for (const auto& k : *grp) g.b_order.push_back(unique_index(plan.operands[1], k));
    std::vector<AxisKey> bmn = g.batch;
    bmn.insert(bmn.end(), g.m.begin(), g.m.end());
    bmn.insert(bmn.end(), g.n.begin(), g.n.end());
    // output_order gives each output key's place in batch+M+N. For `ij,jk->ki` that list is [i,k],
    // so the order is [1,0].
    for (const auto& k : plan.output_keys) {
      auto it = std::find(bmn.begin(), bmn.end(), k);
      if (it == bmn.end()) throw InvariantViolation("GEMM output axis belongs to batch, M, or N");
      g.output_order.push_back(static_cast<std::uint64_t>(it - bmn.begin()));
    }
    auto flat = [&](const std::vector<AxisKey>& keys, OverflowQuantity q) -> std::optional<EinsumDim> {
      std::vector<EinsumDim> ds;
      for (const auto& k : keys) ds.push_back(at(dims_by_key, k));
      (void)q;
      return checked_product<EinsumDim>(ds);
    };
    const std::pair<const std::vector<AxisKey>*, std::pair<EinsumDim*, OverflowQuantity>> groups[] = {
        {&g.batch, {&g.batch_extent, OverflowQuantity::GemmBatch}},
        {&g.m, {&g.m_extent, OverflowQuantity::GemmM}},
        {&g.k, {&g.k_extent, OverflowQuantity::GemmK}},
        {&g.n, {&g.n_extent, OverflowQuantity::GemmN}},
    };
    // Each group's extent is the product of its keys' extents, and an overflow reports that
    // group's quantity.
    for (const auto& [keys, target] : groups) {
      auto e = flat(*keys, target.second);
      if (!e) return fail(EinsumErrorKind::overflow(target.second));
      *target.first = *e;
    }
    plan.lowering = std::move(g);
  } else {
    // This branch needs a contraction across inputs, which implies at least two inputs, so the
    // tree was built above.
    if (!plan.tree) throw InvariantViolation("multi-operand semantic plans always include a tree");
    plan.lowering = EinsumTreeLowering{*plan.tree};
  }
  // The reference lowering replaces a tree with the single reduce form and keeps every other
  // lowering as is.
  plan.reference_lowering =
      std::holds_alternative<EinsumTreeLowering>(plan.lowering) ? EinsumLowering(reduce_lowering()) : plan.lowering;

  // Maps each raw axis, repeats included, to its logical_order position and marks which axes are
  // ellipsis axes.
  for (const auto& op : plan.operands) {
    OperandAxisMap m;
    m.input = op.index;
    for (const auto& k : op.axis_keys) {
      m.logical_positions.push_back(index_in(plan.logical_order, k));
      m.is_ellipsis.push_back(!k.is_label);
    }
    plan.operand_axis_maps.push_back(std::move(m));
  }
  return plan;
}

}  // namespace orvik::ir
