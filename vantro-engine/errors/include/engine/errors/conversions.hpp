// The typed errors of the loader, metadata loading and media preprocessing as they convert into
// an EngineError: their display texts and their underlying errors.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "orvik/loader/error.hpp"
#include "vantro/base/display.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/load_error.hpp"
#include "vantro/preprocess/audio.hpp"
#include "vantro/preprocess/grouped.hpp"

namespace vantro::engine {

// An I/O error: its own text.
template <>
struct TypedErrorTraits<std::error_code> {
  // Unlike the specializations in component_errors.hpp, these set no kind member.
  static constexpr bool enabled = true;
  static std::string display(const std::error_code& e) { return e.message(); }
  static std::string debug(const std::error_code& e) {
    // For example, code 2 gives "Os { code: 2, message: <message> }", with the message quoted by
    // display::quoted.
    return "Os { code: " + std::to_string(e.value()) + ", message: " + display::quoted(e.message()) + " }";
  }
  static std::vector<std::string> causes(const std::error_code&) { return {}; }
};

template <>
struct TypedErrorTraits<orvik::loader::LoaderError> {
  static constexpr bool enabled = true;
  static std::string display(const orvik::loader::LoaderError& e) { return e.message(); }
  static std::string debug(const orvik::loader::LoaderError& e) { return e.debug(); }
  static std::vector<std::string> causes(const orvik::loader::LoaderError& e) {
    using K = orvik::loader::LoaderError::Kind;
    // An Io kind yields the wrapped I/O message, and ShapeInference yields one only when an
    // inference error is present; all other kinds yield no causes.
    if (e.kind == K::Io) return {e.io.message()};
    if (e.kind == K::ShapeInference && e.inference) return {e.inference->message()};
    return {};
  }
};

template <>
struct TypedErrorTraits<metadata::MetadataLoadError> {
  static constexpr bool enabled = true;
  static std::string display(const metadata::MetadataLoadError& e) { return e.display(); }
  static std::string debug(const metadata::MetadataLoadError& e) { return e.display(); }
  static std::vector<std::string> causes(const metadata::MetadataLoadError& e) {
    // When cause() yields an I/O error, its message is the only cause.
    if (auto io = e.cause()) return {io->message()};
    return {};
  }
};

template <>
struct TypedErrorTraits<preprocess::AudioPreprocessError> {
  static constexpr bool enabled = true;
  static std::string display(const preprocess::AudioPreprocessError& e) { return e.display(); }
  // Audio and grouped media errors both give the display text for debug and report no underlying
  // causes.
  static std::string debug(const preprocess::AudioPreprocessError& e) { return e.display(); }
  static std::vector<std::string> causes(const preprocess::AudioPreprocessError&) { return {}; }
};

template <>
struct TypedErrorTraits<preprocess::GroupedMediaError> {
  static constexpr bool enabled = true;
  static std::string display(const preprocess::GroupedMediaError& e) { return e.display(); }
  static std::string debug(const preprocess::GroupedMediaError& e) { return e.display(); }
  static std::vector<std::string> causes(const preprocess::GroupedMediaError&) { return {}; }
};

}  // namespace vantro::engine
