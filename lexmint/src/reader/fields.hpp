// Value readers shared by the component descriptions of a tokenizer file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "vantro/base/try.hpp"
#include "vantro/document/content.hpp"
#include "vantro/document/record.hpp"

namespace lexmint::reader {

namespace doc = vantro::document;
using doc::ContentSource;
using doc::Ctx;
using doc::ReadError;
using doc::Value;
using Status = std::expected<void, ReadError>;

// The content source of a component reading.
std::expected<ContentSource*, ReadError> content_of(Ctx& c);

// One character written as a string ("a character").
std::expected<char32_t, ReadError> read_character(Ctx& c);

// A pair written as an array of two ("a tuple of size 2"); each element is read in turn by its
// reader, surplus elements fail after both.
Status read_pair(Ctx& c, const std::function<Status(Ctx&)>& first, const std::function<Status(Ctx&)>& second);

// A value of type T read by the document layer's reader for T.
template <class T>
std::function<Status(Ctx&)> into(T& out) {
  return [&out](Ctx& c) -> Status {
    VANTRO_TRY_ASSIGN(out, doc::Reader<T>::read(c, doc::FieldOptions{}));
    return {};
  };
}

// A failure of a built component, with its display text.
inline std::unexpected<ReadError> build_failure(std::string display) {
  return std::unexpected(ReadError::plain(std::move(display)));
}

}  // namespace lexmint::reader
