// Families not registered yet.
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {

void register_pooling(ShapeInferenceRegistry&) {}
void register_recurrent(ShapeInferenceRegistry&) {}
void register_selection(ShapeInferenceRegistry&) {}
void register_misc(ShapeInferenceRegistry&) {}
void register_signal(ShapeInferenceRegistry&) {}
void register_ml(ShapeInferenceRegistry&) {}
void register_resize(ShapeInferenceRegistry&) {}
Status infer_compressed_sparse_attention(HandlerContext&) { return {}; }

}  // namespace orvik::shape::handlers
