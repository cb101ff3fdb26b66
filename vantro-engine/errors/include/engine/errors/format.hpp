// `format_engine_error`: a template without arguments becomes a static message (the literal,
// neither formatted nor copied); with arguments, the formatted text as an owned message. The
// other names are the same operation for the workflow, sampling, value, decode-turn, speculative
// and stage code.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vantro/engine/error.hpp"

namespace vantro::engine {

struct FormatEngineError {
  EngineError operator()(StaticText literal) const { return EngineError::static_message(literal); }
  template <class First, class... Rest>
  EngineError operator()(fmt::format_string<First, Rest...> format, First&& first, Rest&&... rest) const {
    return EngineError::message(fmt::format(format, std::forward<First>(first), std::forward<Rest>(rest)...));
  }
};

inline constexpr FormatEngineError format_engine_error{};
inline constexpr FormatEngineError format_workflow_error{};
inline constexpr FormatEngineError format_sampling_error{};
inline constexpr FormatEngineError format_value_error{};
inline constexpr FormatEngineError format_decode_turn_error{};
inline constexpr FormatEngineError format_speculative_error{};
inline constexpr FormatEngineError format_stage_error{};

// An absent optional value as an error whose text is the context alone.
template <class T>
std::expected<T, EngineError> value_or_error(std::optional<T> value, StaticText context) {
  if (value) return std::move(*value);
  return std::unexpected(EngineError::static_message(context));
}
template <class T>
std::expected<T, EngineError> value_or_owned_error(std::optional<T> value, std::string context) {
  if (value) return std::move(*value);
  return std::unexpected(EngineError::message(std::move(context)));
}

}  // namespace vantro::engine
