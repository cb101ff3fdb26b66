/*
 * Works out the vocabulary sizes a decoder graph declares, and the id count of a draft tokenizer.
 * decoder_vocabulary takes the last extent of the named logits output from the session's output
 * info. Given the parsed model, it also follows the token input through id-preserving ops to the
 * first 2-D initializer that a Gather indexes at axis 0 or -2, and takes that table's row count.
 * draft_tokenizer_ids first compares the draft and target tokenizer files byte by byte, and parses
 * the draft only when they differ.
 */
#include "vocabulary.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/constraint/grammar_constraint.hpp"
#include "lexmint/reader/tokenizer_file.hpp"
#include "onnx.proto3.pb.h"
#include "vantro/base/file.hpp"

namespace vantro::engine::load {
namespace {

bool is_default_domain(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// Ops that pass token ids on unchanged in value.
bool keeps_ids(std::string_view op) {
  return op == "Cast" || op == "Identity" || op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" ||
         op == "Flatten";
}

// Returns 0 when the node has no axis attribute, which is the Gather default.
std::int64_t gather_axis(const onnx::NodeProto& node) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == "axis") return attr.i();
  }
  return 0;
}

// Rows of the embedding table a Gather reads with the token ids as indices.
std::optional<std::uint64_t> embedding_rows(const onnx::GraphProto& graph, const std::string& token_input) {
  std::unordered_map<std::string_view, const onnx::TensorProto*> initializers;
  for (const auto& init : graph.initializer()) initializers.emplace(init.name(), &init);
  // The set starts with the token input's name; its views point into that string and into the
  // graph's strings, so both must outlive the scan.
  std::set<std::string_view> ids{token_input};
  // Nodes are in topological order, so one pass sees every value the ids flow into.
  for (const auto& node : graph.node()) {
    if (!is_default_domain(node.domain()) || node.input_size() == 0) continue;
    // Only the first input is tracked: for Reshape(ids, shape) the ids pass through, and every
    // output of the node joins the set.
    if (keeps_ids(node.op_type()) && ids.contains(node.input(0))) {
      for (const auto& out : node.output()) ids.insert(out);
      continue;
    }
    // The ids must be the Gather's indices (input 1), and input 0 must name an initializer, or no
    // table size can be known.
    if (node.op_type() != "Gather" || node.input_size() < 2 || !ids.contains(node.input(1))) continue;
    const auto table = initializers.find(node.input(0));
    if (table == initializers.end() || table->second->dims_size() != 2) continue;
    const auto axis = gather_axis(node);
    // On a 2-D table, axis -2 is the same as axis 0, so both select rows.
    if (axis != 0 && axis != -2) continue;
    const auto rows = table->second->dims(0);
    // A table with zero rows is skipped, and the scan goes on to later Gathers.
    if (rows > 0) return static_cast<std::uint64_t>(rows);
  }
  return std::nullopt;
}

// Whether two regular files hold the same bytes; false when either cannot be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto first = base::ReadOnlyFile::open(a);
  const auto second = base::ReadOnlyFile::open(b);
  if (!first || !second || first->size() != second->size()) return false;
  // Both files are compared in 64 KiB chunks (1 << 16 bytes).
  std::vector<std::uint8_t> x(std::size_t{1} << 16), y(x.size());
  for (std::uint64_t at = 0; at < first->size();) {
    const auto n = first->read_at(at, x);
    const auto m = second->read_at(at, y);
    // A read that returns zero bytes would never advance `at`, so it counts as a mismatch, as do
    // failed reads and reads of differing lengths.
    if (!n || !m || *n != *m || *n == 0) return false;
    if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(*n), y.begin())) return false;
    at += *n;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, EngineError> draft_tokenizer_ids(const std::filesystem::path& draft,
                                                                             const std::filesystem::path& target) {
  // Identical files mean the draft uses the target's tokenizer, which is reported as no separate
  // count.
  if (same_bytes(draft, target)) return std::nullopt;
  const auto tokenizer = lexmint::reader::read_tokenizer_file(draft);
  if (!tokenizer) {
    return std::unexpected(EngineError::message(
        fmt::format("Failed to load draft tokenizer: {}", lexmint::reader::tokenizer_error_text(tokenizer.error()))));
  }
  return constraint::TokenizerTokens(*tokenizer).vocab_size();
}

DecoderVocabulary decoder_vocabulary(std::span<const ort::IoInfo> outputs,
                                     const std::optional<std::string>& logits_output, const onnx::ModelProto* model,
                                     const std::optional<std::string>& token_input) {
  DecoderVocabulary vocabulary;
  if (logits_output) {
    for (const auto& out : outputs) {
      // Only the first output with the logits name is used; a last extent of zero or less, as a
      // dynamic axis has, leaves logits unknown.
      if (out.name == *logits_output && !out.dims.empty() && out.dims.back() > 0) {
        vocabulary.logits = static_cast<std::uint64_t>(out.dims.back());
        break;
      }
    }
  }
  // Embedding rows need both the parsed model and the token input's name; if either is missing,
  // the embedding stays unknown.
  if (model && token_input) vocabulary.embedding = embedding_rows(model->graph(), *token_input);
  return vocabulary;
}

}  // namespace vantro::engine::load
