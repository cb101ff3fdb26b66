// Documents that start with a UTF-8 byte-order mark. The JSON reader takes the mark for a character
// that cannot begin a value; file readers refuse such files by this text instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantro::document {

// The refusal of the file `file` whose text is `text` when that starts with a UTF-8 byte-order
// mark, naming the file and the remedy; none otherwise.
std::optional<std::string> byte_order_mark_refusal(std::string_view text, std::string_view file);

}  // namespace vantro::document
