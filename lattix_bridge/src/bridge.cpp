// Token byte strings from a tokenizer's vocabulary, and the environment that tokenizes through it.
#include "lattix_bridge/bridge.hpp"

#include <algorithm>
#include <map>
#include <new>

#include <fmt/format.h>

#include "lattix/byte_level.hpp"
#include "lexmint/stages.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/utf8.hpp"

namespace lattix_bridge {

namespace {

// Target name for the diagnostics written from this file.
constexpr std::string_view kTarget = "lattix_bridge";

// What escapes building a bridge: memory ran out (the bodies throw nothing else).
std::unexpected<BridgeError> out_of_memory(const vantro::base::Failure&) {
  // Handler passed to guard: any Failure becomes an OutOfMemory error, and the failure's details
  // are dropped.
  return std::unexpected(BridgeError::out_of_memory());
}

// Gives the "Some(name)" or "None" text used in the UnknownDecoder message.
std::string decoder_debug(const lexmint::Tokenizer& tokenizer) {
  const auto name = lexmint::decoder_type_name(tokenizer);
  return name ? fmt::format("Some({})", *name) : "None";
}

// Returns -1 for a non-hex character; callers test for a negative value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Flagged tokens are special, and so is non-empty content that both starts with '<' and ends with
// '>'; empty unflagged content is not special.
bool is_special_content(const lexmint::AddedToken& t) {
  return t.special || (!t.content.empty() && t.content.front() == '<' && t.content.back() == '>');
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // Returning early for an empty pattern keeps find from matching the same position forever.
  if (from.empty() || from == to) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (true) {
    const auto j = text.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(text.substr(i, j - i));
    out.append(to);
    // The search resumes after the replaced text, so matches do not overlap and inserted text is
    // never scanned again.
    i = j + from.size();
  }
  out.append(text.substr(i));
  return out;
}

// Token environment over the bridged tokenizer and the trie built from its bytes. Every tokenize
// variant goes through split_utf8, so the tokenizer only ever sees valid UTF-8 runs, and invalid
// bytes go to the trie.
class BridgeEnv final : public lattix::TokEnv {
 public:
  BridgeEnv(BridgeTokenizer bridge, lattix::TokenTrie trie) : bridge_(std::move(bridge)), trie_(std::move(trie)) {}

  const lattix::TokenTrie& trie() const override { return trie_; }
  std::vector<lattix::TokenId> tokenize_bytes(lattix::BytesView bytes) const override {
    return split_utf8(bytes, [&](std::string_view s) { return encode_or_trie(s); });
  }
  std::vector<lattix::TokenId> tokenize_text(std::string_view text) const override { return tokenize_bytes(text); }
  std::vector<lattix::TokenId> tokenize_text_special(std::string_view text) const override {
    return tokenize_bytes_special(text);
  }
  // Each valid run is first split at special texts by the trie; only the pieces between those
  // texts reach the tokenizer.
  std::vector<lattix::TokenId> tokenize_bytes_special(lattix::BytesView bytes) const override {
    return split_utf8(bytes, [&](std::string_view s) {
      return trie_.tokenize_special_text(s, [&](lattix::BytesView t) { return encode_or_trie(t); });
    });
  }
  lattix::TokenId eos_token() const override { return trie_.info().eos_id; }
  bool canonical_tokenization() const override { return true; }

  // `tokenize_bytes` that reports a tokenizer failure instead of working around it.
  Result<std::vector<lattix::TokenId>> try_tokenize_bytes(lattix::BytesView bytes) const {
    // Only the first failure is kept. Later runs are still encoded and invalid bytes are still
    // greedily tokenized, but the ids are thrown away if anything failed.
    std::optional<BridgeError> failed;
    auto ids = split_utf8(bytes, [&](std::string_view s) {
      auto r = encode(s);
      if (r) return std::move(*r);
      if (!failed) failed = r.error();
      return std::vector<lattix::TokenId>{};
    });
    if (failed) return std::unexpected(*failed);
    return ids;
  }

 private:
  Result<std::vector<lattix::TokenId>> encode(std::string_view text) const {
    // Empty text yields no ids without calling the tokenizer.
    if (text.empty()) return std::vector<lattix::TokenId>{};
    auto e = bridge_.tokenizer().encode(text, false);
    if (!e) return BridgeError::fail(BridgeError::Kind::Tokenizer, fmt::format("tokenizer error: {}", e.error().display()));
    return e->ids();
  }

  // The infallible operations keep the text when the tokenizer refuses it: the trie's greedy
  // tokenization covers every byte string of a byte-level or byte-fallback vocabulary.
  std::vector<lattix::TokenId> encode_or_trie(std::string_view text) const {
    auto r = encode(text);
    if (r) return std::move(*r);
    vantro::diag::error(kTarget, r.error().display());
    // The failure is logged and the text is still covered, by greedy trie tokenization.
    return trie_.greedy_tokenize(text);
  }

  template <class F>
  std::vector<lattix::TokenId> split_utf8(std::string_view bytes, F&& valid_run) const {
    std::vector<lattix::TokenId> out;
    std::size_t i = 0, run = 0;
    auto flush = [&](std::size_t end) {
      if (end > run) {
        auto ids = valid_run(bytes.substr(run, end - run));
        out.insert(out.end(), ids.begin(), ids.end());
      }
    };
    while (i < bytes.size()) {
      const auto scan = vantro::utf8::scan_char(bytes.substr(i));
      if (scan.complete) {
        i += scan.valid;
        continue;
      }
      flush(i);
      const std::size_t bad = std::max<std::size_t>(scan.valid, 1);
      auto ids = trie_.greedy_tokenize(bytes.substr(i, bad));
      out.insert(out.end(), ids.begin(), ids.end());
      i += bad;
      run = i;
    }
    // Flushes the valid run left at the end of the input, if any.
    flush(i);
    return out;
  }

  BridgeTokenizer bridge_;
  lattix::TokenTrie trie_;
};

}  // namespace

const std::vector<char32_t>& byte_level_chars() {
  // Built once, on the first call, as a char32_t copy of the lattix table.
  static const std::vector<char32_t> table(lattix::byte_level_chars().begin(), lattix::byte_level_chars().end());
  return table;
}

Result<std::vector<lattix::TokenId>> try_tokenize_bytes(const lattix::TokEnv& env, lattix::BytesView bytes) {
  return vantro::base::guard(out_of_memory, [&]() -> Result<std::vector<lattix::TokenId>> {
    // Only bridge environments can report tokenizer errors; any other environment uses its
    // infallible tokenize_bytes.
    if (const auto* bridge = dynamic_cast<const BridgeEnv*>(&env)) return bridge->try_tokenize_bytes(bytes);
    return env.tokenize_bytes(bytes);
  });
}

Result<BridgeTokenizer> BridgeTokenizer::from_tokenizer(lexmint::Tokenizer tokenizer) {
  return vantro::base::guard(out_of_memory, [&]() -> Result<BridgeTokenizer> {
    lexmint::stop_prepending(tokenizer);
    const lexmint::DecoderTraits facts = lexmint::decoder_traits(tokenizer);
    // Vocabularies that are neither byte-level nor byte-fallback are refused with UnknownDecoder.
    if (!facts.byte_level && !facts.byte_fallback)
      return BridgeError::fail(BridgeError::Kind::UnknownDecoder, fmt::format("can't determine decoder type: {}", decoder_debug(tokenizer)));

    BridgeTokenizer b(std::move(tokenizer));
    const std::size_t vocab = b.tokenizer_.get_vocab_size(true);
    // Sizes at or above NO_TOKEN are refused, so every id stays below it and fits in 32 bits.
    if (vocab >= lattix::NO_TOKEN)
      return BridgeError::fail(BridgeError::Kind::Trie, fmt::format("vocabulary of {} tokens is too large", vocab));
    b.info_.vocab_size = static_cast<std::uint32_t>(vocab);
    // Every id starts with empty bytes; ids that get no name or content below keep them.
    b.token_bytes_.assign(vocab, {});

    std::map<lattix::TokenId, const lexmint::AddedToken*> added;
    // The map is ordered by id, so when several added tokens match EOS or a role, the highest id
    // is assigned last and wins.
    for (const auto& [id, tok] : lexmint::added_tokens_by_id(b.tokenizer_)) added.emplace(id, &tok);
    std::vector<bool> special(vocab, false);
    static const std::pair<std::string_view, std::optional<std::uint32_t> lattix::TrieInfo::*> kOptionalRoles[] = {
        {"<|end|>", &lattix::TrieInfo::end_of_turn_id}, {"<|eot_id|>", &lattix::TrieInfo::end_of_turn_id},
        {"<|im_end|>", &lattix::TrieInfo::end_of_turn_id}, {"<unk>", &lattix::TrieInfo::unk_id},
        {"<|unk|>", &lattix::TrieInfo::unk_id}, {"<pad>", &lattix::TrieInfo::pad_id}, {"<|pad|>", &lattix::TrieInfo::pad_id}};
    static const std::string_view kEos[] = {"</s>", "<eos>", "<|endoftext|>", "<|end_of_text|>",
                                            "<\xEF\xBD\x9C" "end\xE2\x96\x81" "of\xE2\x96\x81" "sentence\xEF\xBD\x9C>"};
    for (const auto& [id, tok] : added) {
      // Added ids outside the vocabulary are ignored.
      if (id >= vocab) continue;
      if (is_special_content(*tok)) {
        if (std::find(std::begin(kEos), std::end(kEos), tok->content) != std::end(kEos)) b.info_.eos_id = id;
        for (const auto& [name, role] : kOptionalRoles)
          if (tok->content == name) b.info_.*role = id;
        special[id] = true;
      } else {
        // The name loop below replaces this content whenever it finds a name for the id, except on
        // the byte-level path when a character fails to map.
        b.token_bytes_[id] = tok->content;
      }
    }
    const auto& chars = byte_level_chars();
    std::map<char32_t, unsigned char> from_char;
    // Inverse of the byte-level table: each of the 256 characters maps back to its byte.
    for (int i = 0; i < 256; ++i) from_char.emplace(chars[i], static_cast<unsigned char>(i));
    for (lattix::TokenId id = 0; id < vocab; ++id) {
      auto name = b.tokenizer_.id_to_token(id);
      // The id keeps whatever bytes it already has.
      if (!name) {
        vantro::diag::warn(kTarget, fmt::format("missing token: {}", id));
        continue;
      }
      if (special[id]) {
        // The marker byte in front of the name is what makes the trie treat the token as special.
        b.token_bytes_[id] = std::string(1, static_cast<char>(lattix::SPECIAL_TOKEN_MARKER)) + *name;
        continue;
      }
      if (facts.byte_fallback) {
        if (name->starts_with("<0x")) {
          const std::string& n = *name;
          const int hi = n.size() == 6 ? (n[3] == '+' ? 0 : hex_digit(n[3])) : -1;
          const int lo = n.size() == 6 ? hex_digit(n[4]) : -1;
          // Only exactly six characters ending in '>' are accepted; for example "<0x41>" gives hi
          // 4, lo 1 and the single byte 0x41.
          if (n.size() != 6 || n[5] != '>' || hi < 0 || lo < 0)
            return BridgeError::fail(BridgeError::Kind::InvalidTokenName,
                        fmt::format("invalid byte token name {} (id {}): expected <0xHH>", vantro::display::quoted(n), id));
          b.token_bytes_[id] = std::string(1, static_cast<char>(hi * 16 + lo));
        } else {
          // Ordinary byte-fallback names have the decoder's space symbol replaced by ' '.
          b.token_bytes_[id] = replace_all(*name, facts.space, " ");
        }
        continue;
      }
      std::string bytes;
      bool ok = true;
      // Each decoded character is mapped back to one byte. Invalid UTF-8 is decoded under the
      // replacement policy before lookup. The first character that fails to map stops the loop,
      // and the id keeps its earlier bytes.
      for (std::size_t i = 0; i < name->size();) {
        const auto [c, len, valid] = vantro::utf8::decode(*name, i, vantro::utf8::Policy::ReplaceMaximalSubpart);
        auto it = from_char.find(c);
        if (it == from_char.end()) {
          std::string ch;
          vantro::utf8::append(ch, c);
          vantro::diag::warn(kTarget, fmt::format("error: missing char: {} for {}", ch, vantro::display::quoted(*name)));
          ok = false;
          break;
        }
        bytes.push_back(static_cast<char>(it->second));
        i += len;
      }
      if (ok) b.token_bytes_[id] = std::move(bytes);
    }
    return b;
  });
}

Result<void> BridgeTokenizer::set_eos_token(lattix::TokenId id) {
  // The id must be below vocab_size.
  if (id >= info_.vocab_size)
    return BridgeError::fail(BridgeError::Kind::EosOutOfRange,
                fmt::format("EOS token ID {} is out of range (vocab_size={})", id, info_.vocab_size));
  info_.eos_id = id;
  return {};
}

Result<lattix::TokEnvHandle> BridgeTokenizer::into_trie_env(BridgeTokenizer bridge, std::optional<std::uint32_t> n_vocab) {
  return vantro::base::guard(out_of_memory, [&]() -> Result<lattix::TokEnvHandle> {
    lattix::TrieInfo info = bridge.info_;
    // Info and words are copied, so the bridge can still be moved whole into the environment
    // afterwards.
    std::vector<lattix::Bytes> words = bridge.token_bytes_;
    if (n_vocab) {
      // A smaller n_vocab is refused and an equal one adds nothing. With 10 words and n_vocab 12,
      // ids 10 and 11 become the marker byte plus "<[10]>" and "<[11]>".
      if (*n_vocab < words.size())
        return BridgeError::fail(BridgeError::Kind::VocabTooSmall, fmt::format("vocab size too small; {} vs {}", *n_vocab, words.size()));
      if (*n_vocab >= lattix::NO_TOKEN)
        return BridgeError::fail(BridgeError::Kind::Trie, fmt::format("vocabulary of {} tokens is too large", *n_vocab));
      for (std::uint32_t id = static_cast<std::uint32_t>(words.size()); id < *n_vocab; ++id)
        words.push_back(std::string(1, static_cast<char>(lattix::SPECIAL_TOKEN_MARKER)) + fmt::format("<[{}]>", id));
      info.vocab_size = *n_vocab;
    }
    auto trie = lattix::TokenTrie::from_words(info, words);
    // The trie's own message is carried under the Trie kind.
    if (!trie) return BridgeError::fail(BridgeError::Kind::Trie, trie.error().display());
    return std::make_shared<const BridgeEnv>(std::move(bridge), std::move(*trie));
  });
}

}  // namespace lattix_bridge
