// The decode core's mapping for `vantro::base::guard`: an exception escaping an operation becomes
// "out of memory while {operation}", or an internal error naming the operation and the exception.
#pragma once

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

inline auto decode_failure(std::string_view operation) {
  return [operation](const base::Failure& failure) {
    if (failure.kind == base::Failure::Kind::OutOfMemory) {
      return std::unexpected(
          DecodeError{DecodeError::Kind::OutOfMemory, fmt::format("out of memory while {}", operation)});
    }
    return std::unexpected(DecodeError{
        DecodeError::Kind::Internal,
        fmt::format("internal error while {}: {}", operation,
                    failure.what.empty() ? std::string_view("unknown exception") : failure.what)});
  };
}

}  // namespace vantro::engine::decode
