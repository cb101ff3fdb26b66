// DFT, STFT, MelWeightMatrix and the window generators.
#include "handlers/common.hpp"
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {
namespace {

// The first value of scalar data (not a one-element vector) when it is a constant.
std::optional<std::int64_t> scalar_constant(const HandlerContext& ctx, std::size_t i) {
  const ShapeData* d = ctx.data(i);
  if (!d || !d->shape.empty() || d->values.empty()) return std::nullopt;
  return d->values[0].as_constant();
}

// An absent value, a value below 1, or one above the largest model data type falls back to
// Float32. Any other value is cast directly to DataType.
DataType output_datatype(const HandlerContext& ctx) {
  const std::int64_t* v = attr_int(ctx, "output_datatype");
  if (!v || *v < 1 || *v > ir::kMaxModelDataType) return DataType::Float32;
  return static_cast<DataType>(*v);
}

// The window length comes from input 0; an unknown or non-positive length gives a fresh dimension.
Status infer_window(HandlerContext& ctx) {
  auto n = scalar_constant(ctx, 0);
  ctx.set_output_tensor(0, {{n && *n > 0 ? DimExpr::constant(*n) : ctx.fresh_dim()}, output_datatype(ctx)});
  return {};
}

// The first dimension is input 1 halved plus one (512 gives 257) and the second is input 0. Each
// becomes fresh when it is unknown or not positive.
Status infer_mel_weight_matrix(HandlerContext& ctx) {
  std::optional<std::int64_t> g = ctx.inputs.size() >= 2 ? scalar_constant(ctx, 1) : std::nullopt;
  DimExpr first = g && *g > 0 ? DimExpr::constant(*g / 2 + 1) : ctx.fresh_dim();
  auto h = scalar_constant(ctx, 0);
  DimExpr second = h && *h > 0 ? DimExpr::constant(*h) : ctx.fresh_dim();
  ctx.set_output_tensor(0, {{std::move(first), std::move(second)}, output_datatype(ctx)});
  return {};
}

Status infer_dft(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::size_t r = x->dims.size();
  if (r < 2) return rank_error("DFT", "input must have rank >= 2 (including the complex dimension)", 0, r);
  const bool onesided = flag(ctx, "onesided");
  const bool has_length = ctx.input_present(1);
  const std::uint64_t v = ctx.opset_version("");
  // The axis source depends on the opset. From version 20 a present input 2 overrides the
  // attribute; the attribute defaults to 1 before version 20 and to -2 from then on.
  std::int64_t w;
  if (v >= 20 && ctx.input_present(2)) {
    auto a = scalar_constant(ctx, 2);
    // With an unknown axis, any non-complex dimension could change. So when onesided or a length
    // input applies, every dimension is made fresh; otherwise the input shape is kept apart from
    // the last dimension.
    if (!a) {
      std::vector<DimExpr> dims = x->dims;
      if (onesided || has_length)
        for (DimExpr& d : dims) d = ctx.fresh_dim();
      dims.back() = DimExpr::constant(2);
      ctx.set_output_tensor(0, {std::move(dims), x->dtype});
      return {};
    }
    w = *a;
  } else {
    w = attr_int_or(ctx, "axis", v < 20 ? 1 : -2);
  }
  const auto ri = static_cast<std::int64_t>(r);
  // The last dimension holds the real/imaginary pair and cannot be transformed, so valid axes are
  // [-r, r-2] without -1. For rank 3 these are 0, 1, -2 and -3.
  if (w >= ri - 1 || w == -1 || w < -ri) return op_error("DFT", fmt::format("axis {} is invalid for a tensor of rank {}", w, r));
  const auto axis = static_cast<std::size_t>(w < 0 ? w + ri : w);
  std::vector<DimExpr> dims = x->dims;
  // A length input replaces the axis size with its scalar constant, or with a fresh dimension when
  // unknown, before the onesided halving below.
  if (has_length) {
    std::optional<std::int64_t> len = ctx.inputs.size() >= 2 ? scalar_constant(ctx, 1) : std::nullopt;
    dims[axis] = len ? DimExpr::constant(*len) : ctx.fresh_dim();
  }
  // Onesided keeps n/2+1 bins: 10 gives 6, 9 gives 5, and a size of 0 gives 1.
  if (onesided) {
    DimExpr& d = dims[axis];
    if (auto c = d.as_constant())
      d = *c == 0 ? DimExpr::constant(1) : DimExpr::constant((*c >> 1) + 1);
    else
      d = ctx.fresh_dim();
  }
  // The output always ends in a pair, even for a real input whose last dimension was 1.
  dims[r - 1] = DimExpr::constant(2);
  ctx.set_output_tensor(0, {std::move(dims), x->dtype});
  return {};
}

// The output is [batch, frames, bins, 2]. frames and bins stay constant only when every value they
// depend on is known.
Status infer_stft(HandlerContext& ctx) {
  const RankedTensor* x = ctx.tensor(0);
  if (!x) return {};
  const std::vector<DimExpr>& s = x->dims;
  if (s.size() != 3) return rank_error("STFT", "signal must have rank 3: [batch, signal_length, 1|2]", 0, s.size());
  const auto channels = s[2].as_constant();
  if (channels && *channels != 1 && *channels != 2)
    return op_error("STFT", fmt::format("signal's last dimension must be 1 (real) or 2 (complex), got {}", *channels));
  const auto length = s[1].as_constant();
  std::optional<std::int64_t> step;
  // The shape of frame_step is checked from its tensor, and its value is checked from its scalar
  // data just below.
  if (const RankedTensor* st = ctx.inputs.size() >= 2 ? ctx.tensor(1) : nullptr; st && !st->dims.empty())
    return rank_error("STFT", "frame_step must be a scalar", 1, st->dims.size());
  if (auto e = scalar_constant(ctx, 1)) {
    if (*e <= 0) return op_error("STFT", fmt::format("frame_step must be greater than zero, got {}", *e));
    step = *e;
  }
  const std::size_t n_inputs = ctx.node.inputs.size();
  const bool has_window = ctx.input_present(2);
  const bool has_frame_length = n_inputs > 3 && ctx.input_present(3);
  // Input counts here come from the node, not from the inferred inputs. At least three inputs must
  // exist, and either the window or frame_length must be present.
  if (n_inputs <= 2 || (!has_window && !has_frame_length))
    return op_error("STFT", "either optional window or frame_length must be provided");
  std::optional<std::int64_t> frame;
  // A known window length supplies the frame size.
  if (has_window) {
    const RankedTensor* win = ctx.inputs.size() >= 3 ? ctx.tensor(2) : nullptr;
    if (!win) return op_error("STFT", "window input has no tensor shape");
    if (win->dims.size() != 1) return rank_error("STFT", "window must have rank 1", 2, win->dims.size());
    if (auto n = win->dims[0].as_constant()) {
      if (*n <= 0) return op_error("STFT", fmt::format("window length must be greater than zero, got {}", *n));
      frame = *n;
    }
  }
  // A known frame_length must equal a known window length. An unknown frame_length clears any
  // frame size taken from the window.
  if (has_frame_length) {
    if (const RankedTensor* fl = ctx.inputs.size() >= 4 ? ctx.tensor(3) : nullptr; fl && !fl->dims.empty())
      return rank_error("STFT", "frame_length must be a scalar", 3, fl->dims.size());
    if (auto f = scalar_constant(ctx, 3)) {
      if (*f <= 0) return op_error("STFT", fmt::format("frame_length must be greater than zero, got {}", *f));
      if (frame && *frame != *f) return op_error("STFT", fmt::format("window length {} must equal frame_length {}", *frame, *f));
      frame = *f;
    } else {
      frame.reset();
    }
  }
  std::optional<std::int64_t> bins;
  const std::int64_t* onesided = attr_int(ctx, "onesided");
  // Only an explicit onesided=0 keeps all frame-length bins. An absent attribute is treated as
  // onesided, so frame 400 gives (400>>1)+1 = 201 bins.
  if (onesided && *onesided == 0) {
    bins = frame;
  } else {
    if (channels && *channels == 2) return op_error("STFT", "onesided=1 requires a real signal (last dimension 1)");
    if (frame) bins = (*frame >> 1) + 1;
  }
  DimExpr frames;
  // Only complete frames are counted: length 16000, frame 400 and step 160 give 15600/160 + 1 =
  // 98.
  if (length && step && frame) {
    if (*length < *frame)
      return op_error("STFT", fmt::format("frame length {} exceeds signal length {}; STFT uses complete unpadded frames",
                                          *frame, *length));
    frames = DimExpr::constant((*length - *frame) / *step + 1);
  } else {
    frames = ctx.fresh_dim();
  }
  DimExpr bins_dim = bins ? DimExpr::constant(*bins) : ctx.fresh_dim();
  ctx.set_output_tensor(0, {{s[0], std::move(frames), std::move(bins_dim), DimExpr::constant(2)}, x->dtype});
  return {};
}

}  // namespace

void register_signal(ShapeInferenceRegistry& r) {
  for (std::uint64_t v : {17, 20}) r.register_handler("", "DFT", v, infer_dft);
  r.register_handler("", "STFT", 17, infer_stft);
  r.register_handler("", "MelWeightMatrix", 17, infer_mel_weight_matrix);
  for (const char* op : {"HannWindow", "HammingWindow", "BlackmanWindow"}) r.register_handler("", op, 17, infer_window);
}

}  // namespace orvik::shape::handlers
