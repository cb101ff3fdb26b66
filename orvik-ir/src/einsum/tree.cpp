// Pairwise contraction order of a multi-operand Einsum: candidate trees (exhaustive for a few
// operands, greedy otherwise), their lowering into reduce and contract steps, and their costs.
#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <set>

#include "orvik/ir/einsum.hpp"
#include "orvik/ir/errors.hpp"
#include "product.hpp"
#include "vantro/base/try.hpp"

namespace orvik::ir {
namespace {

using u128 = unsigned __int128;
using NodePtr = std::shared_ptr<const ContractionNode>;
using Keys = std::vector<AxisKey>;

// Indexes the axis table for the search and lowering code. `extents` and `axis_operands` are keyed
// by axis, with the second holding the set of operand indices that read each axis. `logical_order`
// keeps the order of the axes span, and the two sets let membership tests run without scanning.
struct Prep {
  std::map<AxisKey, EinsumDim> extents;
  std::map<AxisKey, std::set<std::uint64_t>> axis_operands;
  Keys logical_order;
  std::set<AxisKey> output_set, reduced_set;
  Keys output_keys;
};

// Map lookup that throws InvariantViolation instead of inserting or returning a default. Every
// axis reached through `logical_order` or an operand is expected to have an entry.
template <class Map>
const auto& at(const Map& m, const typename Map::key_type& k) {
  auto it = m.find(k);
  if (it == m.end()) throw InvariantViolation("no entry found for key");
  return it->second;
}

// True when every element of `a` is in `b`. The arguments are reversed for std::includes because
// it tests whether its second range is contained in its first. An empty `a` is a subset of
// anything.
bool subset(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// A leaf's label is its decimal index, it has depth 0 and its footprint starts at 2. These fields
// seed the label, depth and footprint accounting done in combine_nodes.
NodePtr leaf_node(std::uint64_t i) {
  auto n = std::make_shared<ContractionNode>();
  n->label = std::to_string(i);
  n->leaf = i;
  n->operands = {i};
  n->depth = 0;
  n->footprint = 2;
  return n;
}

// Builds the ordered node (l,r). The operand set is the union of both children's sets. The
// footprint is l + r + operand count + label length + 1; for leaves 0 and 1 that is 2+2+2+5+1 =
// 12, since "(0,1)" has 5 characters. Results deeper than 64 fail with DepthLimit, and any u64
// overflow fails with Overflow.
std::expected<NodePtr, ContractionFailure> combine_nodes(const NodePtr& l, const NodePtr& r) {
  const std::uint64_t d = std::max(l->depth, r->depth);
  // Checked first so that the `d + 1` below cannot wrap.
  if (d == UINT64_MAX) return std::unexpected(ContractionFailure::Overflow);
  if (d + 1 > 64) return std::unexpected(ContractionFailure::DepthLimit);
  auto n = std::make_shared<ContractionNode>();
  n->label = "(" + l->label + "," + r->label + ")";
  n->operands = l->operands;
  n->operands.insert(r->operands.begin(), r->operands.end());
  std::uint64_t fp;
  if (__builtin_add_overflow(l->footprint, r->footprint, &fp) ||
      __builtin_add_overflow(fp, n->operands.size(), &fp) || __builtin_add_overflow(fp, n->label.size(), &fp) ||
      __builtin_add_overflow(fp, 1, &fp))
    return std::unexpected(ContractionFailure::Overflow);
  n->footprint = fp;
  n->depth = d + 1;
  n->left = l;
  n->right = r;
  return n;
}

CostValue cost_of(const EinsumDim& d) { return d.is_known() ? CostValue::known(*d.value) : CostValue::unknown(); }

// Element count of a shape as a 128-bit cost. A known 0 extent gives known 0 even when other
// extents are unknown; otherwise any unknown gives unknown. Overflow yields nullopt, and callers
// turn that into Overflowed.
std::optional<CostValue> count_of(const std::vector<EinsumDim>& dims) {
  std::vector<CostValue> xs;
  for (const auto& d : dims) xs.push_back(cost_of(d));
  return checked_product<CostValue>(xs);
}

// Unknown absorbs every addend, so a single unknown term makes the running total unknown for good.
// nullopt means the 128-bit sum overflowed.
std::optional<CostValue> add(const CostValue& a, const CostValue& b) {
  if (!a.value || !b.value) return CostValue::unknown();
  u128 s;
  if (__builtin_add_overflow(*a.value, *b.value, &s)) return std::nullopt;
  return CostValue::known(s);
}

// A value flowing through the lowering. `id` is 0..n-1 for inputs and counts up from n for steps.
// `keys` and `dims` are parallel and give the value's axis order. `operands` records which inputs
// were folded into it. `repeated` marks an input with repeated axes, which forces a relayout when
// it is contracted.
struct Val {
  std::uint64_t id;
  Keys keys;
  std::vector<EinsumDim> dims;
  CostValue count;
  std::set<std::uint64_t> operands;
  bool repeated;
};

// Thrown anywhere inside evaluation when a count or extent overflows. evaluate_candidate catches
// it and marks the candidate as failed rather than aborting the whole build.
struct Overflowed {};

struct Lowered {
  std::vector<ContractionStep> steps;
  std::uint64_t root;
};

// Walks the tree in post-order with an explicit stack, in which `marked` means the children are
// already pushed. Each leaf becomes a value, optionally through a ReduceStep. Each inner node pops
// the right and then the left value and emits a ContractStep. Steps come out in execution order
// and step ids are assigned in that same order.
Lowered lower_contraction_tree(const Prep& p, const NodePtr& root, const std::vector<Val>& operand_values) {
  const std::uint64_t n = operand_values.size();
  std::uint64_t next_id = n;
  Lowered out;
  std::vector<std::pair<const ContractionNode*, bool>> stack{{root.get(), false}};
  std::vector<Val> values;
  auto dims_of = [&](const Keys& ks) {
    std::vector<EinsumDim> ds;
    for (const auto& k : ks) ds.push_back(at(p.extents, k));
    return ds;
  };
  while (!stack.empty()) {
    auto& [node, marked] = stack.back();
    // A leaf may first drop reduced axes that no other operand reads. For example, if axis j is
    // reduced and only operand 2 reads it, operand 2 is summed over j before any contraction.
    if (node->leaf) {
      const std::uint64_t i = *node->leaf;
      stack.pop_back();
      const Val& op = operand_values[i];
      Keys reduced;
      for (const auto& k : p.logical_order)
        if (p.reduced_set.contains(k) && subset(at(p.axis_operands, k), {i})) reduced.push_back(k);
      // With nothing to reduce, the input itself is the value, keeping its own id.
      if (reduced.empty()) {
        values.push_back(op);
        continue;
      }
      ReduceStep s;
      s.id = next_id++;
      s.input = i;
      s.reduced_keys = reduced;
      // Kept keys and dims follow the operand's own axis order, minus the reduced ones.
      for (std::size_t a = 0; a < op.keys.size(); ++a) {
        if (std::find(reduced.begin(), reduced.end(), op.keys[a]) != reduced.end()) continue;
        s.kept_keys.push_back(op.keys[a]);
        s.kept_dims.push_back(op.dims[a]);
      }
      s.reduced_extents = dims_of(reduced);
      auto rc = count_of(s.kept_dims);
      auto red = count_of(s.reduced_extents);
      if (!rc || !red) throw Overflowed{};
      s.result_count = *rc;
      s.reduction_count = *red;
      values.push_back({s.id, s.kept_keys, s.kept_dims, s.result_count, {i}, op.repeated});
      out.steps.push_back(std::move(s));
    } else if (!marked) {
      marked = true;
      const ContractionNode* l = node->left.get();
      const ContractionNode* r = node->right.get();
      stack.push_back({r, false});
      stack.push_back({l, false});
    } else {
      stack.pop_back();
      if (values.empty()) throw InvariantViolation("iterative post-order lowering produced the right child");
      Val right = std::move(values.back());
      values.pop_back();
      if (values.empty()) throw InvariantViolation("iterative post-order lowering produced the left child");
      Val left = std::move(values.back());
      values.pop_back();
      std::set<std::uint64_t> u = left.operands;
      u.insert(right.operands.begin(), right.operands.end());
      std::set<AxisKey> kl(left.keys.begin(), left.keys.end()), kr(right.keys.begin(), right.keys.end());
      // An axis survives this contraction unless it is reduced and every operand reading it is
      // already inside `u`. Once that holds, no later step can still need the axis.
      auto retained = [&](const AxisKey& k) {
        return !p.reduced_set.contains(k) || !subset(at(p.axis_operands, k), u);
      };
      ContractStep s;
      s.id = next_id++;
      s.left = left.id;
      s.right = right.id;
      // Iterating in logical order makes the k and batch group orders independent of operand
      // layouts. An axis in both sides that dies here is summed (k). A surviving axis becomes
      // batch if it is in both sides, or if it is in one side and is a non-label output axis.
      for (const auto& k : p.logical_order) {
        const bool both = kl.contains(k) && kr.contains(k);
        if (both && !retained(k)) s.k.push_back(k);
        const bool either = kl.contains(k) || kr.contains(k);
        if (either && retained(k) && (both || (!k.is_label && p.output_set.contains(k)))) s.batch.push_back(k);
      }
      auto in_b = [&](const AxisKey& k) { return std::find(s.batch.begin(), s.batch.end(), k) != s.batch.end(); };
      // m and n keep each side's own key order for retained axes that are not batch axes.
      for (const auto& k : left.keys)
        if (retained(k) && !in_b(k)) s.m.push_back(k);
      for (const auto& k : right.keys)
        if (retained(k) && !in_b(k)) s.n.push_back(k);
      auto pos = [](const Keys& ks, const AxisKey& k) -> std::optional<std::uint64_t> {
        auto it = std::find(ks.begin(), ks.end(), k);
        if (it == ks.end()) return std::nullopt;
        return static_cast<std::uint64_t>(it - ks.begin());
      };
      // The left operand is read as [batch, m, k] and the right as [batch, k, n]. A nullopt entry
      // marks a batch axis that side lacks, which is the same axis recorded in `*_missing_batch`.
      for (const auto* grp : {&s.batch, &s.m, &s.k})
        for (const auto& k : *grp) s.left_layout.push_back(pos(left.keys, k));
      for (const auto* grp : {&s.batch, &s.k, &s.n})
        for (const auto& k : *grp) s.right_layout.push_back(pos(right.keys, k));
      for (const auto& k : s.batch) {
        if (!kl.contains(k)) s.left_missing_batch.push_back(k);
        if (!kr.contains(k)) s.right_missing_batch.push_back(k);
      }
      // The raw product layout is batch, then m, then n.
      s.product_keys = s.batch;
      s.product_keys.insert(s.product_keys.end(), s.m.begin(), s.m.end());
      s.product_keys.insert(s.product_keys.end(), s.n.begin(), s.n.end());
      Keys new_keys;
      // Only the node covering all operands is the root. It must be reordered to the requested
      // output keys; for example, product [b,i,j] with output [j,i,b] gives the permutation
      // [2,1,0]. Inner results keep the product order, so their permutation is the identity.
      if (u.size() == n) {
        new_keys = p.output_keys;
        for (const auto& k : p.output_keys) {
          auto q = pos(s.product_keys, k);
          if (!q) throw InvariantViolation("root retains exactly the requested output axes");
          s.output_permutation.push_back(*q);
        }
      } else {
        new_keys = s.product_keys;
        for (std::uint64_t q = 0; q < new_keys.size(); ++q) s.output_permutation.push_back(q);
      }
      // Extents are multiplied as 64-bit dims. An empty group gives 1, and overflow aborts the
      // candidate.
      auto ext = [&](const Keys& ks) {
        auto e = checked_product<EinsumDim>(dims_of(ks));
        if (!e) throw Overflowed{};
        return *e;
      };
      s.batch_extent = ext(s.batch);
      s.m_extent = ext(s.m);
      s.n_extent = ext(s.n);
      s.k_extent = ext(s.k);
      s.batch_extents = dims_of(s.batch);
      std::vector<EinsumDim> nd = dims_of(new_keys);
      auto cnt = count_of(nd);
      if (!cnt) throw Overflowed{};
      s.left_count = left.count;
      s.right_count = right.count;
      s.result_count = *cnt;
      // A side can be used in place only if its present layout positions read 0,1,2,... and cover
      // all of its keys. For example, keys [i,j] with layout [1,0] need a relayout. Inputs with
      // repeated axes always do.
      auto needs_relayout = [](const Val& v, const std::vector<std::optional<std::uint64_t>>& layout) {
        if (v.repeated) return true;
        std::uint64_t expect = 0;
        for (const auto& q : layout) {
          if (!q) continue;
          if (*q != expect) return true;
          ++expect;
        }
        return expect != v.keys.size();
      };
      s.left_needs_relayout = needs_relayout(left, s.left_layout);
      s.right_needs_relayout = needs_relayout(right, s.right_layout);
      s.left_operands = left.operands;
      s.right_operands = right.operands;
      values.push_back({s.id, new_keys, nd, s.result_count, u, false});
      out.steps.push_back(std::move(s));
    }
  }
  // A well-formed binary tree leaves exactly one value after the last combine. For a single leaf,
  // that value is the input itself or its ReduceStep.
  if (values.size() != 1) throw InvariantViolation("a contraction tree always produces one root value");
  out.root = values.back().id;
  return out;
}

// Lowers one tree and scores it. Intermediates get buffer slots and live intervals, then the step
// costs are summed with unknown-propagating checked arithmetic. Overflow yields an unevaluated
// candidate with no steps or intervals. InvariantViolation is not caught here.
CandidateEvaluation evaluate_candidate(const Prep& p, std::span<const EinsumOperandPlan> operands, const NodePtr& tree) {
  CandidateEvaluation ev;
  ev.label = tree->label;
  try {
    std::vector<Val> ops;
    for (std::uint64_t i = 0; i < operands.size(); ++i) {
      // Starting values use the operand's unique axes as their layout; a non-empty `repeated_axes`
      // sets the relayout flag.
      Val v{i, {}, {}, CostValue::known(1), {i}, !operands[i].repeated_axes.empty()};
      for (const auto& ua : operands[i].unique_axes) {
        v.keys.push_back(ua.key);
        v.dims.push_back(ua.dim);
      }
      auto c = count_of(v.dims);
      if (!c) throw Overflowed{};
      v.count = *c;
      ops.push_back(std::move(v));
    }
    Lowered low = lower_contraction_tree(p, tree, ops);
    // Buffer intervals.
    std::map<std::uint64_t, std::uint64_t> last_reader;
    auto inputs_of = [](const ContractionStep& s) -> std::vector<std::uint64_t> {
      if (const auto* r = std::get_if<ReduceStep>(&s)) return {r->input};
      const auto& c = std::get<ContractStep>(s);
      return {c.left, c.right};
    };
    // Later steps overwrite earlier ones, so `last_reader` ends up holding the final step index
    // that reads each value.
    for (std::uint64_t j = 0; j < low.steps.size(); ++j)
      for (auto v : inputs_of(low.steps[j])) last_reader[v] = j;
    std::set<std::uint64_t> free_slots;
    std::uint64_t next_slot = 0;
    std::map<std::uint64_t, std::uint64_t> slot_of;
    // Slots are assigned greedily, reusing the lowest freed slot first. The root's output gets no
    // interval or slot.
    for (std::uint64_t j = 0; j < low.steps.size(); ++j) {
      const auto& st = low.steps[j];
      const std::uint64_t v = std::visit([](const auto& s) { return s.id; }, st);
      if (v == low.root) continue;
      std::uint64_t slot;
      if (!free_slots.empty()) {
        slot = *free_slots.begin();
        free_slots.erase(free_slots.begin());
      } else {
        slot = next_slot++;
      }
      slot_of[v] = slot;
      BufferInterval bi;
      bi.value = v;
      const Keys* keys;
      if (const auto* r = std::get_if<ReduceStep>(&st)) {
        bi.elements = r->result_count;
        keys = &r->kept_keys;
      } else {
        const auto& c = std::get<ContractStep>(st);
        bi.elements = c.result_count;
        keys = &c.product_keys;
      }
      for (const auto& k : *keys) {
        auto it = std::find(p.logical_order.begin(), p.logical_order.end(), k);
        if (it == p.logical_order.end()) throw InvariantViolation("temporary axis belongs to global logical order");
        bi.logical_positions.push_back(static_cast<std::uint64_t>(it - p.logical_order.begin()));
      }
      bi.first_step = j;
      // A value no step reads lives only during the step that makes it.
      bi.last_step = last_reader.contains(v) ? last_reader[v] : j;
      bi.slot = slot;
      ev.intervals.push_back(std::move(bi));
      // Inputs are freed only after this step's output has taken its slot, so an output never
      // shares a slot with an input of the same step. Original inputs have no slot, so they free
      // nothing.
      for (auto in : inputs_of(st))
        if (last_reader[in] == j && slot_of.contains(in)) free_slots.insert(slot_of[in]);
    }
    // Costs.
    CandidateCosts c{CostValue::known(0), CostValue::known(0), CostValue::known(0), CostValue::known(0),
                     CostValue::known(0), CostValue::known(0), CostValue::known(0), 0};
    // Adds into a running total; overflow abandons the candidate via Overflowed.
    auto acc = [](CostValue& total, const CostValue& x) {
      auto s = add(total, x);
      if (!s) throw Overflowed{};
      total = *s;
    };
    auto mul = [](std::vector<CostValue> xs) {
      auto r = checked_product<CostValue>(xs);
      if (!r) throw Overflowed{};
      return *r;
    };
    for (const auto& st : low.steps) {
      if (const auto* r = std::get_if<ReduceStep>(&st)) {
        // A reduction over r values takes r−1 additions per result, and never fewer than 0. For
        // example, 3 results each summed over 5 values cost 3·4 = 12.
        CostValue rm1 = r->reduction_count.value ? CostValue::known(*r->reduction_count.value <= 1 ? 0 : *r->reduction_count.value - 1)
                                                 : CostValue::unknown();
        CostValue ops = mul({r->result_count, rm1});
        acc(c.operations, ops);
        acc(c.loose_operations, ops);
        continue;
      }
      const auto& s = std::get<ContractStep>(st);
      const CostValue C = s.result_count;
      CostValue ops;
      // With summed axes, each result needs k multiplies and k−1 adds, so the cost is C·(2k−1);
      // for example, C=6 and k=4 give 42. A known-zero result or k extent costs 0. Without summed
      // axes the cost is one multiply per result, which is C.
      if (!s.k.empty() && !(C.value && *C.value == 0)) {
        if (s.k_extent.is_known() && *s.k_extent.value == 0) {
          ops = CostValue::known(0);
        } else if (!s.k_extent.is_known() || !C.value) {
          ops = CostValue::unknown();
        } else {
          u128 two_k = u128(*s.k_extent.value) * 2 - 1;
          ops = mul({C, CostValue::known(two_k)});
        }
      } else {
        ops = C;
      }
      acc(c.operations, ops);
      // Loose operations also include every reduction step, counted above.
      if (s.k.empty()) acc(c.loose_operations, ops);
      // A relayout is charged as one read and one write of the side's elements.
      if (s.left_needs_relayout) acc(c.transpose_traffic, mul({CostValue::known(2), s.left_count}));
      if (s.right_needs_relayout) acc(c.transpose_traffic, mul({CostValue::known(2), s.right_count}));
      bool identity = true;
      for (std::uint64_t q = 0; q < s.output_permutation.size(); ++q) identity &= s.output_permutation[q] == q;
      if (!identity) acc(c.transpose_traffic, mul({CostValue::known(2), C}));
      // The elements implied by a side's full [batch, m, k] or [batch, k, n] shape beyond what it
      // actually holds. That excess comes from the batch axes the side lacks. The result is
      // clamped at 0 and is unknown if either the shape product or the held count is unknown.
      auto excess = [&](std::vector<CostValue> xs, const CostValue& have) {
        CostValue full = mul(std::move(xs));
        if (!full.value || !have.value) return CostValue::unknown();
        return CostValue::known(*full.value > *have.value ? *full.value - *have.value : 0);
      };
      acc(c.broadcast_elements, excess({cost_of(s.batch_extent), cost_of(s.m_extent), cost_of(s.k_extent)}, s.left_count));
      acc(c.broadcast_elements, excess({cost_of(s.batch_extent), cost_of(s.k_extent), cost_of(s.n_extent)}, s.right_count));
    }
    // Only intermediates are counted, because the root has no interval; their traffic is charged
    // as one write and one read each.
    std::uint64_t max_last = 0, max_slot = 0;
    for (const auto& bi : ev.intervals) {
      acc(c.intermediate_elements, bi.elements);
      max_last = std::max(max_last, bi.last_step);
      max_slot = std::max(max_slot, bi.slot);
    }
    c.intermediate_traffic = mul({CostValue::known(2), c.intermediate_elements});
    if (!ev.intervals.empty()) {
      // For each step, sums the elements of every interval live at that step. An unknown live
      // total makes the peak unknown and stops the scan.
      for (std::uint64_t t = 0; t <= max_last; ++t) {
        CostValue live = CostValue::known(0);
        for (const auto& bi : ev.intervals)
          if (bi.first_step <= t && t <= bi.last_step) acc(live, bi.elements);
        if (!live.value) {
          c.peak_live_elements = live;
          break;
        }
        c.peak_live_elements = std::max(c.peak_live_elements, live);
      }
    }
    // Slots are numbered densely from 0, so the slot count is the highest slot plus one.
    c.buffer_slots = ev.intervals.empty() ? 0 : max_slot + 1;
    ev.costs = c;
    ev.steps = std::move(low.steps);
    ev.root = low.root;
    ev.evaluated = true;
  } catch (const Overflowed&) {
    ev.evaluated = false;
    ev.failure = ContractionFailure::Overflow;
    ev.steps.clear();
    ev.intervals.clear();
  }
  return ev;
}

// Every ordered binary tree over the operands; nothing when a limit is reached.
std::optional<std::vector<NodePtr>> exhaustive(std::uint64_t n, const ContractionSearchLimits& lim, ContractionTree& t) {
  // The footprint budget is computed in 128 bits so that multiplying the node budget by 1024
  // cannot overflow.
  const u128 footprint_budget = u128(lim.exhaustive_budget) * 1024;
  u128 total = 0;
  std::uint64_t built = 0;
  // Keyed by operand bitmask, with bit i set for operand i. Each entry holds every distinct
  // ordered tree over exactly that subset.
  std::map<std::uint64_t, std::vector<NodePtr>> stored;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto leaf = leaf_node(i);
    total += leaf->footprint;
    if (total > footprint_budget) return std::nullopt;
    stored[std::uint64_t{1} << i] = {leaf};
  }
  const std::uint64_t full = (std::uint64_t{1} << n) - 1;
  // Masks are processed by increasing popcount, so every proper submask already has its trees
  // stored before a mask needs them.
  for (std::uint64_t s = 2; s <= n; ++s) {
    for (std::uint64_t m = 1; m <= full; ++m) {
      if (static_cast<std::uint64_t>(std::popcount(m)) != s) continue;
      if (stored.size() >= lim.max_exhaustive_states) return std::nullopt;
      std::vector<NodePtr> collected;
      // Enumerates every proper non-empty submask of m in descending order, starting from m with
      // its lowest bit cleared. Each split is visited in both orders; for m=0b11, the pairs are
      // (0b10,0b01) and then (0b01,0b10).
      for (std::uint64_t tm = m & (m - 1); tm != 0; tm = m & (tm - 1)) {
        const std::uint64_t um = m ^ tm;
        auto ti = stored.find(tm), ui = stored.find(um);
        if (ti == stored.end() || ui == stored.end() || ti->second.empty() || ui->second.empty()) continue;
        for (const auto& x : ti->second)
          for (const auto& y : ui->second) {
            if (built >= lim.exhaustive_budget) return std::nullopt;
            ++built;
            auto c = combine_nodes(x, y);
            if (!c) return std::nullopt;
            total += (*c)->footprint;
            if (total > footprint_budget) return std::nullopt;
            collected.push_back(*c);
          }
      }
      // Sorting and deduping by label keeps each mask's list canonical and deterministic. Equal
      // labels mean identical trees.
      std::sort(collected.begin(), collected.end(), [](const NodePtr& a, const NodePtr& b) { return a->label < b->label; });
      collected.erase(std::unique(collected.begin(), collected.end(),
                                  [](const NodePtr& a, const NodePtr& b) { return a->label == b->label; }),
                      collected.end());
      stored[m] = std::move(collected);
    }
  }
  t.states_or_passes = stored.size();
  t.candidates_or_pairs = built;
  t.total_footprint = static_cast<std::uint64_t>(total);
  // For n=0, `full` is 0 and no combining happens, so this inserts and returns an empty list.
  return stored[full];
}

// Number of decimal digits, with 0 counting as 1. For example, 9 gives 1 and 10 gives 2.
std::uint64_t decimal_digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Estimates merging a and b. With `result_size` set, it multiplies the extents of axes the union
// touches that survive the merge, which is the merged element count. Otherwise it multiplies the
// reduced axes whose readers all lie in the union, which is the summed extent. Overflow becomes
// unknown rather than failing.
CostValue pair_cost(const Prep& p, const ContractionNode& a, const ContractionNode& b, bool result_size) {
  std::set<std::uint64_t> s = a.operands;
  s.insert(b.operands.begin(), b.operands.end());
  std::vector<EinsumDim> dims;
  for (const auto& k : p.logical_order) {
    const auto& ops = at(p.axis_operands, k);
    bool involved = std::any_of(ops.begin(), ops.end(), [&](std::uint64_t o) { return s.contains(o); });
    bool inside = !ops.empty() && subset(ops, s);
    bool reduced = p.reduced_set.contains(k);
    if (result_size ? (involved && (!reduced || !inside)) : (reduced && inside)) dims.push_back(at(p.extents, k));
  }
  auto prod = checked_product<EinsumDim>(dims);
  if (!prod) return CostValue::unknown();
  return cost_of(*prod);
}

std::expected<std::vector<NodePtr>, ContractionFailure> greedy_contraction_search(const Prep& p, std::uint64_t n,
                                                                                 const ContractionSearchLimits& lim,
                                                                                 ContractionTree& t) {
  // Before searching, it charges a fixed cost e = n²(digits(n)+3) + 2n(n+1) + 16(2n−1)·max(a,1).
  // For n=4 and a=3 that is 64 + 40 + 336 = 440. If e exceeds the greedy budget the result is
  // Budget, and arithmetic overflow or (2n−1)·max(a,1) ≥ 2^60 gives Overflow.
  const std::uint64_t a = p.logical_order.size();
  if (n == 0) return std::unexpected(ContractionFailure::Overflow);
  std::uint64_t e, x, y, z;
  const std::uint64_t amax = std::max<std::uint64_t>(a, 1);
  std::uint64_t two_n_minus_1;
  if (__builtin_mul_overflow(n, 2, &two_n_minus_1)) return std::unexpected(ContractionFailure::Overflow);
  two_n_minus_1 -= 1;
  std::uint64_t wide;
  if (__builtin_mul_overflow(two_n_minus_1, amax, &wide) || wide >= (std::uint64_t{1} << 60))
    return std::unexpected(ContractionFailure::Overflow);
  if (__builtin_mul_overflow(n, n, &x) || __builtin_mul_overflow(x, decimal_digits(n) + 3, &x) ||
      __builtin_mul_overflow(n, n + 1, &y) || __builtin_mul_overflow(y, 2, &y) ||
      __builtin_mul_overflow(wide, 16, &z) || __builtin_add_overflow(x, y, &e) || __builtin_add_overflow(e, z, &e))
    return std::unexpected(ContractionFailure::Overflow);
  if (e > lim.greedy_budget) return std::unexpected(ContractionFailure::Budget);
  const std::uint64_t remaining = lim.greedy_budget - e;
  // Per-pair charge: a + 1 plus the total number of axis–operand links. Each ordered pair ranked
  // takes h from whatever budget remains after e.
  std::uint64_t h = a + 1;
  for (const auto& [k, ops] : p.axis_operands)
    if (__builtin_add_overflow(h, ops.size(), &h)) return std::unexpected(ContractionFailure::Overflow);
  std::vector<NodePtr> forest;
  for (std::uint64_t i = 0; i < n; ++i) forest.push_back(leaf_node(i));
  std::uint64_t used = 0;
  bool exhausted = false;
  while (forest.size() > 1) {
    ++t.states_or_passes;
    // Sorting by depth and then label makes the scan order deterministic and puts shallow nodes at
    // the front. This matters when the budget runs out and the fallback pair (0,1) is taken.
    std::stable_sort(forest.begin(), forest.end(), [](const NodePtr& l, const NodePtr& r) {
      return std::tie(l->depth, l->label) < std::tie(r->depth, r->label);
    });
    using RankKey = std::tuple<CostValue, CostValue, std::uint64_t, std::string, std::string>;
    std::optional<std::pair<RankKey, std::pair<std::size_t, std::size_t>>> best;
    for (std::size_t i = 0; i < forest.size() && !exhausted; ++i) {
      for (std::size_t j = 0; j < forest.size(); ++j) {
        if (j == i) continue;
        if (used + h > remaining || used + h < used) {
          exhausted = true;
          break;
        }
        used += h;
        ++t.candidates_or_pairs;
        // Pairs are ranked by result size, then summed extent, then resulting depth, then the left
        // and right labels. Both orders of a pair are ranked, so the labels settle which order
        // wins.
        RankKey key{pair_cost(p, *forest[i], *forest[j], true), pair_cost(p, *forest[i], *forest[j], false),
                    std::max(forest[i]->depth, forest[j]->depth) + 1, forest[i]->label, forest[j]->label};
        if (!best || key < best->first) best = {std::move(key), {i, j}};
      }
    }
    // Once the budget is exhausted, later passes rank nothing and merge the first two nodes after
    // sorting.
    auto [i, j] = best ? best->second : std::pair<std::size_t, std::size_t>{0, 1};
    VANTRO_TRY_ASSIGN(auto c, combine_nodes(forest[i], forest[j]));
    NodePtr li = forest[i], lj = forest[j];
    forest.erase(std::remove_if(forest.begin(), forest.end(), [&](const NodePtr& f) { return f == li || f == lj; }),
                 forest.end());
    forest.push_back(c);
  }
  // The search leaves a single tree, and that tree is the only candidate.
  t.budget_used = used;
  return forest;
}

}  // namespace

// Builds the axis index and searches for candidate trees. Exhaustive search is used only for at
// most min(limit, 8) operands under the axis, state and budget limits. Otherwise, or when
// exhaustive search hits a limit, greedy search runs. Every candidate is then evaluated and the
// best evaluated one is chosen.
ContractionTree build_contraction_tree(std::span<const EinsumOperandPlan> operands, std::span<const EinsumAxisPlan> axes,
                                       std::span<const AxisKey> output_keys, std::span<const AxisKey> reduced_keys,
                                       const ContractionSearchLimits& limits) {
  ContractionTree t;
  t.limits = limits;
  t.operand_count = operands.size();
  for (std::uint64_t i = 0; i < operands.size(); ++i) t.input_values.push_back(i);
  Prep p;
  for (const auto& a : axes) {
    p.extents[a.key] = a.dim;
    auto& ops = p.axis_operands[a.key];
    for (const auto& o : a.occurrences) ops.insert(o.input);
    p.logical_order.push_back(a.key);
  }
  p.output_keys.assign(output_keys.begin(), output_keys.end());
  p.output_set.insert(output_keys.begin(), output_keys.end());
  p.reduced_set.insert(reduced_keys.begin(), reduced_keys.end());

  const std::uint64_t n = operands.size();
  const std::uint64_t a = p.logical_order.size();
  std::optional<std::vector<NodePtr>> candidates;
  if (n < 64 && n <= std::min<std::uint64_t>(limits.max_exhaustive_operands, 8) && a <= limits.max_exhaustive_axes &&
      (std::uint64_t{1} << n) - 1 <= limits.max_exhaustive_states && limits.exhaustive_budget < (std::uint64_t{1} << 54)) {
    candidates = exhaustive(n, limits, t);
    if (candidates) t.strategy = ContractionStrategy::Exhaustive;
  }
  if (!candidates) {
    // Counters from an abandoned exhaustive run are discarded so that the statistics describe
    // greedy search alone.
    t.states_or_passes = t.candidates_or_pairs = t.total_footprint = 0;
    auto g = greedy_contraction_search(p, n, limits, t);
    if (!g) {
      t.strategy = ContractionStrategy::Failed;
      t.failure_reason = g.error();
      t.found = false;
      return t;
    }
    candidates = std::move(*g);
    t.strategy = ContractionStrategy::Greedy;
  }
  t.logical_order = p.logical_order;
  t.output_keys = p.output_keys;
  t.reduced_keys = p.reduced_set;
  t.axis_operands = p.axis_operands;
  for (const auto& c : *candidates) {
    t.max_depth = std::max(t.max_depth, c->depth);
    t.total_label_length += c->label.size();
    t.candidates.push_back(evaluate_candidate(p, operands, c));
  }
  // Sorting by label fixes candidate indices, so `chosen` is reproducible.
  std::sort(t.candidates.begin(), t.candidates.end(),
            [](const CandidateEvaluation& l, const CandidateEvaluation& r) { return l.label < r.label; });
  // Lexicographic ranking: total operations first, with the label as the final tie-break.
  auto rank = [](const CandidateEvaluation& e) {
    const auto& c = e.costs;
    return std::tie(c.operations, c.loose_operations, c.intermediate_elements, c.peak_live_elements,
                    c.intermediate_traffic, c.transpose_traffic, c.broadcast_elements, c.buffer_slots, e.label);
  };
  for (std::uint64_t i = 0; i < t.candidates.size(); ++i) {
    const auto& e = t.candidates[i];
    // Failed candidates are never chosen. If none evaluate, `found` stays false.
    if (!e.evaluated) continue;
    const auto& c = e.costs;
    for (const auto* v : {&c.operations, &c.loose_operations, &c.intermediate_elements, &c.peak_live_elements,
                          &c.intermediate_traffic, &c.transpose_traffic, &c.broadcast_elements})
      if (!v->value) t.uncertain = true;
    if (!t.found || rank(e) < rank(t.candidates[t.chosen])) {
      t.found = true;
      t.chosen = i;
    }
  }
  return t;
}

}  // namespace orvik::ir
