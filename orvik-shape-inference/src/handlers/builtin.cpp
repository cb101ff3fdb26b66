// The builtin registration table.
#include "handlers/handlers.hpp"

namespace orvik::shape {

ShapeInferenceRegistry ShapeInferenceRegistry::with_builtin_handlers() {
  using namespace handlers;
  ShapeInferenceRegistry r;
  register_custom_ops(r);
  register_elementwise(r);
  register_linalg(r);
  register_norm(r);
  register_movement(r);
  register_data_ops(r);
  register_pooling(r);
  register_recurrent(r);
  register_selection(r);
  register_random(r);
  register_einsum(r);
  register_signal(r);
  register_losses(r);
  register_ml(r);
  register_container(r);
  return r;
}

namespace handlers {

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
