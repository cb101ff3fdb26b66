/*
 * Finds, reads and imports genai_config.json. import_genai_config asks find_genai_config_file for
 * the path, then parse_genai_config reads the text under a size cap, refuses a byte order mark,
 * and parses the text twice: once as a raw JSON tree, from which the dropped keys are collected,
 * and once into the typed GenAiConfig records. Unless allow_lossy is set, any dropped key stops
 * the import with an UnrepresentedFacts error. Otherwise the keys are returned beside the metadata
 * that synthesize_inference_metadata builds from the typed records. Both guarded functions hand
 * base::guard the same failure handler, import_failure.
 */
#include <system_error>

#include <fmt/format.h>

#include "keys.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/document/byte_order_mark.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/record.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::genai_config {
namespace {

using Error = GenAiConfigImportError;

// genai_config.json files are small; anything this large is not one.
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

// Maps a caught failure to an import error: out of memory becomes OutOfMemory, anything else
// becomes a ReadFailed whose text starts with "internal failure: ".
auto import_failure(const base::Failure& f) {
  return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory
                             ? Error::out_of_memory()
                             : Error::read_failed(fmt::format("internal failure: {}", f.what)));
}

// Joins with ", " and no trailing separator; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += ", ";
    s += parts[i];
  }
  return s;
}

}  // namespace

// Each kind wraps its payload in a fixed explanation. OutOfMemory ignores the payload, which is
// empty for that kind anyway.
std::string GenAiConfigImportError::message() const {
  switch (kind_) {
    case Kind::ReadFailed: return fmt::format("failed to read genai_config.json: {}", payload_);
    case Kind::ParseFailed: return fmt::format("failed to parse genai_config.json: {}", payload_);
    case Kind::UnrepresentedFacts:
      return fmt::format(
          "genai_config.json carries facts the inference-metadata contract does not represent: {}. Why: import is "
          "one-way and fail-closed, so a dropped key never silently changes what a package means. How to fix: "
          "re-export the package with a native inference_metadata.yaml that declares these facts, or re-run the "
          "import with --allow-lossy to accept and record the loss",
          payload_);
    case Kind::MissingSemantics:
      return fmt::format(
          "cannot synthesize compatibility pipeline metadata: missing required semantics: {}. Why: compatibility "
          "loading is allowed only when genai_config.json, config.json, processor config, and ONNX graph interfaces "
          "explicitly describe every pipeline, preprocessing, position, KV-cache, and fixed-state behavior; the "
          "loader never guesses from model.type or a model name. How to fix: regenerate the package with native "
          "inference_metadata.json (preferred), or export a complete compatibility package that declares the "
          "missing facts",
          payload_);
    case Kind::OutOfMemory: return "out of memory while importing genai_config.json";
  }
  // Reached only for a kind value outside the enumerators; it falls back to the bare payload.
  return payload_;
}

// Adapts metadata::author_decoder_workflow to the DecoderWorkflowAuthor signature: the maximum
// length and ports are packed into a DecoderAuthoringContext, and an authoring error is reduced to
// its text.
DecoderWorkflowAuthor metadata_decoder_workflow_author() {
  return [](const metadata::DecoderAbi& abi, const std::string& graph_file, std::optional<std::uint64_t> max_length,
            const std::map<std::string, metadata::TensorContract>& ports)
             -> std::expected<metadata::WorkflowSpecWire, std::string> {
    auto workflow =
        metadata::author_decoder_workflow(abi, graph_file, metadata::DecoderAuthoringContext{max_length, ports});
    if (!workflow) return std::unexpected(workflow.error().text());
    return std::move(*workflow);
  };
}

// Uses the error_code overload of status so that a missing file is reported through ec rather than
// by an exception.
ImportResult<std::optional<std::filesystem::path>> find_genai_config_file(const std::filesystem::path& dir) {
  return base::guard(import_failure, [&]() -> ImportResult<std::optional<std::filesystem::path>> {
    std::filesystem::path file = dir / "genai_config.json";
    std::error_code ec;
    auto st = std::filesystem::status(file, ec);
    // "Not found" and "not a directory" (dir itself is a plain file) both mean there is no config
    // here. Any other error, such as permission denied, is a ReadFailed naming the path.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return std::unexpected(Error::read_failed(fmt::format("{}: {}", file.string(), ec.message())));
    // status follows links, so a link to a regular file counts. A directory or other special file
    // named genai_config.json gives none, not an error.
    if (!std::filesystem::is_regular_file(st)) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(file));
  });
}

// The steps run in a fixed order: read, byte order mark check, raw parse, typed read, dropped-key
// check, synthesis. Each failure returns its own error kind before any later step runs.
ImportResult<GenAiConfigImport> parse_genai_config(const std::filesystem::path& file, const GraphInterface* graph,
                                                   bool allow_lossy, const DecoderWorkflowAuthor& author) {
  return base::guard(import_failure, [&]() -> ImportResult<GenAiConfigImport> {
    auto text = document::read_document_file(file.string(), kMaxFileBytes);
    if (!text) return std::unexpected(Error::read_failed(text.error().message));
    // A byte order mark is refused as a parse error, with the refusal text as the payload.
    if (auto refusal = document::byte_order_mark_refusal(*text, file.string())) {
      return std::unexpected(Error::parse_failed(std::move(*refusal)));
    }
    auto raw = document::parse_json(*text, 128);
    // The raw tree is needed only to walk every key, including keys the typed reader does not know
    // about.
    if (!raw) return std::unexpected(Error::parse_failed(raw.error().reader_text()));
    // A typed-read failure becomes ParseFailed carrying the reader's message.
    VANTRO_TRY_ASSIGN_CONTEXT(auto config, read_genai_config(*text), Error::parse_failed);
    std::vector<std::string> dropped = collect_dropped_genai_config_keys(*raw);
    // Without allow_lossy, even keys with a known ignore reason refuse the import. The payload
    // lists each key with its reason, in the sorted order of dropped.
    if (!allow_lossy && !dropped.empty()) {
      std::vector<std::string> described;
      for (const auto& k : dropped) described.push_back(describe_dropped_genai_config_key(k));
      return std::unexpected(Error::unrepresented(join(described)));
    }
    // With allow_lossy, the dropped list is still returned beside the metadata, so the loss stays
    // on record.
    VANTRO_TRY_ASSIGN(auto metadata, synthesize_inference_metadata(config, graph, author));
    return GenAiConfigImport{std::move(metadata), std::move(dropped)};
  });
}

// A lookup error propagates. A missing file is an empty optional rather than an error, so callers
// can fall back to other metadata.
ImportResult<std::optional<GenAiConfigImport>> import_genai_config(const std::filesystem::path& dir,
                                                                   const GraphInterface* graph, bool allow_lossy,
                                                                   const DecoderWorkflowAuthor& author) {
  VANTRO_TRY_ASSIGN(auto file, find_genai_config_file(dir));
  if (!file) return std::optional<GenAiConfigImport>();
  VANTRO_TRY_ASSIGN(auto imported, parse_genai_config(*file, graph, allow_lossy, author));
  return std::optional<GenAiConfigImport>(std::move(imported));
}

}  // namespace vantro::genai_config
