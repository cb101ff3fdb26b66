// Errors of the C interface before they become texts for the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vantro/base/kind_error.hpp"

namespace quadrel::capi {

enum class CapiErrorKind : std::uint8_t {
  Argument,   // a caller's argument is missing or malformed ("{} is null", "Invalid UTF-8 in {}", ...)
  Tokenizer,  // the tokenizer description was refused
  Grammar,    // the grammar or stop expression did not compile
  Parser,     // the token parser reported an error
  Panic,      // an internal failure caught by the guard ("panic: {}")
  OutOfMemory,
};

using CapiError = vantro::base::KindError<CapiErrorKind>;

template <class T>
using Result = std::expected<T, CapiError>;

}  // namespace quadrel::capi
