// ONNX text format: conversion to binary must fail cleanly on any text, and its output must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvik/loader/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = orvik::loader::decode_model_proto(text);
  if (!bytes) return 0;
  if (!orvik::loader::read_model_file(*bytes)) std::abort();
  return 0;
}
