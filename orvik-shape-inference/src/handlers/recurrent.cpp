// RNN, GRU and LSTM.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// X must be rank 3 and hidden_size positive. The direction string selects 1 or 2 directions, and
// any other string writes nothing. For example, seq 10, batch 4, bidirectional with hidden 32 give
// output 0 as [10,2,4,32] and state [2,4,32].
Status infer_recurrent(HandlerContext& ctx, std::size_t state_outputs, bool layout_honoured) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x || x->dims.size() != 3) return {};
  const std::int64_t* hidden = attr_int(ctx, "hidden_size");
  if (!hidden || *hidden <= 0) return {};
  std::string_view direction = attr_str(ctx, "direction").value_or("forward");
  std::int64_t directions;
  if (direction == "forward" || direction == "reverse")
    directions = 1;
  else if (direction == "bidirectional")
    directions = 2;
  else
    return {};
  // Batch-major order applies only in the layout-aware variants and only when the attribute is
  // present and equal to 1.
  const bool batch_major = layout_honoured && attr_int_or(ctx, "layout", 0) == 1 && attr_int(ctx, "layout");
  const DimExpr& seq = batch_major ? x->dims[1] : x->dims[0];
  const DimExpr& batch = batch_major ? x->dims[0] : x->dims[1];
  const DimExpr nd = DimExpr::constant(directions), h = DimExpr::constant(*hidden);
  const std::size_t m = ctx.node.outputs.size();
  if (m == 0) return {};
  ctx.set_output_tensor(0, {batch_major ? std::vector<DimExpr>{batch, seq, nd, h} : std::vector<DimExpr>{seq, nd, batch, h},
                            x->dtype});
  const std::vector<DimExpr> state = batch_major ? std::vector<DimExpr>{batch, nd, h} : std::vector<DimExpr>{nd, batch, h};
  // The loop stops at whichever is smaller, the declared outputs or state_outputs. That is 1 for
  // RNN/GRU and 2 for LSTM, so extra node outputs are left untouched.
  for (std::size_t i = 1; i <= std::min(m - 1, state_outputs); ++i) ctx.set_output_tensor(i, {state, x->dtype});
  return {};
}

Status infer_rnn_gru(HandlerContext& ctx) { return infer_recurrent(ctx, 1, false); }
Status infer_rnn_gru_layout(HandlerContext& ctx) { return infer_recurrent(ctx, 1, true); }
Status infer_lstm(HandlerContext& ctx) { return infer_recurrent(ctx, 2, false); }
Status infer_lstm_layout(HandlerContext& ctx) { return infer_recurrent(ctx, 2, true); }

}  // namespace

// Each op gets the layout-ignoring handler at 1 and the layout-aware one at 14.
void register_recurrent(ShapeInferenceRegistry& r) {
  for (const char* op : {"RNN", "GRU"}) {
    r.register_handler("", op, 1, infer_rnn_gru);
    r.register_handler("", op, 14, infer_rnn_gru_layout);
  }
  r.register_handler("", "LSTM", 1, infer_lstm);
  r.register_handler("", "LSTM", 14, infer_lstm_layout);
}

}  // namespace orvik::shape::handlers
