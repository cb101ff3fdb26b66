// Reports (no assertions) the costs of the KV bridge on the geometry of decode/gqa-bench.onnx
// (4 layers, 2 KV heads of 32):
//   mirror    one decode step's present KV mirrored into pages, at context 128/1k/4k; baseline a
//             plain copy of the same rows (the floor of any mirror)
//   spill     VRKV0001 write (with fsync of file and directory) and read of a 256-token chunk, in
//             MB/s and ms per file; baseline the same bytes written with write(2) + fsync
//   prefix    a 4k-token prompt whose first 4096 - 256 tokens are imported from the tiered
//             connector (fetch + past tensors + the rest prefilled) against recomputing it all
// Usage: vantro-kv-bench [model.onnx] [prompt tokens]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "engine/connector_bridge/connector_bridge.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/decode_core/participant.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace {

using namespace vantro;
using namespace vantro::engine;
using bench::Report;

template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) {
    if constexpr (std::is_same_v<E, EngineError>) std::fprintf(stderr, "error: %s\n", r.error().to_string().c_str());
    else if constexpr (std::is_same_v<E, std::string>) std::fprintf(stderr, "error: %s\n", r.error().c_str());
    else std::fprintf(stderr, "error: %s\n", std::string(r.error().display()).c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A token's row in one head is kDim = 32 floats, so each layer's key or value tensor holds kHeads
// * tokens * kDim floats.
constexpr std::int64_t kLayers = 4, kHeads = 2, kDim = 32;

// Builds the names past_key_values.L.key/value and present.L.key/value for every layer, in layer
// order with key before value, and has resolve_kv_port_pairs match them against the given ports as
// F32 pages of page_size tokens.
kv_bridge::KvPortPairs pairs_for(std::span<const ort::IoInfo> inputs, std::span<const ort::IoInfo> outputs,
                                 std::uint64_t page_size) {
  std::vector<std::string> in, out;
  for (int l = 0; l < kLayers; ++l) {
    for (const char* kind : {"key", "value"}) {
      in.push_back(fmt::format("past_key_values.{}.{}", l, kind));
      out.push_back(fmt::format("present.{}.{}", l, kind));
    }
  }
  return *ok(kv_bridge::resolve_kv_port_pairs(inputs, outputs, kv_bridge::KvDeclaration{in, out, std::nullopt},
                                              page_size, kv::kKindF32));
}

// Each resolved layer gets the same {kHeads, kDim} config, and every layer uses the F32 dtype
// flags.
kv::PagedKvCache cache_for(const kv_bridge::KvPortPairs& pairs, std::uint64_t pages) {
  std::vector<kv::LayerTensorConfig> layers(pairs.num_layers, {kHeads, kDim});
  return kv::PagedKvCache(ok(kv::PageTable::with_layer_configs(pairs.page_size, kv::kKindF32, layers, pages,
                                                               kv::per_layer_kv_dtype_flags(kv::kKindF32, pairs.num_layers))));
}

void mirror_bench() {
  std::vector<ort::IoInfo> inputs, outputs;
  for (int l = 0; l < kLayers; ++l) {
    for (const char* kind : {"key", "value"}) {
      // The batch and sequence dims are -1 (dynamic), as on the model's ports.
      inputs.push_back({fmt::format("past_key_values.{}.{}", l, kind), ort::TensorElementType::Float32, {-1, kHeads, -1, kDim}});
      outputs.push_back({fmt::format("present.{}.{}", l, kind), ort::TensorElementType::Float32, {-1, kHeads, -1, kDim}});
    }
  }
  const auto pairs = pairs_for(inputs, outputs, 16);
  constexpr int kSteps = 64;
  // Each context is followed by kSteps = 64 decode positions, so every present tensor holds
  // context + 64 tokens, e.g. 128 + 64 = 192 rows per head.
  for (std::int64_t context : {128, 1024, 4096}) {
    const auto total = context + kSteps;
    std::vector<ort::OrtTensor> tensors;
    std::vector<kv_bridge::NamedTensor> named;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // The constant 0.5 fill is arbitrary; only the bytes moved are measured.
      std::vector<float> data(static_cast<std::size_t>(kHeads * total * kDim), 0.5f);
      tensors.push_back(ok(ort::OrtTensor::from_vec_f32(std::move(data), {1, kHeads, total, kDim})));
    }
    // The named list is built only after every tensor is pushed, so growing `tensors` cannot move
    // the objects these pointers refer to.
    for (std::size_t i = 0; i < outputs.size(); ++i) named.emplace_back(outputs[i].name, &tensors[i]);
    // The page count is total / 16 rounded down plus 2 spare pages, e.g. 4160 / 16 = 260, giving
    // 262 pages for context 4096.
    auto cache = cache_for(pairs, static_cast<std::uint64_t>(total / 16 + 2));
    const auto seq = cache.create_sequence();
    // The sequence already holds `context` tokens, so step s mirrors the single row at position
    // context + s.
    ok(cache.append_tokens(seq, static_cast<std::uint64_t>(context)));
    // A timed run mirrors 64 one-token steps, then truncates back to `context` so each of the five
    // runs starts from the same length. The truncate is inside the timed lambda, so its cost is
    // part of the per-step figure.
    const double mirror = bench::best_seconds(5, [&] {
      for (int s = 0; s < kSteps; ++s)
        ok(kv_bridge::mirror_present_kv_into_pages(cache, pairs, seq, named, static_cast<std::uint64_t>(context + s), 1));
      ok(cache.truncate(seq, static_cast<std::uint64_t>(context)));
    }) / kSteps;
    std::vector<float> sink(static_cast<std::size_t>(kHeads * kDim));
    // The baseline copies the same row (token context + s, every head) out of each of the 8
    // present tensors into sink.
    const double copy = bench::best_seconds(5, [&] {
      for (int s = 0; s < kSteps; ++s) {
        for (auto& t : tensors) {
          const auto* base = static_cast<const float*>(ok(t.data_ptr()));
          for (std::int64_t h = 0; h < kHeads; ++h)
            std::memcpy(sink.data() + h * kDim, base + (h * total + context + s) * kDim, kDim * sizeof(float));
          bench::keep(sink);
        }
      }
    }) / kSteps;
    Report("kv-bridge", fmt::format("mirror-step-ctx{}", context), mirror * 1e9, "ns")
        .baseline("row-copy", copy * 1e9)
        .print();
  }
}

// The payload holds `tokens` tokens of every layer, and the same vector serves as both key and
// value. For 256 tokens that is 256 * 2 * 32 = 16384 floats per vector.
kv::KvSpillPayload payload(std::uint64_t tokens) {
  kv::KvSpillPayload p{{}, tokens, kLayers, kHeads, kDim};
  for (int l = 0; l < kLayers; ++l) {
    std::vector<float> v(tokens * kHeads * kDim);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 977) * 0.25f;
    p.layers.push_back({v, v});
  }
  return p;
}

void spill_bench() {
  const auto root = std::filesystem::temp_directory_path() / "vantro-kv-bench";
  const auto dir = ok(kv::create_private_spill_directory(root));
  const auto p = payload(256);
  // MB here is decimal, bytes / 1e6.
  const double mb = static_cast<double>(p.byte_size()) / 1e6;
  const auto file = dir / "chunk.kv";
  const double write = bench::best_seconds(5, [&] {
    // The previous file is removed inside the timed lambda, so every timed write creates the file
    // anew and pays for the removal.
    std::filesystem::remove(file);
    ok(kv::write_spill_file(file, p));
  });
  // This reads the file left by the last write run.
  const double read = bench::best_seconds(5, [&] { bench::keep(ok(kv::read_spill_file(file))); });
  std::vector<char> bytes(p.byte_size());
  const auto raw = dir / "raw.bin";
  const double raw_write = bench::best_seconds(5, [&] {
    // The baseline truncates in place rather than removing the file, and fsyncs only the file, not
    // the directory.
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // An open failure, a short write or a failed fsync ends the process with status 1.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      std::fprintf(stderr, "raw write failed\n");
      std::exit(1);
    }
    ::close(fd);
  });
  Report("kv-spill", "write-256tok-MBps", mb / write, "MB/s").baseline("write+fsync", mb / raw_write)
      .field("ms_per_file", write * 1e3).field("bytes", static_cast<double>(p.byte_size())).print();
  Report("kv-spill", "read-256tok-MBps", mb / read, "MB/s").field("ms_per_file", read * 1e3).print();
  // This removes the private directory with both files, but not the root above it.
  std::filesystem::remove_all(dir);
}

void prefix_bench(const std::string& model, std::int64_t prompt_len) {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  auto env = ok(ort::OrtEnvironment::acquire("kv-bench"));
  auto config = ort::default_session_config(runtime_config::RuntimeConfig{});
  config.intra_op_threads = 1;
  core::OrtGraphSession session(ok(ort::Session::create(env, model, config)));
  const auto pairs = pairs_for(session.inputs(), session.outputs(), 16);
  core::DecoderPorts ports;
  ports.token_input = "input_ids";
  ports.attention_mask_input = "attention_mask";
  ports.position_ids_input = "position_ids";
  ports.logits_output = "logits";
  for (const auto& l : pairs.layers) {
    ports.kv_pairs.emplace_back(l.past_key.name, l.present_key.name);
    ports.kv_pairs.emplace_back(l.past_value.name, l.present_value.name);
  }
  std::vector<TokenId> prompt(static_cast<std::size_t>(prompt_len));
  // The synthetic prompt uses ids below 512, e.g. position 0 gives 11 and position 1 gives 48.
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<TokenId>((i * 37 + 11) % 512);
  std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());

  connector_bridge::KvConnectorConfig cc;
  cc.chunk_size = 256;
  cc.page_size = 16;
  // For 4096 prompt tokens this is 4096 / 16 + 16 = 272 pages, and the local cache below gets the
  // same count.
  cc.hot_pages = static_cast<std::uint64_t>(prompt_len / 16 + 16);
  cc.max_bytes = 1ull << 32;
  cc.recompute_cost_per_token = 1.0;
  auto bridge = ok(connector_bridge::build_kv_connector(cc, model, &pairs));

  auto cache = ok(kv::PagedKvCache::create(16, static_cast<std::uint64_t>(prompt_len / 16 + 16)));
  kv_bridge::PagedKvSequences sequences(cache);
  auto fresh_state = [&] {
    core::DecoderState state;
    state.target = ok(core::build_decode_state(session, ports, std::nullopt, 1ull << 34));
    state.tokens = prompt;
    return state;
  };
  std::vector<float> cold_logits;
  // The full prefill runs from an empty KV. Its logits are kept in cold_logits, which the import
  // path must match.
  const double recompute = bench::best_seconds(3, [&] {
    auto state = fresh_state();
    const auto seq = cache.create_sequence();
    core::ForwardTarget target{session, nullptr, sequences, seq, state};
    cold_logits = ok(core::forward_to_host_logits(target));
    cache.drop_sequence(seq);
    // Only the first run exports and stores the chunks, because after it chunks_stored is
    // non-zero. The storing therefore adds to one run only.
    if (bridge.counters().chunks_stored == 0) {
      std::vector<kv_bridge::NamedTensor> named;
      for (const auto& l : pairs.layers) {
        // cached_kv is keyed by past input name, but each tensor is labelled with the present
        // output name that collect_exported_kv_layers receives for the layer.
        named.emplace_back(l.present_key.name, &state.target.cached_kv.at(l.past_key.name));
        named.emplace_back(l.present_value.name, &state.target.cached_kv.at(l.past_value.name));
      }
      const auto layers = ok(kv_bridge::collect_exported_kv_layers(pairs.layers, named));
      bridge.store_chunks(0, ids, ids.size(), state.cursor, layers, {pairs.num_kv_heads, pairs.head_dim});
    }
  });
  std::uint64_t imported = 0;
  bool same = true;
  const double import = bench::best_seconds(3, [&] {
    auto state = fresh_state();
    // At most ids.size() - 1 tokens are requested, so at least one token is left to prefill. With
    // 4096 tokens and 256-token chunks, 4095 tokens hold 15 whole chunks, so 3840 tokens are
    // imported.
    auto ext = bridge.extend_prefix(0, ids, 0, ids.size() - 1);
    imported = ext.tokens;
    std::vector<kv_bridge::FetchedChunk> chunks;
    // Each FetchedChunk points into ext.chunks, which stays alive until the import below has
    // finished.
    for (const auto& c : ext.chunks) chunks.push_back({&c.payload, c.start});
    auto past = ok(kv_bridge::import_fetched_kv_payload(session.inputs(), pairs, chunks, ext.tokens));
    // Imported past tensors replace the freshly built ones under the same input names.
    for (auto& [name, tensor] : past) state.target.cached_kv.insert_or_assign(name, std::move(tensor));
    // kv_len and cursor both move to the imported count, so the forward pass prefills only the
    // remaining tokens, e.g. 4096 - 3840 = 256.
    state.target.kv_len = ext.tokens;
    state.cursor = ext.tokens;
    const auto seq = cache.create_sequence();
    core::ForwardTarget target{session, nullptr, sequences, seq, state};
    const auto warm = ok(core::forward_to_host_logits(target));
    cache.drop_sequence(seq);
    float worst = 0;
    // The largest absolute logit difference must stay under 1e-3 in every run. One miss leaves
    // `same` false for the report.
    for (std::size_t i = 0; i < warm.size(); ++i) worst = std::max(worst, std::abs(warm[i] - cold_logits[i]));
    same = same && worst < 1e-3f;
  });
  Report("kv-prefix", fmt::format("import-{}tok", prompt_len), import * 1e3, "ms")
      .baseline("recompute", recompute * 1e3)
      .field("imported_tokens", static_cast<double>(imported))
      .field("logits_match", same ? "yes" : "no")
      .print();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model =
      argc > 1 ? argv[1] : std::string(VANTRO_BENCH_FIXTURES_DIR) + "/decode/gqa-bench.onnx";
  const std::int64_t prompt = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 4096;
  mirror_bench();
  spill_bench();
  prefix_bench(model, prompt);
  return 0;
}
