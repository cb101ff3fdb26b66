// Declared KV ports against graph ports, the KV tensor helpers, and the port-name and provider
// predicates.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vantro/ort/kv_abi.hpp"
#include "vantro/ort/port_names.hpp"
#include "vantro/ort/providers.hpp"

using namespace vantro::ort;
using namespace vantro::ort::test;
using T = TensorElementType;

namespace {

// Builds a PortInfo in the order name, element type, dims. The type defaults to Float32, so only
// the non-float ports pass it. A -1 in the dims marks a dynamic dimension.
PortInfo port(std::string name, std::vector<std::int64_t> dims, T type = T::Float32) {
  return PortInfo{std::move(name), type, std::move(dims)};
}

// Gives "<ok>" when the result holds a value and the error message otherwise. A case that succeeds
// when it should not then fails with a readable string mismatch, instead of calling error() on a
// success.
template <typename R>
std::string error_of(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Covers these declared past/present pair faults: one list declared without the other, unequal
// lengths, a name the graph lacks, a non-float element type, and a shape that is not rank 4. After
// the faults come the empty and two-pair successes.
TEST(KvAbi, PairChecks) {
  // Valid rank-4 float KV ports sit beside past.int (Int64) and past.flat (rank 2). Each failure
  // case can then spoil one field of an otherwise valid pair.
  const std::vector<PortInfo> inputs = {port("input_ids", {-1, -1}, T::Int64), port("past.0.key", {-1, 8, -1, 64}),
                                        port("past.0.value", {-1, 8, -1, 64}),
                                        port("past.int", {-1, 8, -1, 64}, T::Int64), port("past.flat", {-1, 64})};
  const std::vector<PortInfo> outputs = {port("logits", {-1, -1, 32}), port("present.0.key", {-1, 8, -1, 64}),
                                         port("present.0.value", {-1, 8, -1, 64})};
  // Sets only the two KV lists. std::nullopt leaves a list undeclared, which differs from
  // declaring an empty list, as the first two cases show.
  auto abi = [](std::optional<std::vector<std::string>> in, std::optional<std::vector<std::string>> out) {
    DecoderAbi a;
    a.kv_inputs = std::move(in);
    a.kv_outputs = std::move(out);
    return a;
  };
  using L = std::vector<std::string>;
  struct Case {
    DecoderAbi abi;
    std::string error;
  };
  // Each case changes one thing from a valid one-pair declaration. For example, {"past.0.key"}
  // against an empty output list reports the counts 1 and 0.
  const Case cases[] = {
      {abi(L{"past.0.key"}, std::nullopt), "io.kv_inputs and io.kv_outputs must be declared together"},
      {abi(L{"past.0.key"}, L{}), "io.kv_inputs (1) and io.kv_outputs (0) must have equal length"},
      {abi(L{"past.9.key"}, L{"present.0.key"}), "declared KV input 'past.9.key' is not exposed"},
      {abi(L{"past.0.key"}, L{"present.9.key"}), "declared KV output 'present.9.key' is not exposed"},
      {abi(L{"past.int"}, L{"present.0.key"}), "KV input 'past.int' must be Float32, Float16, or BFloat16, got Int64"},
      {abi(L{"past.flat"}, L{"present.0.key"}), "KV input 'past.flat' has unsupported shape [-1, 64]"},
  };
  // The whole message is compared, so rewording an error in resolve_kv_pairs means updating this
  // table.
  for (const auto& c : cases) EXPECT_EQ(error_of(resolve_kv_pairs({inputs, outputs}, &c.abi)), c.error);

  // A null ABI, or one with both lists undeclared, is not an error: both give zero pairs.
  EXPECT_TRUE(ok(resolve_kv_pairs({inputs, outputs}, nullptr)).empty());
  const auto none = abi(std::nullopt, std::nullopt);
  EXPECT_TRUE(ok(resolve_kv_pairs({inputs, outputs}, &none)).empty());
  // Pairs come back in declaration order, so index 1 is the second declared pair. seq_axis 2 is
  // the second dynamic dimension of the [-1, 8, -1, 64] layout.
  const auto two = abi(L{"past.0.key", "past.0.value"}, L{"present.0.key", "present.0.value"});
  const auto pairs = ok(resolve_kv_pairs({inputs, outputs}, &two));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].output_name, "present.0.value");
  EXPECT_EQ(pairs[0].seq_axis, 2u);
  // The map is keyed by present output name and gives the matching past input name.
  EXPECT_EQ(kv_present_to_past_names(pairs).at("present.0.value"), "past.0.value");
}

// k0/v0 are [-1, 4096, 64], and k1/v1 have a different max length of 2048. v_half differs from v0
// only in dtype, v_wide only in its last dimension, and k_bad has a zero middle dimension. The
// cache outputs carry no dims at all.
TEST(KvAbi, StaticCacheChecks) {
  std::vector<PortInfo> inputs = {port("input_ids", {-1, -1}, T::Int64), port("write_indices", {-1}, T::Int64),
                                  port("kv_len", {-1}, T::Int64),        port("k0", {-1, 4096, 64}),
                                  port("v0", {-1, 4096, 64}),            port("k1", {-1, 2048, 64}),
                                  port("v1", {-1, 2048, 64}),            port("v_half", {-1, 4096, 64}, T::Float16),
                                  port("v_wide", {-1, 4096, 32}),        port("k_bad", {-1, 0, 64})};
  const std::vector<PortInfo> outputs = {port("logits", {-1, 1, 16}), port("ko0", {}), port("vo0", {}),
                                         port("ko1", {}), port("vo1", {})};
  // Builds a static-cache ABI over write_indices and kv_len. It generates one ko<i>/vo<i> output
  // pair per key, so two keys give ko0, ko1, vo0 and vo1.
  auto spec = [](std::vector<std::string> keys, std::vector<std::string> values) {
    DecoderAbi abi;
    StaticCacheIoSpec s;
    s.write_indices_input = "write_indices";
    s.kv_sequence_length_input = "kv_len";
    s.key_cache_inputs = keys;
    s.value_cache_inputs = values;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      s.key_cache_outputs.push_back("ko" + std::to_string(i));
      s.value_cache_outputs.push_back("vo" + std::to_string(i));
    }
    abi.static_cache = s;
    return abi;
  };
  // Starts from the valid one-layer spec({"k0"}, {"v0"}) and applies one mutation to its
  // static_cache, so each case isolates one fault.
  auto edited = [&](auto edit) {
    auto a = spec({"k0"}, {"v0"});
    edit(*a.static_cache);
    return a;
  };
  struct Case {
    DecoderAbi abi;
    std::string error;
  };
  // Examples of the expected counts: clearing value_cache_outputs leaves 0 outputs against 1 key
  // input. Pairing k0 (4096) with k1 (2048) gives two different max lengths.
  const Case cases[] = {
      {spec({}, {}),
       "the declared static-cache ABI has no key_cache_inputs; the cache group must bind at least one per-layer port "
       "pair"},
      {edited([](auto& s) { s.value_cache_outputs.clear(); }),
       "the declared static-cache ABI has 0 value_cache_outputs but 1 key cache inputs; every layer needs one port of "
       "each kind"},
      {edited([](auto& s) { s.kv_sequence_length_input = "seqlen"; }),
       "the package's declared decode ABI names static_cache.kv_sequence_length_input 'seqlen', which the graph does "
       "not expose"},
      {edited([](auto& s) { s.key_cache_outputs[0] = "nope"; }), "declared static-cache output 'nope' is not exposed"},
      {spec({"k_bad"}, {"v0"}), "static-cache tensor 'k_bad' must have shape [B, MAX_LEN, KV_DIM], got [-1, 0, 64]"},
      {spec({"k0"}, {"v_wide"}), "key/value cache shape mismatch for layer 0: [-1, 4096, 64] vs [-1, 4096, 32]"},
      {spec({"k0"}, {"v_half"}), "key/value cache dtype mismatch for layer 0: Float32 vs Float16"},
      {spec({"k0", "k1"}, {"v0", "v1"}), "static-cache layers have inconsistent max lengths"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(resolve_static_cache_abi({inputs, outputs}, &c.abi)), c.error);

  // With no declared ABI, a graph that exposes the scatter inputs is refused. Only the first 60
  // characters of the message are checked.
  EXPECT_EQ(error_of(resolve_static_cache_abi({inputs, outputs}, nullptr)).substr(0, 60),
            "graph exposes a TensorScatter static-cache scatter ABI but t");
  // max_length 4096 and kv_width 64 are dims 1 and 2 of k0's [-1, 4096, 64]. has_position_ids
  // stays false until a position_ids port is added to the inputs.
  const auto declared = spec({"k0"}, {"v0"});
  const auto resolved = ok(resolve_static_cache_abi({inputs, outputs}, &declared));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->max_length, 4096u);
  EXPECT_EQ(resolved->kv_width, 64u);
  EXPECT_EQ(resolved->token_input, "input_ids");
  EXPECT_FALSE(resolved->has_position_ids);
  inputs.push_back(port("position_ids", {-1, -1}, T::Int64));
  EXPECT_EQ(ok(resolve_static_cache_abi({inputs, outputs}, &declared))->position_ids_input, "position_ids");
  const std::vector<PortInfo> plain = {port("input_ids", {-1, -1}, T::Int64)};
  // A graph without the scatter inputs and without a declared ABI resolves without error to a
  // value that tests false.
  EXPECT_FALSE(ok(resolve_static_cache_abi({plain, outputs}, nullptr)));
}

// The dynamic dims of {-1, 8, -1, 64} become batch 1 and length 0, giving {1, 8, 0, 64}. In {-1,
// -1, -1, 64}, dimension 1 is also dynamic and cannot be filled, so the call fails naming it.
TEST(KvTensors, EmptyPastsZeroedTensorsAndClones) {
  EXPECT_EQ(ok(empty_past_tensor(port("p", {-1, 8, -1, 64}))).shape(), (std::vector<std::int64_t>{1, 8, 0, 64}));
  EXPECT_EQ(error_of(empty_past_tensor(port("p", {-1, -1, -1, 64}))),
            "cannot infer static dimension 1 for empty KV input 'p'");

  // Shape {2, 3} holds 2 * 3 = 6 elements, so the Float16 buffer reads back as six zero bit
  // patterns.
  const auto zeros = ok(allocate_zeroed_host_tensor(std::vector<std::int64_t>{2, 3}, T::Float16));
  EXPECT_EQ(ok(zeros.to_vec_f16_bits()), std::vector<std::uint16_t>(6, 0));
  EXPECT_EQ(ok(allocate_zeroed_host_tensor(std::vector<std::int64_t>{4}, T::Int32)).shape(),
            (std::vector<std::int64_t>{4}));
  // A -1 dimension is refused before allocation. 2^40 * 2^40 elements is 2^80, which is too large
  // to allocate, so it is rejected with the shape printed.
  EXPECT_EQ(error_of(allocate_zeroed_host_tensor(std::vector<std::int64_t>{2, -1}, T::Float32)),
            "cannot allocate tensor with dynamic shape [2, -1]");
  EXPECT_EQ(error_of(allocate_zeroed_host_tensor(std::vector<std::int64_t>{1LL << 40, 1LL << 40}, T::Float32)),
            "tensor shape too large: [1099511627776, 1099511627776]");

  // The clone reads back the same values from a different data pointer, so it does not share
  // storage with the source. An Int64 tensor is refused as KV.
  const auto source = ok(OrtTensor::from_vec_f32({1, 2, 3, 4}, {1, 1, 2, 2}));
  const auto copy = ok(clone_kv_to_host(source));
  EXPECT_EQ(ok(copy.to_vec_f32()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_NE(ok(copy.data_ptr()), ok(source.data_ptr()));
  EXPECT_EQ(error_of(clone_kv_to_host(ok(OrtTensor::from_vec_i64({1}, {1})))),
            "cannot export/clone KV tensor with dtype Int64");

  // One layer with [-1, 8, 2] key and value ports. Batch 0 is refused. Batch 3 yields two entries,
  // key first then value, each [3, 8, 2], which is 3 * 8 * 2 = 48 zero floats.
  const StaticCacheLayer layer{port("k0", {-1, 8, 2}), port("v0", {-1, 8, 2}), "ko0", "vo0"};
  EXPECT_EQ(error_of(allocate_static_cache_buffers(0, {&layer, 1})), "batch_size must be positive, got 0");
  const auto entries = ok(allocate_static_cache_buffers(3, {&layer, 1}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].input_name, "v0");
  EXPECT_EQ(entries[1].output_name, "vo0");
  EXPECT_EQ(entries[0].buffer->shape(), (std::vector<std::int64_t>{3, 8, 2}));
  EXPECT_EQ(ok(entries[0].buffer->to_vec_f32()), std::vector<float>(48, 0.0f));
}

// These cases show the prefix is matched without regard to case and the suffix comes back
// lower-cased ("Present.3.Value" gives "3.value"). A bare "past." gives an empty suffix rather
// than none, and "pastkey" and "pres" give none.
TEST(PortNames, Predicates) {
  struct SuffixCase {
    const char* name;
    std::optional<std::string> suffix;
  };
  const SuffixCase suffixes[] = {{"Present.3.Value", "3.value"}, {"pastkey", std::nullopt},
                                 {"past.", ""},                  {"past_key_values.0.key", "0.key"},
                                 {"present_key_values.1.value", "1.value"}, {"pres", std::nullopt}};
  for (const auto& c : suffixes) EXPECT_EQ(kv_port_suffix(c.name), c.suffix) << c.name;

  // Past prefixes match in any case. A present name, or a name that merely starts with "past" such
  // as "past_steps", does not count.
  EXPECT_TRUE(is_past_kv_input_name("past_key_values.0.value"));
  EXPECT_TRUE(is_past_kv_input_name("PAST.1.KEY"));
  EXPECT_FALSE(is_past_kv_input_name("present.0.key"));
  EXPECT_FALSE(is_past_kv_input_name("past_steps"));

  // A leading "Model." qualifier and differing case still match. Extra characters before or after
  // the bare name do not.
  EXPECT_TRUE(port_name_matches("Model.Inputs_Embeds", "inputs_embeds"));
  EXPECT_TRUE(port_name_matches("inputs_embeds", "inputs_embeds"));
  EXPECT_FALSE(port_name_matches("inputs_embeds_2", "inputs_embeds"));
  EXPECT_FALSE(port_name_matches("xinputs_embeds", "inputs_embeds"));

  // The duplicated "graph_capture" collapses into the set. Vendor "NVIDIA Corporation" and
  // "nvidia" count as nvidia, while "NV" and no vendor do not.
  const auto spec = ProviderDescriptor::make("cuda", HardwareClass::Gpu, std::nullopt,
                                             std::string("NVIDIA Corporation"),
                                             {"graph_capture", "device_kv", "graph_capture"});
  EXPECT_EQ(spec.capabilities, (std::set<std::string>{"device_kv", "graph_capture"}));
  EXPECT_TRUE(is_nvidia_vendor(spec));
  for (const auto& [vendor, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::string("nvidia"), true}, {std::string("NV"), false}, {std::nullopt, false}}) {
    EXPECT_EQ(is_nvidia_vendor(ProviderDescriptor::make("x", HardwareClass::Gpu, std::nullopt, vendor, {})), expected);
  }
}

}  // namespace
