// Shorthands for the description files.
#pragma once

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

using document::EnumSchema;
using document::FieldOptions;
using document::NumberType;
using document::Presence;
using document::RecordSchema;
using document::TaggedSchema;

// Messages of the unsigned keys whose Part names "u64" rather than "usize".
inline const FieldOptions kU64{NumberType::U64};

}  // namespace vantro::metadata

// `RECORD(T, "Name") .required(...)...; END` defines the description of T.
#define VANTRO_RECORD(T, NAME)                                                   \
  const RecordSchema<T>& document_description(std::type_identity<T>) {           \
    using R = T;                                                                 \
    static const auto d = RecordSchema<R>(NAME)
#define VANTRO_ENUM(T, ...)                                                      \
  const EnumSchema<T>& document_description(std::type_identity<T>) {             \
    using E = T;                                                                 \
    static const auto d = EnumSchema<E>(#T, {__VA_ARGS__})
#define VANTRO_TAGGED(T, NAME)                                                   \
  const TaggedSchema<T>& document_description(std::type_identity<T>) {           \
    using V = T;                                                                 \
    static const auto d = TaggedSchema<V>(NAME)
#define VANTRO_END \
  ;                \
  return d;        \
  }
