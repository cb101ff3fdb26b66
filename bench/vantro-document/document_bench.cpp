// Document reader throughput: the JSON read time of a synthetic tokenizer-like file against
// Python's json.load on the same file in the same run (and the syntax-only skip against the full
// read), and the read time of a 1 MB YAML metadata document against its event parse alone.
// Usage: document-bench [WORKDIR]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/record.hpp"
#include "vantro/document/yaml.hpp"

using namespace vantro::document;
namespace fs = std::filesystem;

namespace {

// A vocabulary of byte-level tokens, merges and added tokens, about `target` bytes.
std::string tokenizer_like(std::size_t target) {
  std::string vocab, merges;
  // A fixed-seed linear congruential generator with 32-bit wraparound, so every run builds the
  // same text.
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  auto token = [&](std::size_t id) {
    std::string t = (id % 3 == 0) ? "\\u0120" : "";
    // Each token gets 2..9 lowercase letters after the optional escape.
    std::size_t len = 2 + next() % 8;
    for (std::size_t i = 0; i < len; ++i) t.push_back(static_cast<char>('a' + next() % 26));
    return t;
  };
  std::size_t id = 0;
  // Each pass adds one vocab entry and one merge. The last pass can overshoot target, and the
  // surrounding template adds more bytes.
  while (vocab.size() + merges.size() < target) {
    // Separators go only before non-first entries, so no trailing comma breaks the JSON.
    if (id) vocab += ",\n    ";
    vocab += fmt::format("\"{}\": {}", token(id), id);
    if (id) merges += ",\n    ";
    merges += fmt::format("\"{} {}\"", token(id + 1), token(id + 2));
    ++id;
  }
  std::string added = R"([{"id": 0, "content": "<|endoftext|>", "single_word": false, "lstrip": false,
    "rstrip": false, "normalized": false, "special": true}])";
  // Doubled braces are literal braces in the fmt format. The three placeholders take added, vocab
  // and merges in that order.
  return fmt::format(R"({{"version": "1.0", "truncation": null, "padding": null, "added_tokens": {},
  "normalizer": {{"type": "NFC"}}, "pre_tokenizer": {{"type": "ByteLevel", "add_prefix_space": false}},
  "model": {{"type": "BPE", "dropout": null, "unk_token": null, "fuse_unk": false,
    "vocab": {{
    {}
    }},
    "merges": [
    {}
    ]}}}})",
                     added, vocab, merges);
}

// A metadata-like YAML document of about `target` bytes.
std::string metadata_like(std::size_t target) {
  std::string out = "schema_version: v1.2\nmodel:\n  max_sequence_length: 4096\n  vocab_size: 32000\npipeline:\n  workflow:\n    inputs:\n";
  // Blocks are appended until the size reaches target. Each block mixes flow mappings and
  // sequences, and i % 512 varies the shape value.
  for (std::size_t i = 0; out.size() < target; ++i) {
    out += fmt::format(
        "      input_{}:\n        contract: {{dtype: float16, shape: [batch, {}, 64], optional: false}}\n"
        "        role: {{kind: runtime, version: 1, role: prompt_tokens}}\n        source: {{kind: request}}\n"
        "        default: [1, 2.5, \"text\", true]\n",
        i, i % 512);
  }
  return out;
}

double python_json_seconds(const fs::path& file, int runs) {
  // The script times json.load runs times and prints its fastest run. The file path is passed
  // single-quoted as sys.argv[1].
  std::string cmd = fmt::format(
      "python3 -c \"import json,time,sys\nbest=1e9\nfor _ in range({}):\n t=time.perf_counter()\n "
      "json.load(open(sys.argv[1],encoding='utf-8'))\n best=min(best,time.perf_counter()-t)\nprint(best)\" '{}'",
      runs, file.string());
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  // Returns -1 if the process cannot start or prints nothing. Non-numeric output parses as 0, and
  // the caller treats any value at or below 0 as no baseline.
  return ok ? std::atof(buf) : -1;
}

}  // namespace

using vantro::bench::best_seconds;

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vantro-document-bench";
  fs::create_directories(dir);
  const int runs = 5;

  std::string json = tokenizer_like(10u << 20);
  fs::path json_file = dir / "tokenizer.json";
  // The file is written and then read back, so Python and the reader parse the same bytes.
  std::ofstream(json_file, std::ios::binary) << json;
  auto text = read_document_file(json_file.string(), 64u << 20);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error().text());
    return 1;
  }
  // One flag collects the success of every timed call. Timings are still printed, but any failure
  // makes the exit status 1.
  bool ok = true;
  double ours = best_seconds(runs, [&] {
    auto v = parse_json(*text);
    ok = ok && v.has_value();
  });
  // Checks syntax only, with no values built, and is reported against the full read.
  double skip = best_seconds(runs, [&] {
    JsonReader r(*text);
    ok = ok && r.skip_value().has_value();
  });
  double python = python_json_seconds(json_file, runs);
  // Sizes are in MiB, the same unit as the 10 MiB and 1 MiB targets.
  double mb = static_cast<double>(text->size()) / (1 << 20);
  vantro::bench::Report read("document", "json-read", ours, "s");
  // The Python baseline is attached only when a positive time came back.
  if (python > 0) read.baseline("python-json-load", python);
  read.field("file_mb", mb).field("mb_per_s", mb / ours).print();
  vantro::bench::Report("document", "json-skip", skip, "s").baseline("json-read", ours).field("mb_per_s", mb / skip).print();

  std::string yaml = metadata_like(1u << 20);
  // The event parse alone is the baseline for read_yaml, which builds a full Value.
  double parse = best_seconds(runs, [&] { ok = ok && YamlDocument::parse(yaml).has_value(); });
  double full = best_seconds(runs, [&] { ok = ok && read_yaml<Value>(yaml).has_value(); });
  vantro::bench::Report("document", "yaml-read", full * 1e3, "ms")
      .baseline("yaml-events", parse * 1e3)
      .field("document_mb", static_cast<double>(yaml.size()) / (1 << 20))
      .print();
  return ok ? 0 : 1;
}
