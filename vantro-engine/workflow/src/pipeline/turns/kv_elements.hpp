// Per-element rules of the KV bridge loops: how declared KV ports pair into layers, and how each
// layer's present or exported key and value tensors are found and widened to 32-bit floats.
// Layers are handled in order, key before value; the first failure ends the walk.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

struct KvLayerPorts {
  std::string past_key;
  std::string present_key;
  std::string past_value;
  std::string present_value;
  bool operator==(const KvLayerPorts&) const = default;
};

// Layer i: key pair (input 2i, output 2i), value pair (input 2i + 1, output 2i + 1). The lists
// are checked by the caller to be of one even length; a trailing unpaired entry is ignored.
std::vector<KvLayerPorts> pair_kv_ports(std::span<const std::string> inputs, std::span<const std::string> outputs);

struct WidenedTensor {
  std::vector<float> data;
  std::vector<std::int64_t> dims;
};
struct LayerKv {
  WidenedTensor key;
  WidenedTensor value;
};

using TensorLookup = std::function<const ort::OrtTensor*(const std::string&)>;

// Present key and value of every layer among a step's outputs ("missing output '{}'").
std::expected<std::vector<LayerKv>, EngineError> collect_present_kv(std::span<const KvLayerPorts> layers,
                                                                    const TensorLookup& outputs);
// The exported key and value of every layer among the decoder's outputs ("exported KV missing '{}'").
std::expected<std::vector<LayerKv>, EngineError> collect_exported_kv(std::span<const KvLayerPorts> layers,
                                                                     const TensorLookup& outputs);

}  // namespace vantro::engine::turns
