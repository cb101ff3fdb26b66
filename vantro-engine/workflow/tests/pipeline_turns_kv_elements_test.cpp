/*
 * Tests that KV cache ports are paired by layer and that present or exported tensors are collected
 * through a name lookup and widened to f32. pair_kv_ports consumes the input and output name lists
 * two entries at a time, key before value. collect_present_kv and collect_exported_kv then fetch
 * each layer's present key and value through the lookup, failing on a missing name or an element
 * type that cannot widen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "pipeline/turns/kv_elements.hpp"
#include "must.hpp"

using vantro::test::must;

namespace {

using namespace vantro::engine::turns;
using vantro::ort::OrtTensor;

const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

TEST(KvElements, PairsLayersKeyThenValue) {
  const std::vector<std::string> in{"past.0.k", "past.0.v", "past.1.k", "past.1.v"};
  const std::vector<std::string> out{"present.0.k", "present.0.v", "present.1.k", "present.1.v"};
  const auto layers = pair_kv_ports(in, out);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1], (KvLayerPorts{"past.1.k", "present.1.k", "past.1.v", "present.1.v"}));
  // Two entries from each list make exactly one layer.
  EXPECT_EQ(pair_kv_ports(std::span(in).first(2), std::span(out).first(2)).size(), 1u);
}

TEST(KvElements, PresentAndExportedTensors) {
  std::map<std::string, OrtTensor> values;
  values.emplace("k", must(OrtTensor::from_vec_bf16_bits({0x3FC0}, {1, 1})));  // 1.5
  values.emplace("v", must(OrtTensor::from_vec_f32({2.0f, 3.0f}, {1, 2})));
  values.emplace("i8", must(OrtTensor::from_raw_bytes({1}, {1}, vantro::ort::TensorElementType::Int8)));
  // The lookup returns null for an unknown name, which the collectors turn into a missing-name
  // error.
  const TensorLookup lookup = [&](const std::string& n) -> const OrtTensor* {
    auto it = values.find(n);
    return it == values.end() ? nullptr : &it->second;
  };
  const KvLayerPorts ok[] = {{"pk", "k", "pv", "v"}};
  auto present = collect_present_kv(ok, lookup);
  ASSERT_TRUE(present) << present.error().to_string();
  EXPECT_EQ((*present)[0].key.data, std::vector<float>{1.5f});
  EXPECT_EQ((*present)[0].value.dims, (std::vector<std::int64_t>{1, 2}));

  // When both the key and the value are missing, the key name is reported, so the key is checked
  // first.
  const struct {
    KvLayerPorts layer;
    bool exported;
    std::string error;
  } cases[] = {
      {{"pk", "gone.k", "pv", "gone.v"}, false, "missing output 'gone.k'"},
      {{"pk", "k", "pv", "gone.v"}, true, "exported KV missing 'gone.v'"},
      {{"pk", "i8", "pv", "v"}, false, "Invalid argument: cannot widen Int8 tensor to f32"},
  };
  for (const auto& c : cases) {
    const KvLayerPorts layers[] = {c.layer};
    // The exported path uses a key that exists and a missing value, and its error wording differs
    // from the present path; the Int8 key is refused instead of being widened.
    auto r = c.exported ? collect_exported_kv(layers, lookup) : collect_present_kv(layers, lookup);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
