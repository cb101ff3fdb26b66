/*
 * Builds the tokenizer context behind a C tokenizer handle and implements that environment's
 * tokenization. new_tokenizer_from_init checks the init record and gathers the vocabulary, either
 * from length and byte arrays or from tokenizer JSON. It builds the token trie with its
 * end-of-sequence ids and wraps it in a CTokEnv together with the host callback. A slicer and a
 * parser context are then layered on top. At run time tokenize_bytes routes bytes through
 * host_tokenize, which calls the host function and falls back to greedy trie tokenization whenever
 * the host's answer cannot be used, always checking ids against the trie's vocabulary size.
 */
#include "capi/c_tokenizer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "capi/tokenizer_json.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/json.hpp"

namespace quadrel::capi {

namespace {

// Copies exactly n bytes, so embedded NULs and non-UTF-8 token bytes are kept.
std::string bytes_of(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

// The host function is asked with a guessed buffer and returns the count it needs, so a too-small
// guess costs a second call.
std::vector<lattix::TokenId> CTokEnv::host_tokenize(lattix::BytesView bytes) const {
  if (fn_ == nullptr) return trie_.greedy_tokenize(bytes);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The first guess is one id per four bytes plus five spare slots: 8 bytes get 7 slots.
  std::vector<std::uint32_t> ids(bytes.size() / 4 + 5, 0);
  const std::size_t capacity = ids.size();
  const std::size_t n = fn_(context_, p, bytes.size(), ids.data(), capacity);
  // If the host reports, say, 12 ids for those 8 bytes, it is called again with exactly 12 slots.
  if (n > capacity) {
    // A count no tokenization of these bytes can reach is a broken host: keep the text intact.
    if (n > 4 * bytes.size() + 1024) return trie_.greedy_tokenize(bytes);
    ids.assign(n, 0);
    fn_(context_, p, bytes.size(), ids.data(), n);
  } else {
    // Trims the unused tail of the first buffer.
    ids.resize(n);
  }
  // Every returned id must lie below the trie's vocabulary size; one id outside it discards the
  // whole host answer in favour of the trie.
  for (std::uint32_t id : ids)
    if (id >= trie_.vocab_size()) return trie_.greedy_tokenize(bytes);
  return ids;
}

// The constructor folds a missing host function into text_only_ being false, so without text_only,
// or for valid UTF-8, all bytes go to host_tokenize in one call.
std::vector<lattix::TokenId> CTokEnv::tokenize_bytes(lattix::BytesView bytes) const {
  if (!text_only_ || vantro::utf8::is_valid(bytes)) return host_tokenize(bytes);
  // Valid runs go to the host, the bytes between them are tokenized over the trie.
  std::vector<lattix::TokenId> out;
  // run marks where the current stretch of complete characters began, and i is the scan position.
  std::size_t i = 0, run = 0;
  auto append = [&](std::vector<lattix::TokenId> ids) { out.insert(out.end(), ids.begin(), ids.end()); };
  while (i < bytes.size()) {
    const auto scan = vantro::utf8::scan_char(bytes.substr(i));
    if (scan.complete) {
      i += scan.valid;
      continue;
    }
    if (i > run) append(host_tokenize(bytes.substr(run, i - run)));
    // At least one byte is consumed, so the loop always advances; for bytes a, 0xFF, b the host
    // gets "a", the trie gets the single 0xFF byte, and the host gets "b".
    const std::size_t bad = std::max<std::size_t>(scan.valid, 1);
    append(trie_.greedy_tokenize(bytes.substr(i, bad)));
    i += bad;
    run = i;
  }
  // Flushes the stretch of complete characters after the last incomplete one.
  if (i > run) append(host_tokenize(bytes.substr(run, i - run)));
  return out;
}

// Each refusal becomes a CapiError: Argument for caller mistakes, Tokenizer for refusals by the
// trie, slicer or parser context, and OutOfMemory when those report it.
Result<std::shared_ptr<const TokenizerContext>> new_tokenizer_from_init(const QdlTokenizerInitV2& init) {
  if (init.tokenize_fn == nullptr && !init.use_approximate_greedy_tokenize_fn)
    return CapiError::fail(CapiError::Kind::Argument, "Either tokenize_fn or use_approximate_greedy_tokenize_fn must be set");
  if (init.vocab_size >= lattix::NO_TOKEN)
    return CapiError::fail(CapiError::Kind::Argument, fmt::format("vocab_size {} is too large; token ids must be below {}",
                                                       init.vocab_size, lattix::NO_TOKEN));

  std::vector<std::string> words;
  if (init.tokenizer_json == nullptr) {
    if (init.token_lens == nullptr || init.token_bytes == nullptr)
      return CapiError::fail(CapiError::Kind::Argument, "token_lens and token_bytes must be set");
    // Token i is token_lens[i] bytes starting at the sum of the earlier lengths, so lengths 2 and
    // 3 give the slices [0,2) and [2,5).
    words.reserve(init.vocab_size);
    std::uint64_t offset = 0;  // 64 bits: lengths near 2^32 must not wrap around
    for (std::uint32_t i = 0; i < init.vocab_size; ++i) {
      words.push_back(bytes_of(init.token_bytes + offset, init.token_lens[i]));
      offset += init.token_lens[i];
    }
  } else {
    const std::string_view text(init.tokenizer_json);
    if (!vantro::utf8::is_valid(text)) return CapiError::fail(CapiError::Kind::Argument, "Invalid UTF-8 in tokenizer_json");
    auto doc = vantro::document::parse_json(text);
    if (!doc)
      return CapiError::fail(CapiError::Kind::Tokenizer, fmt::format("Invalid JSON in tokenizer_json: {}", doc.error().reader_text()));
    VANTRO_TRY_ASSIGN(auto table, read_tokenizer_json(*doc));
    words = std::move(table);
    // Pads with empty words so a declared vocab_size above the JSON table still has ids; a larger
    // table is kept whole and sets the vocabulary size below.
    if (words.size() < init.vocab_size) words.resize(init.vocab_size);
  }

  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = init.eos_id;
  // eos_id always comes first and any extra ids follow it; duplicates are kept.
  std::vector<lattix::TokenId> eos{init.eos_id};
  if (init.extra_eos_tokens != nullptr)
    eos.insert(eos.end(), init.extra_eos_tokens, init.extra_eos_tokens + init.extra_eos_count);
  // Every end-of-sequence id, the lone eos_id included, must name a token: masks are written at it.
  for (lattix::TokenId t : eos)
    if (t >= info.vocab_size)
      return CapiError::fail(CapiError::Kind::Argument,
                  fmt::format("EOS token ID {} is out of range (vocab_size={})", t, info.vocab_size));
  auto trie = lattix::TokenTrie::from_words(info, words);
  if (!trie) return CapiError::fail(CapiError::Kind::Tokenizer, trie.error().display());
  // The trie is rebuilt with the full set only when extra ids exist; a lone eos_id is already
  // carried by the TrieInfo.
  if (eos.size() > 1) {
    auto with_eos = trie->set_eos_tokens(eos);
    if (!with_eos) return CapiError::fail(CapiError::Kind::Tokenizer, with_eos.error().display());
    trie = std::move(with_eos);
  }
  auto env = std::make_shared<const CTokEnv>(std::move(*trie), init.tokenize_fn, init.tokenize_context,
                                             init.tokenize_text_only);

  std::vector<std::string> slices;
  if (init.slice_regexes == nullptr) {
    // A NULL slice list means the defaults, while a non-NULL list is read up to its NULL
    // terminator, so a list whose first entry is NULL gives no slices.
    slices = default_slices();
  } else {
    for (const char* const* s = init.slice_regexes; *s != nullptr; ++s) {
      if (!vantro::utf8::is_valid(*s)) return CapiError::fail(CapiError::Kind::Argument, "Invalid UTF-8 in slice");
      slices.emplace_back(*s);
    }
  }
  auto slicer = Slicer::create(env, std::move(slices));
  if (!slicer)
    return CapiError::fail(slicer.error().kind() == QuadrelError::Kind::OutOfMemory ? CapiError::Kind::OutOfMemory
                                                                         : CapiError::Kind::Tokenizer,
                slicer.error().display());
  std::vector<std::string> slice_list = (*slicer)->slices();
  auto parser_ctx = ParserContext::create(env, InferenceCapabilities{}, std::make_shared<const SlicerBiasComputer>(*slicer),
                                          std::move(slice_list));
  if (!parser_ctx)
    return CapiError::fail(parser_ctx.error().kind() == QuadrelError::Kind::OutOfMemory ? CapiError::Kind::OutOfMemory
                                                                             : CapiError::Kind::Tokenizer,
                parser_ctx.error().display());
  // Built mutable, then handed out as const so every handle shares it read-only.
  auto ctx = std::make_shared<TokenizerContext>();
  ctx->env = std::move(env);
  ctx->parser_ctx = std::move(*parser_ctx);
  return std::shared_ptr<const TokenizerContext>(std::move(ctx));
}

}  // namespace quadrel::capi
