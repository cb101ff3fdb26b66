/*
 * Gives a refusal text naming the file when the text starts with the three UTF-8 byte-order mark
 * bytes, and nothing otherwise.
 */
#include "vantro/document/byte_order_mark.hpp"

namespace vantro::document {

std::optional<std::string> byte_order_mark_refusal(std::string_view text, std::string_view file) {
  if (!text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return std::string(file) + " starts with a UTF-8 byte-order mark; save the file as UTF-8 without a byte-order mark";
}

}  // namespace vantro::document
