// Importing `genai_config.json` into native inference metadata.
//
//   auto r = import_genai_config(dir, graph, /*allow_lossy=*/true, author);
//   // none: no genai_config.json; else the metadata with its dropped keys, or the import error
//
// The import reads the file as a raw JSON tree and as `GenAiConfig`, refuses (unless lossy) keys
// native metadata does not carry, and synthesises a document for a single decoder: attention,
// generation defaults, special tokens and a workflow authored for the bare decoder by the injected
// `DecoderWorkflowAuthor`. The document is written as JSON and read back through the metadata
// readers, so imported and native metadata pass the same rules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/genai_config/config.hpp"
#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::genai_config {

class GenAiConfigImportError {
 public:
  enum class Kind : std::uint8_t { ReadFailed, ParseFailed, UnrepresentedFacts, MissingSemantics, OutOfMemory };

  GenAiConfigImportError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  static GenAiConfigImportError read_failed(std::string d) { return {Kind::ReadFailed, std::move(d)}; }
  static GenAiConfigImportError parse_failed(std::string d) { return {Kind::ParseFailed, std::move(d)}; }
  static GenAiConfigImportError unrepresented(std::string d) { return {Kind::UnrepresentedFacts, std::move(d)}; }
  static GenAiConfigImportError missing(std::string d) { return {Kind::MissingSemantics, std::move(d)}; }
  static GenAiConfigImportError out_of_memory() { return {Kind::OutOfMemory, {}}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The display text of the kind with its payload.
  std::string message() const;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using ImportResult = std::expected<T, GenAiConfigImportError>;

// One port of the decoder graph. A dimension is a known size or unknown (symbolic or missing).
struct GraphPort {
  std::string name;
  std::string dtype;
  std::vector<std::optional<std::int64_t>> dims;
};

struct GraphInterface {
  std::vector<GraphPort> inputs;
  std::vector<GraphPort> outputs;
};

struct GenAiConfigImport {
  metadata::InferenceMetadata metadata;
  std::vector<std::string> dropped_keys;  // bare dotted paths, byte order, no repetitions
};

// Authors the workflow of a bare decoder: the decoder ABI, the graph's file name, the maximum
// sequence length and the graph's port contracts (by name; empty when the ports are unknown).
// Returns the workflow in its document form, or why the decoder cannot be stated as a workflow.
using DecoderWorkflowAuthor = std::function<std::expected<metadata::WorkflowSpecWire, std::string>(
    const metadata::DecoderAbi& abi, const std::string& graph_file, std::optional<std::uint64_t> max_sequence_length,
    const std::map<std::string, metadata::TensorContract>& ports)>;

// The bare-decoder workflow author of the metadata library, as the import calls it.
DecoderWorkflowAuthor metadata_decoder_workflow_author();

// The path of `dir`/genai_config.json when it names a regular file (links followed), else none.
// A failed check other than "not found" (permission denied, a loop of links) is a ReadFailed.
ImportResult<std::optional<std::filesystem::path>> find_genai_config_file(const std::filesystem::path& dir);

// Reads `text` (a whole genai_config.json) into the typed records; the error text is the reader's
// message with the line and column where it stopped, without a key path.
std::expected<GenAiConfig, std::string> read_genai_config(std::string_view text);

// Imports the named file.
ImportResult<GenAiConfigImport> parse_genai_config(const std::filesystem::path& file, const GraphInterface* graph,
                                                   bool allow_lossy, const DecoderWorkflowAuthor& author);

// Imports `dir`/genai_config.json; none when the directory carries no such file.
ImportResult<std::optional<GenAiConfigImport>> import_genai_config(const std::filesystem::path& dir,
                                                                   const GraphInterface* graph, bool allow_lossy,
                                                                   const DecoderWorkflowAuthor& author);

// The synthesis alone (the import's last step).
ImportResult<metadata::InferenceMetadata> synthesize_inference_metadata(const GenAiConfig& config,
                                                                        const GraphInterface* graph,
                                                                        const DecoderWorkflowAuthor& author);

// ---- Key classification ---------------------------------------------------------------------------

// Whether the key-path pattern ("a.*.b") matches `path` or a path below it.
bool genai_key_path_matches(std::string_view pattern, const std::vector<std::string>& path);
// The reason a dotted key path is left to the runtime, or none for an unknown key.
std::optional<std::string_view> classify_genai_config_key(std::string_view dotted_path);
// "path (reason)" for an ignored key, the bare path otherwise.
std::string describe_dropped_genai_config_key(std::string_view dotted_path);

}  // namespace vantro::genai_config

namespace vantro::genai_config {

// The ports of an ONNX model file's main graph (inputs that are initializers left out): element
// types as dtype words ("float32", "int64", ...), dimensions known where the file states a size.
// The error is the loader's message.
std::expected<GraphInterface, std::string> read_graph_interface(const std::filesystem::path& model_file);

}  // namespace vantro::genai_config
