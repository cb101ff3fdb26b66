// Einsum: the loader's planning run on the inferred input facts.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"
#include "orvik/ir/einsum.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/base/try.hpp"

namespace orvik::shape::handlers {
namespace {

// Non-negative constants become known extents; symbolic or negative dims become unknown.
ir::EinsumDim to_einsum_dim(const DimExpr& d) {
  auto c = d.as_constant();
  if (c && *c >= 0) return ir::EinsumDim::known(static_cast<std::uint64_t>(*c));
  return ir::EinsumDim::unknown();
}

struct PlanResult {
  ir::EinsumPlan plan;
  DataType dtype;
};

// A null entry in facts means that input's tensor type is unknown. Opsets below 12 are rejected,
// and bfloat16 is admitted from opset 28.
std::expected<PlanResult, ir::EinsumError> plan_einsum_node(std::string_view equation,
                                                            const std::vector<const RankedTensor*>& facts,
                                                            std::uint64_t opset) {
  if (opset < 12) return std::unexpected(ir::EinsumError::opset_error(std::string(equation), static_cast<std::int64_t>(opset)));
  const std::string normalized = ir::parse_einsum_equation(equation);
  VANTRO_TRY_ASSIGN(auto parsed, ir::plan_einsum(normalized, facts.size()));
  const bool bfloat16 = opset >= 28;
  const ir::ContractionSearchLimits limits{5, 64, 4096, 64, 4096};
  auto fail = [&](ir::EinsumErrorKind k) { return std::unexpected(ir::einsum_new_operand(normalized, std::move(k))); };

  const bool any_missing = std::any_of(facts.begin(), facts.end(), [](const RankedTensor* t) { return !t; });
  if (any_missing) {
    // Conflicts among the known inputs are reported before the missing facts end planning.
    std::optional<std::uint64_t> common;
    for (std::size_t i = 0; i < facts.size() && i < parsed.input_terms.size(); ++i) {
      const auto& term = parsed.input_terms[i];
      if (!facts[i]) continue;
      const std::uint64_t rank = facts[i]->dims.size(), labels = term.named_labels();
      // Without an ellipsis the rank must equal the named label count, and with one it must be at
      // least that count.
      if (!term.has_ellipsis) {
        if (rank != labels) return fail(ir::EinsumErrorKind::rank_mismatch(i, rank, labels, false));
        continue;
      }
      if (rank < labels) return fail(ir::EinsumErrorKind::rank_mismatch(i, rank, labels, true));
      if (!common) common = rank - labels;
    }
    // Missing inputs get all-unknown extents sized to their named labels plus common, capped at
    // 4096 axes. Lowering then runs only to surface conflicts among known inputs, and its plan is
    // discarded.
    std::vector<std::vector<ir::EinsumDim>> extents;
    for (std::size_t i = 0; i < facts.size() && i < parsed.input_terms.size(); ++i) {
      const auto& term = parsed.input_terms[i];
      std::vector<ir::EinsumDim> dims;
      if (facts[i]) {
        for (const DimExpr& d : facts[i]->dims) dims.push_back(to_einsum_dim(d));
      } else {
        std::uint64_t count = term.named_labels();
        if (term.has_ellipsis && __builtin_add_overflow(count, common.value_or(0), &count))
          return fail(ir::EinsumErrorKind::overflow(ir::OverflowQuantity::InputElementCount, i));
        if (count > 4096) return fail(ir::EinsumErrorKind::overflow(ir::OverflowQuantity::InputElementCount, i));
        dims.assign(count, ir::EinsumDim::unknown());
      }
      extents.push_back(std::move(dims));
    }
    VANTRO_TRY(ir::lower_einsum_plan(normalized, parsed, extents, bfloat16, limits));
  }

  std::optional<std::uint64_t> missing;
  std::optional<DataType> established;
  // Every known input must have an admitted dtype equal to the first known one. A mismatch is
  // reported before a missing dtype, and missing keeps the first unknown index.
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (!facts[i]) {
      if (!missing) missing = i;
      continue;
    }
    const DataType t = facts[i]->dtype;
    if (!ir::einsum_dtype_admitted(t, bfloat16)) return fail(ir::EinsumErrorKind::dtype_not_admitted(i, t, bfloat16));
    if (!established)
      established = t;
    else if (*established != t)
      return fail(ir::EinsumErrorKind::dtype_mismatch(i, t, *established));
  }
  if (missing) return fail(ir::EinsumErrorKind::missing_dtype(*missing));
  // From here on every fact is non-null, so each input's dims can be read.
  std::vector<std::vector<ir::EinsumDim>> extents;
  for (const RankedTensor* t : facts) {
    std::vector<ir::EinsumDim> dims;
    for (const DimExpr& d : t->dims) dims.push_back(to_einsum_dim(d));
    extents.push_back(std::move(dims));
  }
  // A node with no inputs at all fails here.
  if (!established) return fail(ir::EinsumErrorKind::no_inputs());
  (void)ir::einsum_dtype_code(*established);
  VANTRO_TRY_ASSIGN(auto plan, ir::lower_einsum_plan(normalized, parsed, extents, bfloat16, limits));
  return PlanResult{std::move(plan), *established};
}

// Ellipsis dims come from each ellipsis operand's non-label axes and are broadcast across
// operands. Label axes take the extent of the plan's representative input axis, and anything
// unresolved becomes a fresh dim.
std::expected<std::vector<DimExpr>, InferenceError> einsum_output_dims(HandlerContext& ctx, const ir::EinsumPlan& plan,
                                                                       const std::vector<const RankedTensor*>& facts) {
  std::optional<std::vector<DimExpr>> ellipsis;
  for (const ir::EinsumOperandPlan& op : plan.operands) {
    if (!op.has_ellipsis) continue;
    std::vector<DimExpr> dims;
    for (std::size_t a = 0; a < op.axis_keys.size(); ++a)
      if (!op.axis_keys[a].is_label) dims.push_back(facts[op.index]->dims[a]);
    if (!ellipsis) {
      ellipsis = std::move(dims);
      continue;
    }
    // Broadcasting covers only the shorter common length, and a conflict returns the error from
    // broadcast_dim.
    for (std::size_t k = 0; k < ellipsis->size() && k < dims.size(); ++k) {
      VANTRO_TRY_ASSIGN((*ellipsis)[k], broadcast_dim(ctx, (*ellipsis)[k], dims[k]));
    }
  }
  std::vector<DimExpr> out;
  for (const ir::AxisKey& key : plan.output_keys) {
    if (!key.is_label) {
      out.push_back(ellipsis && key.index < ellipsis->size() ? (*ellipsis)[key.index] : ctx.fresh_dim());
      continue;
    }
    auto it = std::find_if(plan.axes.begin(), plan.axes.end(), [&](const ir::EinsumAxisPlan& a) { return a.key == key; });
    if (it == plan.axes.end()) {
      out.push_back(ctx.fresh_dim());
      continue;
    }
    out.push_back(facts[it->representative.input]->dims[it->representative.axis]);
  }
  return out;
}

Status infer_einsum(HandlerContext& ctx) {
  const std::string& op = ctx.node.op_type;
  const ir::Attribute* a = ctx.node.attribute("equation");
  const ir::Bytes* bytes = a ? a->as_bytes() : nullptr;
  if (!bytes) return missing_attribute(op, "equation");
  // Walks the equation one UTF-8 character at a time. A truncated sequence at the very end is
  // reported as incomplete, and any other bad sequence as invalid with a length of at least 1.
  for (std::size_t i = 0; i < bytes->size();) {
    const auto scan = vantro::utf8::scan_char(std::string_view(*bytes).substr(i));
    if (scan.complete) {
      i += scan.valid;
      continue;
    }
    if (i + scan.valid >= bytes->size() && scan.valid > 0)
      return op_error(op, fmt::format("attribute `equation` is not valid UTF-8: incomplete byte sequence starts at byte offset {}", i));
    return op_error(op, fmt::format("attribute `equation` is not valid UTF-8: invalid byte sequence of length {} starts at "
                                    "byte offset {}",
                                    std::max<std::size_t>(scan.valid, 1), i));
  }
  // Exactly one output is required before planning starts.
  if (ctx.node.outputs.size() != 1)
    return op_error(op, fmt::format("equation `{}` requires exactly 1 output, but the node declares {} outputs", *bytes,
                                    ctx.node.outputs.size()));
  std::vector<const RankedTensor*> facts;
  for (std::size_t i = 0; i < ctx.node.inputs.size(); ++i) facts.push_back(ctx.tensor(i));
  auto planned = plan_einsum_node(*bytes, facts, ctx.opset_version(""));
  if (!planned) {
    const auto tag = planned.error().kind.tag;
    // Missing-dtype and missing-shape Invalid errors mean facts are not yet known, so the output
    // stays untyped without failing; every other planning error becomes an op error with the
    // planner's message.
    if (planned.error().variant == ir::EinsumError::Variant::Invalid &&
        (tag == ir::EinsumErrorKind::Tag::MissingDtype || tag == ir::EinsumErrorKind::Tag::MissingShape))
      return {};
    return op_error(op, planned.error().message());
  }
  VANTRO_TRY_ASSIGN(auto dims, einsum_output_dims(ctx, planned->plan, facts));
  ctx.set_output_tensor(0, {std::move(dims), planned->dtype});
  return {};
}

}  // namespace

// Registered from opset 12, which matches the lower bound that plan_einsum_node enforces.
void register_einsum(ShapeInferenceRegistry& r) { r.register_handler("", "Einsum", 12, infer_einsum); }

}  // namespace orvik::shape::handlers
