// Families not registered yet.
#include "handlers/handlers.hpp"

namespace orvik::shape::handlers {

void register_recurrent(ShapeInferenceRegistry&) {}
void register_misc(ShapeInferenceRegistry&) {}
void register_signal(ShapeInferenceRegistry&) {}
void register_ml(ShapeInferenceRegistry&) {}

}  // namespace orvik::shape::handlers
