// Fixed contracts and the failure mapping shared by authoring and re-authoring.
#pragma once

#include <expected>
#include <string>

#include "vantro/base/try.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::metadata::authoring {

// Every contract below except scalar_contract uses RequestAligned{0}. scalar_contract instead has
// the fixed shape {1} and a SharedLayout.
inline TensorContract make(std::string dtype, std::vector<TensorDimension> shape, BatchLayout layout) {
  TensorContract c;
  c.dtype = std::move(dtype);
  c.shape = std::move(shape);
  c.batch_layout = std::move(layout);
  return c;
}
inline TensorContract tokens_contract() { return make("int64", {"batch", "sequence"}, RequestAligned{0}); }
inline TensorContract mask_contract() { return make("int64", {"batch", "kv_sequence"}, RequestAligned{0}); }
inline TensorContract per_row_integer_contract() { return make("int64", {"batch"}, RequestAligned{0}); }
inline TensorContract per_row_flag_contract() { return make("bool", {"batch"}, RequestAligned{0}); }
inline TensorContract hidden_contract() {
  return make("float32", {"batch", "sequence", "hidden"}, RequestAligned{0});
}
inline TensorContract logits_contract() {
  return make("float32", {"batch", "sequence", "vocabulary"}, RequestAligned{0});
}
inline TensorContract kv_contract() {
  // Axis order is batch, kv_heads, kv_sequence, head_dim, which is why author_state_seeds sets
  // sequence_axis to 2.
  return make("float32", {"batch", "kv_heads", "kv_sequence", "head_dim"}, RequestAligned{0});
}
inline TensorContract scalar_contract() { return make("int64", {std::uint64_t{1}}, SharedLayout{}); }

// An out-of-memory failure maps to the simple OutOfMemory error. Any other failure becomes an
// internal error carrying the failure's message.
inline std::unexpected<DecoderAuthoringError> on_failure(base::Failure f) {
  if (f.kind == base::Failure::Kind::OutOfMemory) {
    return std::unexpected(DecoderAuthoringError::simple(DecoderAuthoringError::Kind::OutOfMemory));
  }
  return std::unexpected(DecoderAuthoringError::internal(std::string(f.what)));
}

}  // namespace vantro::metadata::authoring
