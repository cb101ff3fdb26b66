// The metadata document's decoder record converted into the runtime binding's decoder ABI.
#include <gtest/gtest.h>

#include "engine/decoder_abi/decoder_abi.hpp"

namespace vantro::engine {
namespace {

// Fills every field of a metadata::DecoderAbi, converts it with to_ort_decoder_abi, and checks
// what reaches the binding's ABI. The token, logits and KV name lists pass through unchanged. Each
// loop-state pair keeps only its input and output names, and its two optional members are dropped.
// Optional inputs shrink to the list of their keys. The static-cache spec keeps its write-index
// input and cache outputs, and a default record converts to no static cache.
TEST(DecoderAbiConversion, MetadataRecordBecomesTheBindingsInput) {
  metadata::DecoderAbi abi;
  abi.token_input = "input_ids";
  abi.logits_output = "logits";
  abi.kv_inputs = std::vector<std::string>{"past.0.key", "past.0.value"};
  abi.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  abi.cross_kv_inputs = std::vector<std::string>{"cross.0"};
  abi.state_pairs = std::vector<metadata::LoopStatePair>{{"state_in", "state_out", std::nullopt, std::nullopt}};
  abi.optional_inputs["extra"] = metadata::OptionalInputSpec{"optional", {}};
  abi.static_cache = metadata::StaticCacheIoSpec{"write_at", "kv_len", {"k"}, {"v"}, {"k_out"}, {"v_out"}};
  const auto out = to_ort_decoder_abi(abi);
  EXPECT_EQ(out.token_input, "input_ids");
  EXPECT_EQ(out.logits_output, "logits");
  EXPECT_EQ(out.kv_inputs, abi.kv_inputs);
  EXPECT_EQ(out.kv_outputs, abi.kv_outputs);
  EXPECT_EQ(out.cross_kv_inputs, std::vector<std::string>{"cross.0"});
  EXPECT_EQ(out.state_pairs, (std::vector<std::pair<std::string, std::string>>{{"state_in", "state_out"}}));
  EXPECT_EQ(out.optional_inputs, std::vector<std::string>{"extra"});
  ASSERT_TRUE(out.static_cache);
  EXPECT_EQ(out.static_cache->write_indices_input, "write_at");
  EXPECT_EQ(out.static_cache->value_cache_outputs, std::vector<std::string>{"v_out"});
  EXPECT_FALSE(to_ort_decoder_abi(metadata::DecoderAbi{}).static_cache);
}

}  // namespace
}  // namespace vantro::engine
