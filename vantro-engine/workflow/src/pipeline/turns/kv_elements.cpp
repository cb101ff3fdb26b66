/*
 * Pairs declared KV input and output port names into per-layer records, and gathers each layer's
 * key and value output tensors widened to 32-bit floats. Both public collectors share one walk
 * that differs only in the message used when a lookup returns null. Layers are visited in order,
 * key before value, and the first missing tensor or failed widening returns an error instead of a
 * partial list.
 */
#include "pipeline/turns/kv_elements.hpp"

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

// Copies the tensor's elements as floats through the lossy conversion and keeps its shape; a
// conversion failure becomes an EngineError.
std::expected<WidenedTensor, EngineError> widen(const ort::OrtTensor& tensor) {
  VANTRO_TRY_ASSIGN_CONTEXT(auto data, tensor.to_vec_f32_lossy(), EngineError);
  return WidenedTensor{std::move(data), tensor.shape()};
}

std::expected<std::vector<LayerKv>, EngineError> collect(std::span<const KvLayerPorts> layers,
                                                         const TensorLookup& outputs, const char* missing) {
  std::vector<LayerKv> out;
  out.reserve(layers.size());
  for (const auto& layer : layers) {
    LayerKv kv;
    // The two-entry list binds each output name to the field it fills, so key and value share one
    // lookup-and-widen path, with the key always looked up first.
    for (const auto& [name, into] : {std::pair<const std::string&, WidenedTensor&>{layer.present_key, kv.key},
                                     {layer.present_value, kv.value}}) {
      const ort::OrtTensor* tensor = outputs(name);
      // `missing` is a runtime format string with one placeholder, filled with the port name that
      // the lookup did not find.
      if (!tensor) return std::unexpected(EngineError::message(fmt::format(fmt::runtime(missing), name)));
      VANTRO_TRY_ASSIGN(into, widen(*tensor));
    }
    out.push_back(std::move(kv));
  }
  return out;
}

}  // namespace

std::vector<KvLayerPorts> pair_kv_ports(std::span<const std::string> inputs, std::span<const std::string> outputs) {
  std::vector<KvLayerPorts> layers;
  // Stops when either list runs out of pairs. For example, 5 inputs and 4 outputs give i = 0 and
  // 1, so two layers; the fifth input has no partner and is dropped.
  for (std::size_t i = 0; 2 * i + 1 < inputs.size() && 2 * i + 1 < outputs.size(); ++i)
    layers.push_back({inputs[2 * i], outputs[2 * i], inputs[2 * i + 1], outputs[2 * i + 1]});
  return layers;
}

std::expected<std::vector<LayerKv>, EngineError> collect_present_kv(std::span<const KvLayerPorts> layers,
                                                                    const TensorLookup& outputs) {
  return collect(layers, outputs, "missing output '{}'");
}

std::expected<std::vector<LayerKv>, EngineError> collect_exported_kv(std::span<const KvLayerPorts> layers,
                                                                     const TensorLookup& outputs) {
  return collect(layers, outputs, "exported KV missing '{}'");
}

}  // namespace vantro::engine::turns
