// The engine KV bridge: port pairing and KV axes tables, payload round trips, and the real tiny-kv
// decoder mirrored into pages, loaded back from shared prefix pages and rewound, each against a
// cold run of the same context.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core_fakes.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "tiny_kv.hpp"
#include "vantro/kv/prefix_cache.hpp"

namespace vantro::engine::kv_bridge {
namespace {

using namespace kv_bridge::test;
using ort::IoInfo;
using ort::OrtTensor;
using ort::TensorElementType;

// Turns an expected-style result into comparable text: "(success)" when it holds a value,
// otherwise the error's to_string. One EXPECT_EQ then checks both that a call failed and which
// message it gave, and a call that wrongly succeeds still prints readably.
std::string error_text(const auto& r) { return r ? std::string("(success)") : r.error().to_string(); }

// Copies C-string literals into owned strings so each declaration in the tables below stays on one
// line.
std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(KvBridgePorts, PairingTable) {
  // Graph inputs the cases pick from: two well-formed past layers, plus 'past.i.key' with an Int8
  // element type for the past dtype refusal.
  const std::vector<IoInfo> inputs{port("past.0.key", {-1, 2, -1, 4}), port("past.0.value", {-1, 2, -1, 4}),
                                   port("past.1.key", {-1, 2, -1, 4}), port("past.1.value", {-1, 2, -1, 4}),
                                   port("past.i.key", {-1, 2, -1, 4}, TensorElementType::Int8)};
  // Matching present outputs. Layer 1 has 3 heads of width 8 against layer 0's 2 heads of width 4,
  // so the success case shows that geometry is kept per layer. 'present.i.key' is Int64, and
  // 'present.n.key' leaves its heads axis dynamic.
  const std::vector<IoInfo> outputs{port("present.0.key", {-1, 2, -1, 4}), port("present.0.value", {-1, 2, -1, 4}),
                                    port("present.1.key", {-1, 3, -1, 8}), port("present.1.value", {-1, 3, -1, 8}),
                                    port("present.i.key", {-1, 2, -1, 4}, TensorElementType::Int64),
                                    port("present.n.key", {-1, -1, -1, 4})};
  // One declaration and the exact error it must produce; an empty error means the declaration
  // resolves.
  struct Case {
    const char* name;
    std::optional<KvDeclaration> declaration;
    std::string error;  // empty: success
  };
  // Declares only the past and present lists and leaves KvDeclaration's third list unset, as every
  // pairing case here does.
  const auto decl = [](std::vector<std::string> in, std::vector<std::string> out) {
    return KvDeclaration{std::move(in), std::move(out), std::nullopt};
  };
  // Each failing case breaks one rule of an otherwise usable declaration: both lists present,
  // equal length, an even count (layers pair as [key, value]), every name exposed by the graph, a
  // storable dtype on either side, and a fixed heads axis. In the dtype cases only one port is
  // bad, and the message names that port.
  const Case cases[] = {
      {"only inputs", KvDeclaration{names({"past.0.key"}), std::nullopt, std::nullopt},
       "kv_inputs and kv_outputs must be declared together"},
      {"4 and 2", decl(names({"past.0.key", "past.0.value", "past.1.key", "past.1.value"}),
                       names({"present.0.key", "present.0.value"})),
       "kv_inputs (4) and kv_outputs (2) must have equal length"},
      {"3 and 3", decl(names({"past.0.key", "past.0.value", "past.1.key"}),
                       names({"present.0.key", "present.0.value", "present.1.key"})),
       "kv_inputs/kv_outputs declare 3 KV ports; a paged self-attention cache pairs them as per-layer [key, value], "
       "which requires an even count"},
      {"missing output", decl(names({"past.0.key", "past.0.value"}), names({"present.0.key", "present.x.value"})),
       "declared kv_outputs port 'present.x.value' is not exposed by the graph"},
      {"missing input", decl(names({"past.0.key", "past.x.value"}), names({"present.0.key", "present.0.value"})),
       "declared kv_inputs port 'past.x.value' is not exposed by the graph"},
      {"present dtype", decl(names({"past.0.key", "past.0.value"}), names({"present.i.key", "present.0.value"})),
       "KV present output 'present.i.key' has dtype 7, which the paged KV cache cannot store (its pages hold "
       "Float32, Float16, or BFloat16). The declaration is well formed; this backend lacks the capability."},
      {"past dtype", decl(names({"past.i.key", "past.0.value"}), names({"present.0.key", "present.0.value"})),
       "past KV input 'past.i.key' has dtype 3, which the paged KV cache cannot store (its pages hold Float32, "
       "Float16, or BFloat16). The declaration is well formed; this backend lacks the capability."},
      {"no heads", decl(names({"past.0.key", "past.0.value"}), names({"present.n.key", "present.0.value"})),
       "cannot infer KV heads from 'present.n.key'"},
      {"two layers", decl(names({"past.0.key", "past.0.value", "past.1.key", "past.1.value"}),
                          names({"present.0.key", "present.0.value", "present.1.key", "present.1.value"})),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs against the same graph ports, so only the declaration varies.
    auto r = resolve_kv_port_pairs(inputs, outputs, c.declaration, 16, kv::kKindF32);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
      continue;
    }
    // The result is an expected holding an optional. It must both succeed and carry pairs, because
    // an empty optional is also a success (see the last check of this test).
    ASSERT_TRUE(r && *r) << error_text(r);
    const auto& pairs = **r;
    // Four ports give two layers. The per-layer geometry keeps layer 1's {3, 8}, while
    // num_kv_heads and head_dim equal layer 0's values.
    EXPECT_EQ(pairs.num_layers, 2u);
    EXPECT_EQ(pairs.geometry, (std::vector<KvGeometry>{{2, 4}, {3, 8}}));
    EXPECT_EQ(pairs.num_kv_heads, 2u);
    EXPECT_EQ(pairs.head_dim, 4u);
    // past_types follows declaration order (layer 0 key and value, then layer 1), so index 3 is
    // the last declared input.
    ASSERT_EQ(pairs.past_types.size(), 4u);
    EXPECT_EQ(pairs.past_types[3].name, "past.1.value");
    // The port dims {-1, 2, -1, 4} type as a dynamic batch at axis 0, a plain dynamic axis at axis
    // 2 and a fixed 2 at axis 1.
    EXPECT_EQ(pairs.past_types[0].dims.front().kind, TypedDim::Kind::DynamicBatch);
    EXPECT_EQ(pairs.past_types[0].dims[2].kind, TypedDim::Kind::Dynamic);
    EXPECT_EQ(pairs.past_types[0].dims[1], (TypedDim{TypedDim::Kind::Fixed, 2}));
  }
  // With no declaration at all the call still succeeds, but with an empty optional: there is
  // nothing to pair.
  EXPECT_FALSE(ok(resolve_kv_port_pairs(inputs, outputs, std::nullopt, 16, kv::kKindF32)).has_value());
}

// Of the four shapes checked, paged KV is required only when past inputs are absent and the third
// list is non-empty. An empty present list does not change that, present past inputs do, and an
// empty third list does not count.
TEST(KvBridgePorts, PagedKvRequiredOnlyForPoolPortsWithoutPastPresentLists) {
  EXPECT_FALSE(paged_kv_required(std::nullopt));
  EXPECT_TRUE(paged_kv_required(KvDeclaration{std::nullopt, std::vector<std::string>{}, names({"kv_pool"})}));
  EXPECT_FALSE(paged_kv_required(KvDeclaration{names({"a", "b"}), std::nullopt, names({"kv_pool"})}));
  EXPECT_FALSE(paged_kv_required(KvDeclaration{std::nullopt, std::nullopt, std::vector<std::string>{}}));
}

// In these cases heads come from the axis at rank - 3 and head_dim from the last axis, for rank 4
// and rank 5 alike; the sequence axis between them may be dynamic. For example, {-1, -1, 4, -1,
// 16} gives 4 heads of width 16 even though its first two axes are dynamic.
TEST(KvBridgePorts, GeometryTable) {
  struct Case {
    std::vector<std::int64_t> dims;
    TensorElementType type;
    std::optional<KvGeometry> geometry;
    std::string error;
  };
  // A dynamic heads axis and a dynamic last axis are each refused by name; the rank-2 shape fails
  // the rank check instead.
  const Case cases[] = {
      {{1, 8, -1, 64}, TensorElementType::Float32, KvGeometry{8, 64}, ""},
      {{-1, -1, 4, -1, 16}, TensorElementType::Float16, KvGeometry{4, 16}, ""},
      {{1, -1, -1, 64}, TensorElementType::Float32, std::nullopt, "cannot infer KV heads from 'p'"},
      {{1, 8, 64, -1}, TensorElementType::Float32, std::nullopt, "cannot infer KV head_dim from 'p'"},
      {{8, 64}, TensorElementType::Float32, std::nullopt,
       "present KV output 'p' must be Float32, Float16, or BFloat16 rank >= 3, got 0 [8, 64]"},
  };
  for (const auto& c : cases) {
    // 'p' is the port name that the error messages quote.
    auto r = infer_kv_geometry(KvPortSpec::from_io(port("p", c.dims, c.type)));
    if (c.geometry) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(*r, *c.geometry);
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
  }
}

// Tensor data whose every element is its own flat index.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  // Values stay exact as floats at these sizes, so whole vectors compare with EXPECT_EQ.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// infer_kv_tensor_axes returns the row at one sequence position: for each head in turn, head_dim
// consecutive elements. With iota data, each returned value is the flat index it was read from, so
// the row shows the offsets directly.
TEST(KvBridgeAxes, RowsAreReadHeadMajorAtTheSequenceAxis) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    KvGeometry geometry;
    std::uint64_t position;
    std::vector<float> row;  // empty with an error
    std::string error;
  };
  // Position 3 equals the sequence length 3 and is refused with the same message as a missing
  // axis. In the single-head layout [1, 1, 4, 2], position 3 starts at 3 * 2 = 6, giving {6, 7}.
  const Case cases[] = {
      // [1, 2, 3, 2]: strides 12, 6, 2, 1; position 2 reads (h, 2, e) at h*6 + 4 + e.
      {"standard layout", {1, 2, 3, 2}, {2, 2}, 2, {4, 5, 10, 11}, ""},
      {"position past the sequence", {1, 2, 3, 2}, {2, 2}, 3, {}, "KV tensor sequence axis not found"},
      // Heads equal head_dim: the last matching axis is head_dim, the first other one the heads.
      {"heads equal head_dim", {1, 2, 3, 2}, {2, 2}, 0, {0, 1, 6, 7}, ""},
      // One head and a batch of one: the sequence axis is rank - 2, not the batch axis of size 1.
      {"single head at position 0", {1, 1, 4, 2}, {1, 2}, 0, {0, 1}, ""},
      {"single head at position 3", {1, 1, 4, 2}, {1, 2}, 3, {6, 7}, ""},
      {"no head_dim axis", {1, 2, 3, 5}, {2, 4}, 0, {}, "KV tensor head_dim axis not found"},
      {"no head axis", {1, 2, 3, 4}, {5, 4}, 0, {}, "KV tensor head axis not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Element count of the shape, for example 1 * 2 * 3 * 2 = 12 for the standard layout.
    std::size_t n = 1;
    for (auto d : c.shape) n *= static_cast<std::size_t>(d);
    const auto data = iota(n);
    auto r = infer_kv_tensor_axes(data, c.shape, c.geometry, c.position);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(*r, c.row);
    } else {
      EXPECT_EQ(error_text(r), c.error);
    }
  }
  // Eleven elements, one short of the twelve the shape describes. Position 2 of head 1 needs
  // indices 10 and 11, and 11 is past the end, so the bounds check fires instead of a read.
  const auto short_data = iota(11);
  EXPECT_EQ(error_text(infer_kv_tensor_axes(short_data, std::vector<std::int64_t>{1, 2, 3, 2}, {2, 2}, 2)),
            "present KV tensor index out of bounds");
  // With zero heads the row is empty and no element is read, so the same short data succeeds.
  EXPECT_TRUE(ok(infer_kv_tensor_axes(short_data, std::vector<std::int64_t>{1, 2, 3, 2}, {0, 2}, 2)).empty());
}

// Rebuilds the past input ports from resolved pairs, key then value for each layer, which is the
// order of past_types. The importer below takes its past shapes from these ports.
std::vector<IoInfo> past_inputs(const KvPortPairs& pairs) {
  std::vector<IoInfo> out;
  for (const auto& l : pairs.layers) {
    out.push_back(port(l.past_key.name, l.past_key.dims));
    out.push_back(port(l.past_value.name, l.past_value.dims));
  }
  return out;
}

// Round trip of collect, chunk and import: four present tensors are cut into two four-token chunks
// and rebuilt into full past tensors.
TEST(KvBridgePayload, ChunksCollectedAndImportedRebuildThePresentTensors) {
  const auto pairs = two_layer_pairs(2, 3);
  std::vector<OrtTensor> tensors;
  // Four [1, 2, 8, 3] tensors, each iota shifted by 100 * i. Every layer's key and value therefore
  // hold distinct values, and a swapped tensor would be caught.
  for (int i = 0; i < 4; ++i) {
    auto data = iota(2 * 8 * 3);
    for (auto& v : data) v += 100.0f * static_cast<float>(i);
    tensors.push_back(ok(OrtTensor::from_vec_f32(std::move(data), {1, 2, 8, 3})));
  }
  std::vector<NamedTensor> exported;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // Names follow i: 0 is present.0.key, 1 present.0.value, 2 present.1.key, 3 present.1.value.
    // The tensors vector is fully filled before any pointer into it is taken, so reallocation
    // cannot move the pointed-to tensors.
    exported.emplace_back(fmt::format("present.{}.{}", i / 2, i % 2 ? "value" : "key"), &tensors[i]);
  }
  const auto layers = ok(collect_exported_kv_layers(pairs.layers, exported));
  // After the layers come the geometry {2 heads, head_dim 3}, the start position and the token
  // count; the two chunks cover positions 0-3 and 4-7.
  const auto first = ok(collect_chunk_payload(layers, {2, 3}, 0, 4));
  const auto second = ok(collect_chunk_payload(layers, {2, 3}, 4, 4));
  EXPECT_TRUE(first.well_formed());
  // Head-major within the chunk: head 1, token 0 of the second chunk is tensor element (1, 4, e).
  EXPECT_EQ(second.layers[0].key[1 * 4 * 3 + 0], 1 * 24 + 4 * 3);

  // Each chunk is paired with the absolute position it starts at, and the import writes both into
  // tensors of total length 8.
  const FetchedChunk chunks[] = {{&first, 0}, {&second, 4}};
  const auto inputs = past_inputs(pairs);
  const auto imported = ok(import_fetched_kv_payload(inputs, pairs, chunks, 8));
  ASSERT_EQ(imported.size(), 4u);
  for (std::size_t i = 0; i < imported.size(); ++i) {
    EXPECT_EQ(imported[i].first, pairs.past_types[i].name);
    EXPECT_EQ(imported[i].second.shape(), (std::vector<std::int64_t>{1, 2, 8, 3}));
    // Exact equality with the source tensors shows that chunking and reassembly lose nothing.
    EXPECT_EQ(ok(imported[i].second.to_vec_f32()), ok(tensors[i].to_vec_f32()));
  }

  // Dropping the last exported tensor leaves layer 1's value unmatched, and the error names it.
  std::vector<NamedTensor> missing(exported.begin(), exported.end() - 1);
  EXPECT_EQ(error_text(collect_exported_kv_layers(pairs.layers, missing)), "exported KV missing 'present.1.value'");
  // A chunk from position 6 with 4 tokens would need positions 6 to 9 of an 8-token tensor, so it
  // is refused.
  EXPECT_EQ(error_text(collect_chunk_payload(layers, {2, 3}, 6, 4)), "KV tensor sequence axis not found");
  // Placing a four-token chunk at position 6 would write past the total length 8, so the import
  // fails.
  const FetchedChunk overrun[] = {{&second, 6}};
  EXPECT_FALSE(import_fetched_kv_payload(inputs, pairs, overrun, 8));
  // With no past inputs there is no shape to build from, and the error names the key.
  EXPECT_EQ(error_text(import_fetched_kv_payload({}, pairs, chunks, 8)), "missing key past input shape");
}

// read_f32_weight_file reads a raw file of 4-byte floats. A length that is not a multiple of 4 is
// refused, and so is an unreadable path; for the latter only the message prefix is compared.
TEST(KvBridgePayload, WeightFileBytes) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "kv_bridge_weights";
  std::filesystem::create_directories(dir);
  // The temporary ofstream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned and read.
  const auto write = [&](const char* name, std::string bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // The explicit length of 8 keeps the embedded zero bytes; a C-string constructor would stop at
  // the first one.
  const auto good = write("good.bin", std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
  EXPECT_EQ(ok(read_f32_weight_file(good)), (std::vector<float>{1.0f, -2.0f}));
  // Ten bytes: two whole floats plus two bytes left over.
  const auto odd = write("odd.bin", std::string(10, '\0'));
  EXPECT_EQ(error_text(read_f32_weight_file(odd)),
            fmt::format("f32 weight file '{}' has byte length 10, which is not divisible by 4", odd.string()));
  EXPECT_TRUE(error_text(read_f32_weight_file(dir / "absent.bin"))
                  .starts_with(fmt::format("Failed to read f32 weights from '{}'", (dir / "absent.bin").string())));
}

// Half-precision presents mirrored in two calls, positions 0-2 then 3-4, must leave pages that
// materialize to the widened tensors.
TEST(KvBridgeMirror, HalfPrecisionPresentsMaterializeAsWritten) {
  auto pairs = two_layer_pairs(2, 3);
  auto cache = paged_cache(pairs, 8);
  const auto seq = cache.create_sequence();
  std::vector<OrtTensor> tensors;
  std::vector<NamedTensor> outputs;
  for (int i = 0; i < 4; ++i) {
    auto data = iota(2 * 5 * 3);
    // Halves plus a per-tensor offset i, so each layer's key and value differ.
    for (auto& v : data) v = v * 0.5f + static_cast<float>(i);  // exact in f16
    tensors.push_back(ok(OrtTensor::from_f32_as(data, {1, 2, 5, 3}, TensorElementType::Float16)));
  }
  for (std::size_t i = 0; i < tensors.size(); ++i)
    outputs.emplace_back(fmt::format("present.{}.{}", i / 2, i % 2 ? "value" : "key"), &tensors[i]);
  // The last two arguments are the start position and the token count; the second call appends 2
  // tokens after the first 3, giving 5.
  ok(mirror_present_kv_into_pages(cache, pairs, seq, outputs, 0, 3));
  ok(mirror_present_kv_into_pages(cache, pairs, seq, outputs, 3, 2));
  const auto m = ok(cache.materialize_all(seq));
  ASSERT_EQ(m.token_count, 5u);
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& layer = m.layers[i / 2];
    // Odd i is a value tensor and even i a key; i / 2 is the layer. Pages are compared with the
    // lossy f32 widening of each f16 tensor.
    EXPECT_EQ(i % 2 ? layer.value : layer.key, ok(tensors[i].to_vec_f32_lossy())) << i;
  }
  // Removing the last output leaves layer 1's value missing, and the mirror refuses with its name.
  outputs.pop_back();
  EXPECT_EQ(error_text(mirror_present_kv_into_pages(cache, pairs, seq, outputs, 0, 1)),
            "missing output 'present.1.value'");
}

TEST(KvBridgeMirror, OneLayerPresentsAreWidenedKeyFirst) {
  // Two declared inputs and outputs form one layer: key (input 0, output 0), value (input 1, output 1).
  const std::vector<IoInfo> inputs{port("past.k", {-1, 2, -1, 3}), port("past.v", {-1, 2, -1, 3})};
  const std::vector<IoInfo> outputs{port("present.k", {-1, 2, -1, 3}), port("present.v", {-1, 2, -1, 3})};
  const auto pairs = *ok(resolve_kv_port_pairs(inputs, outputs, KvDeclaration{names({"past.k", "past.v"}),
                                                                              names({"present.k", "present.v"}),
                                                                              std::nullopt},
                                               4, kv::kKindF32));
  ASSERT_EQ(pairs.layers.size(), 1u);
  EXPECT_EQ(pairs.layers[0].past_key.name, "past.k");
  EXPECT_EQ(pairs.layers[0].present_key.name, "present.k");
  EXPECT_EQ(pairs.layers[0].past_value.name, "past.v");
  EXPECT_EQ(pairs.layers[0].present_value.name, "present.v");

  auto data = iota(2 * 2 * 3);  // small integers: exact in bfloat16
  const auto key = ok(OrtTensor::from_f32_as(data, {1, 2, 2, 3}, TensorElementType::BFloat16));
  // Negating the same values makes the value tensor differ from the key, so a swapped key and
  // value would not pass.
  for (auto& v : data) v = -v;
  const auto value = ok(OrtTensor::from_f32_as(data, {1, 2, 2, 3}, TensorElementType::BFloat16));
  // Twelve zero bytes fill [1, 2, 2, 3] as Int8, a type the mirror refuses to widen.
  const auto int8 = ok(OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(12), {1, 2, 2, 3}, TensorElementType::Int8));
  auto cache = paged_cache(pairs, 4);
  const auto seq = cache.create_sequence();
  const std::vector<NamedTensor> bf16{{"present.k", &key}, {"present.v", &value}};
  // Two tokens from position 0, which is the whole sequence axis of both tensors.
  ok(mirror_present_kv_into_pages(cache, pairs, seq, bf16, 0, 2));
  const auto m = ok(cache.materialize_all(seq));
  EXPECT_EQ(m.layers[0].key, ok(key.to_vec_f32_lossy()));
  EXPECT_EQ(m.layers[0].value, ok(value.to_vec_f32_lossy()));

  // Each refusal runs on a fresh sequence and must leave it with zero tokens, so a refused mirror
  // stores neither key nor value. When both outputs are missing the key's name is reported, so the
  // key is checked first.
  const struct {
    const char* name;
    std::vector<NamedTensor> outputs;
    std::string error;
  } refusals[] = {
      {"int8 key", {{"present.k", &int8}, {"present.v", &value}}, "Invalid argument: cannot widen Int8 tensor to f32"},
      {"both missing: the key is named", {}, "missing output 'present.k'"},
      {"value missing", {{"present.k", &key}}, "missing output 'present.v'"},
  };
  for (const auto& r : refusals) {
    const auto fresh = cache.create_sequence();
    EXPECT_EQ(error_text(mirror_present_kv_into_pages(cache, pairs, fresh, r.outputs, 0, 1)), r.error) << r.name;
    EXPECT_EQ(ok(cache.materialize_all(fresh)).token_count, 0u) << r.name;
  }
}

// ---- the real tiny-kv decoder --------------------------------------------------------------------

TEST(KvBridgeTinyKv, MirroredPagesEqualThePresentTensorsAfterEveryStep) {
  // After every feed, the paged cache must hold exactly the decoder's cached past tensors, layer
  // by layer, and as many tokens as the decoder's cursor.
  auto session = open_tiny_kv();
  const auto config = tiny_config(session, 4);
  auto cache = paged_cache(config.pairs, 16);
  Decoder d(session, cache, config.pairs);
  // Steps of 3, 1, 2, 1 and 4 tokens move the cursor to 3, 4, 6, 7 and 11, so both multi-token and
  // single-token feeds are checked.
  std::vector<TokenId> steps[] = {{2, 5, 7}, {1}, {9, 4}, {3}, {6, 6, 1, 8}};
  for (auto& step : steps) {
    d.feed(step);
    const auto m = ok(cache.materialize_all(d.seq));
    ASSERT_EQ(m.token_count, d.state.cursor);
    for (std::size_t l = 0; l < config.pairs.layers.size(); ++l) {
      const auto& key = d.state.target.cached_kv.at(config.pairs.layers[l].past_key.name);
      const auto& value = d.state.target.cached_kv.at(config.pairs.layers[l].past_value.name);
      // Exact equality: the paged copy must hold the same f32 values, not merely close ones.
      EXPECT_EQ(m.layers[l].key, ok(key.to_vec_f32())) << "layer " << l << " after " << d.state.cursor;
      EXPECT_EQ(m.layers[l].value, ok(value.to_vec_f32())) << "layer " << l << " after " << d.state.cursor;
    }
  }
}

// Reuse of published prefix pages: a warm continuation from 8 shared tokens must give the same
// logits as running the whole second prompt cold.
TEST(KvBridgeTinyKv, SharedPrefixPagesContinueLikeAColdRun) {
  auto session = open_tiny_kv();
  const auto config = tiny_config(session, 4);
  const std::vector<TokenId> prompt{2, 5, 7, 1, 9, 4, 3, 8, 6, 1};  // 8 tokens fill two pages
  auto cache = paged_cache(config.pairs, 16);
  kv::PrefixCache prefixes;
  {
    // The first run feeds all 10 tokens, publishes its first two pages under the first 8 tokens
    // and then drops its own sequence. The second run must still be able to acquire those pages.
    Decoder first(session, cache, config.pairs);
    first.feed(prompt);
    const auto* pages = cache.table().sequence(first.seq);
    // The prefix cache takes uint32 tokens, so the TokenIds are converted.
    std::vector<std::uint32_t> tokens(prompt.begin(), prompt.begin() + 8);
    prefixes.publish(tokens, std::span(pages->pages).first(2), cache.table());
    cache.drop_sequence(first.seq);
  }
  std::vector<TokenId> second_prompt(prompt.begin(), prompt.begin() + 8);
  // The same 8-token prefix, then 11, 12, 3 in place of the first prompt's remaining 6, 1.
  second_prompt.insert(second_prompt.end(), {11, 12, 3});
  std::vector<std::uint32_t> lookup(second_prompt.begin(), second_prompt.end());
  const auto match = prefixes.acquire(lookup, cache.table());
  // All 8 published tokens match; the three new ones are not in the cache.
  ASSERT_EQ(match.matched, 8u);

  Decoder second(session, cache, config.pairs);
  // The shared pages are attached to the empty new sequence, materialized and loaded as the
  // session's past. The decoder's token history is set to the same 8 tokens so that the next feed
  // continues at position 8.
  ok(attach_prefix_pages(cache, second.seq, match.pages, match.matched));
  const auto materialized = ok(cache.materialize_all(second.seq));
  second.state.tokens.assign(second_prompt.begin(), second_prompt.begin() + 8);
  ok(load_paged_kv_into_past(config, second.state, materialized));
  EXPECT_EQ(second.state.cursor, 8u);
  EXPECT_EQ(second.state.target.kv_len, 8u);
  // Only the three new tokens are fed, yet the comparison is against cold_logits over all 11
  // tokens.
  const auto warm = second.feed({11, 12, 3});
  EXPECT_EQ(warm, cold_logits(session, config.pairs, second_prompt));

  // The shared pages were copied before the second sequence wrote past them.
  EXPECT_EQ(error_text(attach_prefix_pages(cache, second.seq, match.pages, 8)),
            "cannot attach prefix pages to a non-empty sequence");
  // Sequence 999 was never created in this cache.
  EXPECT_EQ(error_text(attach_prefix_pages(cache, 999, match.pages, 8)), "sequence not found");
}

// Back to a position through the pages, or to the start without them (nothing to rebuild).
TEST(KvBridgeTinyKv, RewindThenContinueEqualsAColdRun) {
  // Each case gets its own cache and decoder, fed the same 7 tokens before rewinding.
  auto session = open_tiny_kv();
  const auto config = tiny_config(session, 4);
  const std::vector<TokenId> context{2, 5, 7, 1, 9, 4, 3};
  // Targets 5 and 4 rebuild the past from pages. Target 0 is tried both with and without
  // materialization, since emptying the KV needs nothing rebuilt.
  const std::pair<std::uint64_t, const MaterializationConfig*> cases[] = {
      {5, &config}, {4, &config}, {0, &config}, {0, nullptr}};
  for (const auto& [target, materialization] : cases) {
    SCOPED_TRACE(fmt::format("{}{}", target, materialization ? "" : " without pages"));
    auto cache = paged_cache(config.pairs, 16);
    Decoder d(session, cache, config.pairs);
    d.feed(context);
    // Stands for a caller's committed length, starting at the 7 fed tokens; the rewind must lower
    // it to the target too.
    std::uint64_t committed = 7;
    ok(rewind_decoder_kv(cache, materialization, RewindSubject{d.state, d.seq, false, false, &committed}, target,
                         false));
    EXPECT_EQ(committed, target);
    EXPECT_EQ(d.state.cursor, target);
    EXPECT_EQ(d.state.target.kv_len, target);
    EXPECT_EQ(cache.table().sequence(d.seq)->length, target);
    // Rewinding to 0 leaves no cached past tensors at all.
    if (target == 0) EXPECT_TRUE(d.state.target.cached_kv.empty());
    // The test trims the token history to the target so the next feed sees the rewound context.
    // For example, target 4 continues from 2, 5, 7, 1 and then 8, 8, 2.
    d.state.tokens.resize(target);
    const std::vector<TokenId> rest{8, 8, 2};
    auto expected_context = d.state.tokens;
    expected_context.insert(expected_context.end(), rest.begin(), rest.end());
    // The logits after the remaining tokens must equal a cold run over the trimmed context plus
    // those tokens.
    EXPECT_EQ(d.feed(rest), cold_logits(session, config.pairs, expected_context));
  }
}

// After four tokens: a shorter target needs materialization, a target beyond 4 fails validation,
// the current length is a no-op even without materialization, and a refused past load leaves
// kv_len alone.
TEST(KvBridgeTinyKv, RewindRefusals) {
  auto session = open_tiny_kv();
  const auto config = tiny_config(session, 4);
  auto cache = paged_cache(config.pairs, 16);
  Decoder d(session, cache, config.pairs);
  d.feed({2, 5, 7, 1});
  EXPECT_EQ(error_text(rewind_decoder_kv(cache, nullptr, RewindSubject{d.state, d.seq}, 2, false)),
            "cannot rewind ORT KV tensors without paged KV materialization");
  // Position 6 exceeds the 4-token sequence; the message carries the sequence id 0 and both
  // numbers.
  EXPECT_EQ(error_text(rewind_decoder_kv(cache, &config, RewindSubject{d.state, d.seq}, 6, false)),
            "Failed to validate KV sequence 0 rewind to 6: Invalid position 6 for sequence length 4");
  // Rewinding to the current length changes nothing.
  ok(rewind_decoder_kv(cache, nullptr, RewindSubject{d.state, d.seq}, 4, false));
  EXPECT_EQ(d.state.target.kv_len, 4u);
  // A state without KV only resets its length.
  core::DecoderState no_kv;
  // This state has no target KV; after a rewind to 1, its cursor is expected at 0.
  no_kv.cursor = 3;
  ok(rewind_decoder_kv(cache, nullptr, RewindSubject{no_kv, d.seq}, 1, false));
  EXPECT_EQ(no_kv.cursor, 0u);

  // A materialization whose retained window starts at absolute position 5 is refused. The graph
  // takes one contiguous past, so it cannot be loaded.
  kv::MaterializedKv slid;
  slid.retained_start = 5;
  EXPECT_EQ(error_text(load_paged_kv_into_past(config, d.state, slid)),
            "cannot load paged KV starting at absolute position 5 (sink_len 0) into a contiguous past/present graph; "
            "discontinuous attention-sink positions require explicit position_ids support");
  // The refused load leaves the decoder's 4-token past in place.
  EXPECT_EQ(d.state.target.kv_len, 4u);
}

// past_tensors_from_materialized shapes each past tensor from the declared past input's dims, with
// the sequence axis taking the materialized token count.
TEST(KvBridgeTinyKv, LoadedPastTakesTheDeclaredShape) {
  auto pairs = two_layer_pairs(2, 3);
  MaterializationConfig config{pairs, past_inputs(pairs)};
  kv::MaterializedKv kv;
  kv.token_count = 12;
  // Each layer holds 2 heads * 12 tokens * 3 = 72 values for both key and value, with 2 and 3 as
  // heads and head_dim.
  for (int l = 0; l < 2; ++l) kv.layers.push_back({iota(2 * 12 * 3), iota(2 * 12 * 3), 2, 3});
  const auto tensors = ok(past_tensors_from_materialized(config, kv));
  ASSERT_EQ(tensors.size(), 4u);
  // Batch 1, 2 heads, the 12 materialized tokens and head_dim 3.
  EXPECT_EQ(tensors[0].second.shape(), (std::vector<std::int64_t>{1, 2, 12, 3}));
  // Shrinking input 1 (layer 0's value) to rank 2 fails the whole call, although the other inputs
  // are unchanged.
  config.inputs[1].dims = {2, 3};
  EXPECT_EQ(error_text(past_tensors_from_materialized(config, kv)), "KV past shape rank must be >= 3, got 2");
}

}  // namespace
}  // namespace vantro::engine::kv_bridge
