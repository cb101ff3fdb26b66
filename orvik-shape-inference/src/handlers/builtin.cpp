// The builtin registration table.
#include "handlers/handlers.hpp"

namespace orvik::shape {

// Builds a registry holding every built-in handler group, registered in this fixed order starting
// from an empty registry.
ShapeInferenceRegistry ShapeInferenceRegistry::with_builtin_handlers() {
  using namespace handlers;
  ShapeInferenceRegistry r;
  register_custom_op_handlers(r);
  register_elementwise(r);
  register_linalg_handlers(r);
  register_norm_handlers(r);
  register_movement(r);
  register_data_ops(r);
  register_pooling_handlers(r);
  register_recurrent(r);
  register_selection(r);
  register_random(r);
  register_einsum(r);
  register_signal(r);
  register_losses(r);
  register_ml_handlers(r);
  register_sequence_handlers(r);
  return r;
}

namespace handlers {

// Groups the data-movement handler sets (transforms, concat and slice, space-depth, split and
// gather, scatter, expand and tile, resize) under one call.
void register_movement(ShapeInferenceRegistry& r) {
  register_transform(r);
  register_concat_slice(r);
  register_space_depth(r);
  register_split_gather(r);
  register_scatter(r);
  register_expand_tile(r);
  register_resize(r);
}

}  // namespace handlers
}  // namespace orvik::shape
