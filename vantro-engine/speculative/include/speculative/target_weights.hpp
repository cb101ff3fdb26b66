// Weights a draft head shares with its target: a named initializer of the loaded target model,
// checked as a [rows, columns] matrix and read one element at a time in place (the model's inline
// bytes or its mapped data file), and file-loaded embedder weights.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvik/loader/model.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

// One initializer record of the target model; the bytes stay with the model.
struct TargetInitializer {
  std::string name;
  orvik::ir::ValueId value{};
  std::vector<std::int64_t> dims;
  std::uint8_t element_type = 0;  // ONNX data type number
  bool external = false;
};

struct TargetSharedWeight {
  TargetInitializer initializer;
  std::shared_ptr<const orvik::loader::LoadedModel> model;  // keeps `bytes` alive
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::span<const std::uint8_t> bytes;  // the model's own, checked against rows x columns
};

struct EmbedderWeights {
  std::vector<float> weights;  // vocab x hidden, row-major
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
};

std::expected<TargetInitializer, EngineError> find_target_initializer(const orvik::loader::LoadedModel& model,
                                                                      const std::string& name);
// The initializer's bytes in the model (inline, or its window of a mapped data file), borrowed.
std::expected<std::span<const std::uint8_t>, EngineError> target_initializer_bytes(
    const orvik::loader::LoadedModel& model, const TargetInitializer& initializer);
std::expected<TargetSharedWeight, EngineError> target_shared_weight(
    std::shared_ptr<const orvik::loader::LoadedModel> model, TargetInitializer initializer, std::uint64_t rows,
    std::uint64_t columns);
// An element outside rows x columns is refused.
std::expected<float, EngineError> read_target_weight_element(const TargetSharedWeight& weight, std::uint64_t row,
                                                             std::uint64_t column);
std::expected<EmbedderWeights, EngineError> checked_embedder_weights(std::vector<float> weights, std::uint64_t vocab,
                                                                     std::uint64_t hidden);

}  // namespace vantro::engine::speculative
