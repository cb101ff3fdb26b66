/*
 * Maps tensor element types and hidden-state layouts to fixed names for load messages.
 */
#include "load_displays.hpp"

namespace vantro::engine::load_displays {

std::string_view element_type_debug(ort::TensorElementType type) {
  using T = ort::TensorElementType;
  switch (type) {
    case T::Float32: return "Float32";
    case T::Float16: return "Float16";
    case T::BFloat16: return "BFloat16";
    case T::Float8E4M3: return "Float8E4M3";
    case T::Float8E5M2: return "Float8E5M2";
    case T::Int8: return "Int8";
    case T::Int16: return "Int16";
    case T::Int32: return "Int32";
    case T::Int64: return "Int64";
    case T::Uint8: return "Uint8";
    case T::Uint16: return "Uint16";
    case T::Uint32: return "Uint32";
    case T::Uint64: return "Uint64";
    case T::Bool: return "Bool";
  }
  // Reached only for a value outside the listed enumerators.
  return "Unknown";
}

std::string_view hidden_layout_debug(speculative_setup::TargetHiddenLayout layout) {
  // Any layout other than Bshc is shown as Bsh.
  return layout == speculative_setup::TargetHiddenLayout::Bshc ? "Bshc" : "Bsh";
}

}  // namespace vantro::engine::load_displays
