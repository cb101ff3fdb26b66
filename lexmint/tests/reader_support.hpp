// Helpers for the tokenizer file reader tests: read a document, or one component placed in a small
// document, and show the result or the error text.
#pragma once

#include <string>
#include <string_view>

#include "reader/root.hpp"

namespace lexmint::reader::testing {

std::string describe(const NormalizerWrapper& n);
std::string describe(const PreTokenizerWrapper& p);
std::string describe(const PostProcessorWrapper& p);
std::string describe(const DecoderWrapper& d);

// A model that every component test can stand beside.
inline constexpr std::string_view kTinyModel = R"({"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"})";

// The error text of reading `text`, or "ok".
inline std::string read_error(std::string_view text) {
  auto parts = read_tokenizer_parts(text);
  if (parts) return "ok";
  return parts.error().reader_text();
}

// The message of reading `text`, without its place, or "ok".
inline std::string read_message(std::string_view text) {
  auto parts = read_tokenizer_parts(text);
  if (parts) return "ok";
  return parts.error().message;
}

// Reads `description` as the root key `key` beside a small model; the built component's
// description, or the error message.
inline std::string component(std::string_view key, std::string_view description) {
  std::string doc = "{\"model\": " + std::string(kTinyModel) + ", \"" + std::string(key) + "\": " +
                    std::string(description) + "}";
  auto parts = read_tokenizer_parts(doc);
  if (!parts) return "error: " + parts.error().message;
  if (key == "normalizer") return parts->normalizer ? describe(*parts->normalizer) : "none";
  if (key == "pre_tokenizer") return parts->pre_tokenizer ? describe(*parts->pre_tokenizer) : "none";
  if (key == "post_processor") return parts->post_processor ? describe(*parts->post_processor) : "none";
  if (key == "decoder") return parts->decoder ? describe(*parts->decoder) : "none";
  return "?";
}

// Reads `description` as the model; the model kind's name, or the error message.
inline std::string model(std::string_view description) {
  std::string doc = "{\"model\": " + std::string(description) + "}";
  auto parts = read_tokenizer_parts(doc);
  if (!parts) return "error: " + parts.error().message;
  constexpr std::string_view names[] = {"BPE", "WordPiece", "WordLevel", "Unigram"};
  return std::string(names[parts->model->kind().index()]);
}

}  // namespace lexmint::reader::testing
