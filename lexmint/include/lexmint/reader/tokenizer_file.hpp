// Reading a tokenizer file (`tokenizer.json`) into a `Tokenizer`.
//
// The whole text is read at once; the first failure ends the reading and nothing partial is
// returned. A failure's text (`ReadError::reader_text()`) is its message followed by
// " at line L column C" when the reader knows the place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lexmint/tokenizer.hpp"
#include "vantro/document/error.hpp"

namespace lexmint::reader {

using ReadError = vantro::document::ReadError;

std::expected<Tokenizer, ReadError> read_tokenizer_json(std::string_view text);

// Reads the file into one text and reads that; a file that cannot be read, or is not UTF-8, fails
// with a message that names the path.
std::expected<Tokenizer, ReadError> read_tokenizer_file(const std::filesystem::path& path);

// The text of a tokenizer loading failure as the engine reports it: "Tokenizer error: {}".
std::string tokenizer_error_text(const ReadError& error);

}  // namespace lexmint::reader
