// The tokenizer family and the version text.
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "capi/boundary.hpp"

using namespace quadrel::capi;

// The build passes the package versions; builds outside CMake (the fuzz scripts) do not.
#ifndef QUADREL_PACKAGE_VERSION
#define QUADREL_PACKAGE_VERSION "unknown"
#endif
#ifndef VEXIL_PACKAGE_VERSION
#define VEXIL_PACKAGE_VERSION "unknown"
#endif

namespace {

// Turns an init record into a tokenizer context. On failure it writes the context error into err
// and returns null.
QdlTokenizer* build(const QdlTokenizerInitV2& init, char* err, std::size_t err_len) {
  auto ctx = new_tokenizer_from_init(init);
  if (!ctx) {
    write_error(err, err_len, ctx.error().display());
    return nullptr;
  }
  return new QdlTokenizer{std::move(*ctx)};
}

// Copies at most cap ids but always returns the full count, so a caller can see the buffer was too
// small and retry. Example: 5 ids with cap 3 copies 3 and returns 5. A null out copies nothing.
std::size_t copy_tokens(const std::vector<lattix::TokenId>& ids, std::uint32_t* out, std::size_t cap) {
  const std::size_t n = out != nullptr ? std::min(ids.size(), cap) : 0;
  if (n > 0) std::memcpy(out, ids.data(), n * sizeof(std::uint32_t));
  return ids.size();
}

}  // namespace

extern "C" {

// Reads a caller struct that may be shorter or longer than this build's. It copies
// min(struct_size, sizeof) bytes into a zeroed local, so fields the caller lacks are zero and
// extra caller bytes are ignored.
QdlTokenizer* qdl_new_tokenizer_v2(const QdlTokenizerInitV2* tok_init, char* error_string, size_t error_string_len) {
  return c_guard<QdlTokenizer*>(
      nullptr, failure_into<QdlTokenizer>(error_string, error_string_len),
      [&]() -> QdlTokenizer* {
        if (tok_init == nullptr) {
          write_error(error_string, error_string_len, "tok_init is NULL");
          return nullptr;
        }
        // Anything shorter than kMin is refused with a message that tells the caller how to set
        // struct_size.
        constexpr std::size_t kMin = 16;
        if (tok_init->struct_size < kMin) {
          write_error(error_string, error_string_len,
                      fmt::format("QdlTokenizerInitV2.struct_size is {} but expected at least {}. Set struct_size = "
                                  "sizeof(QdlTokenizerInitV2).",
                                  tok_init->struct_size, kMin));
          return nullptr;
        }
        QdlTokenizerInitV2 init;
        std::memset(&init, 0, sizeof init);
        std::memcpy(&init, tok_init, std::min(tok_init->struct_size, sizeof init));
        return build(init, error_string, error_string_len);
      });
}

// Adapts the older init struct by copying its fields into a zeroed V2 with a full struct_size, so
// every V2-only field is zero. The null check runs here because this path is not wrapped in
// c_guard.
QdlTokenizer* qdl_new_tokenizer(const QdlTokenizerInit* tok_init, char* error_string, size_t error_string_len) {
  if (tok_init == nullptr) {
    write_error(error_string, error_string_len, "tok_init is NULL");
    return nullptr;
  }
  QdlTokenizerInitV2 v2;
  std::memset(&v2, 0, sizeof v2);
  v2.struct_size = sizeof v2;
  v2.vocab_size = tok_init->vocab_size;
  v2.eos_id = tok_init->eos_id;
  v2.token_lens = tok_init->token_lens;
  v2.token_bytes = tok_init->token_bytes;
  v2.tokenizer_json = tok_init->tokenizer_json;
  v2.tokenize_text_only = tok_init->tokenize_text_only;
  v2.tokenize_fn = tok_init->tokenize_fn;
  v2.use_approximate_greedy_tokenize_fn = tok_init->use_approximate_greedy_tokenize_fn;
  v2.tokenize_context = tok_init->tokenize_context;
  v2.slice_regexes = tok_init->slice_regexes;
  return qdl_new_tokenizer_v2(&v2, error_string, error_string_len);
}

QdlTokenizer* qdl_clone_tokenizer(const QdlTokenizer* tok) {
  if (tok == nullptr) return nullptr;
  // The clone is a new wrapper holding a copy of tok->ctx, and it needs its own
  // qdl_free_tokenizer.
  return c_guard<QdlTokenizer*>(nullptr, [&] { return new QdlTokenizer{tok->ctx}; });
}

// Deleting null is a no-op in C++, so freeing a null handle is allowed.
void qdl_free_tokenizer(QdlTokenizer* tok) { delete tok; }

// Returns the number of tokens the input produced, which can exceed output_tokens_len. It returns
// 0 for a null tokenizer or when tokenizing throws.
size_t qdl_tokenize_bytes(const QdlTokenizer* tok, const uint8_t* bytes, size_t bytes_len, uint32_t* output_tokens,
                          size_t output_tokens_len) {
  if (tok == nullptr) return 0;
  return c_guard<std::size_t>(0, [&] {
    const auto in = c_array(bytes, bytes_len);
    auto ids = tok->ctx->env->tokenize_bytes(lattix::BytesView(reinterpret_cast<const char*>(in.data()), in.size()));
    return copy_tokens(ids, output_tokens, output_tokens_len);
  });
}

size_t qdl_tokenize_bytes_marker(const QdlTokenizer* tok, const uint8_t* bytes, size_t bytes_len,
                                 uint32_t* output_tokens, size_t output_tokens_len) {
  if (tok == nullptr) return 0;
  return c_guard<std::size_t>(0, [&] {
    const auto in = c_array(bytes, bytes_len);
    auto [ids, fixed] =
        tok->ctx->env->tokenize_bytes_marker(lattix::BytesView(reinterpret_cast<const char*>(in.data()), in.size()));
    (void)fixed;
    return copy_tokens(ids, output_tokens, output_tokens_len);
  });
}

// Bit 0 of flags is passed to decode_with_specials. Bit 1 asks for UTF-8 repair, and if repair
// fails the raw bytes are written instead. A null tokenizer writes empty text.
size_t qdl_decode_tokens(const QdlTokenizer* tok, const uint32_t* tokens, size_t n_tokens, char* output,
                         size_t output_len, uint32_t flags) {
  if (tok == nullptr) return write_text(output, output_len, {});
  return c_guard<std::size_t>(0, [&] {
    std::string bytes = tok->ctx->env->trie().decode_with_specials(c_array(tokens, n_tokens), (flags & 1u) != 0);
    if ((flags & 2u) != 0) {
      auto valid = vantro::utf8::to_valid(bytes, vantro::utf8::Policy::ReplaceMaximalSubpart);
      if (valid) bytes = std::move(*valid);
    }
    return write_text(output, output_len, bytes);
  });
}

size_t qdl_stringify_tokens(const QdlTokenizer* tok, const uint32_t* tokens, size_t n_tokens, char* output,
                            size_t output_len) {
  if (tok == nullptr) return write_text(output, output_len, {});
  return c_guard<std::size_t>(0, [&] {
    // The true argument is passed to describe_tokens, the same way for every call.
    return write_text(output, output_len, tok->ctx->env->trie().describe_tokens(c_array(tokens, n_tokens), true));
  });
}

// The string is built once on the first call, as a function-local static. The pointer stays valid
// for the rest of the program.
const char* qdl_get_version(void) {
  static const std::string text = fmt::format("quadrel@{} vexil@{}", QUADREL_PACKAGE_VERSION, VEXIL_PACKAGE_VERSION);
  return text.c_str();
}

}  // extern "C"
