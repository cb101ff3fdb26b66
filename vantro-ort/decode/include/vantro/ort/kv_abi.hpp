// Checks of a decoder's declared KV ports against its graph, and the KV tensor helpers shared by
// decode sessions: empty pasts, host clones, zero-filled tensors and static-cache buffers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantro/ort/decoder_abi.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

// A graph input or output as the session reports it.
using PortInfo = IoInfo;

// One declared past-input / present-output pair.
struct DecodeKvPair {
  std::string input_name;
  std::string output_name;
  PortInfo input_port;
  std::size_t seq_axis = 0;  // rank - 2 of the past input
};

struct StaticCacheLayer {
  PortInfo key_input;
  PortInfo value_input;
  std::string key_output;
  std::string value_output;
};

struct StaticCacheAbi {
  std::vector<StaticCacheLayer> layers;
  std::string token_input;
  std::optional<std::string> position_ids_input;
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::uint64_t max_length = 0;
  std::uint64_t kv_width = 0;
  TensorElementType element_type = TensorElementType::Float32;
  bool has_position_ids = false;
};

struct StaticCacheEntry {
  std::string input_name;
  std::string output_name;
  std::shared_ptr<OrtTensor> buffer;
  std::shared_ptr<OrtTensor> alternate;  // null until handle swapping is engaged
};

// The graph's ports as the checks see them.
struct GraphPorts {
  std::span<const PortInfo> inputs;
  std::span<const PortInfo> outputs;
};

Result<std::vector<DecodeKvPair>> resolve_kv_pairs(GraphPorts ports, const DecoderAbi* abi);
// Nothing when the model has no static cache.
Result<std::optional<StaticCacheAbi>> resolve_static_cache_abi(GraphPorts ports, const DecoderAbi* abi);

// Float32, Float16 or BFloat16: the element types KV buffers are grown, rewound and zeroed in.
bool is_float_kv(TensorElementType type);

// A past tensor holding no positions, shaped after the declared input.
Result<OrtTensor> empty_past_tensor(const PortInfo& input);
Result<OrtTensor> clone_kv_to_host(const OrtTensor& tensor);
Result<OrtTensor> allocate_zeroed_host_tensor(std::span<const std::int64_t> shape, TensorElementType type);
Result<std::vector<StaticCacheEntry>> allocate_static_cache_buffers(std::int64_t batch,
                                                                    std::span<const StaticCacheLayer> layers);
// Present output name to past input name, over any list of records with `input_name` and
// `output_name`; a later pair naming the same present wins.
template <class Pairs>
std::map<std::string, std::string> kv_present_to_past_names(const Pairs& pairs) {
  std::map<std::string, std::string> names;
  for (const auto& pair : pairs) names.insert_or_assign(pair.output_name, pair.input_name);
  return names;
}

}  // namespace vantro::ort
