/*
 * Encodes text with a byte-level BPE model straight into an Encoding when the configured
 * pre-tokenizer amounts to a byte-level word split, which byte_level_word_split checks. Each plain
 * run of text goes through Writer::words, which scans its words, BPE-encodes each one and pushes
 * the token ids, texts, word indices and offsets. Added tokens go through Writer::added_token
 * instead. encode_byte_level_words works on normalized splits and maps bytes through their
 * alignments, while encode_byte_level_text works on raw text and widens offsets to whole UTF-8
 * characters. Both end with Writer::finish.
 */
#include "lexmint/byte_level_route.hpp"

#include <cstdint>
#include <variant>

#include "lexmint/byte_level.hpp"
#include "lexmint/word_scanner.hpp"
#include "vantro/base/utf8.hpp"

namespace lexmint {

// Returns nullopt when the route does not apply, otherwise whether to prefix a space. A lone
// ByteLevel qualifies only with use_regex on and passes its add_prefix_space through. A two-part
// Sequence qualifies only as an isolated, non-inverted Split on exactly byte_level_word_pattern()
// followed by a ByteLevel with neither regex nor prefix space, hence false.
std::optional<bool> byte_level_word_split(const PreTokenizerWrapper& pre_tokenizer) {
  if (const auto* b = std::get_if<ByteLevel>(&pre_tokenizer.kind)) {
    if (b->use_regex) return b->add_prefix_space;
    return std::nullopt;
  }
  const auto* seq = std::get_if<pre_tokenizers::Sequence>(&pre_tokenizer.kind);
  if (seq == nullptr || seq->pre_tokenizers.size() != 2) return std::nullopt;
  const auto* split = std::get_if<pre_tokenizers::Split>(&seq->pre_tokenizers[0].kind);
  const auto* b = std::get_if<ByteLevel>(&seq->pre_tokenizers[1].kind);
  if (split == nullptr || b == nullptr || b->use_regex || b->add_prefix_space || split->invert() ||
      split->behavior() != SplitDelimiterBehavior::Isolated || split->pattern().kind != PatternSetting::Kind::Regex ||
      split->pattern().value != byte_level_word_pattern()) {
    return std::nullopt;
  }
  return false;
}

namespace {

// Writes the encoding's lists directly. Their capacity is set once, from the tokens per byte of the
// first stretch of a long text, so that a long text's lists are neither copied as they grow nor
// much larger than needed.
class Writer {
 public:
  Writer(const models::BPE& model, const models::ByteBpe& bpe, std::uint32_t type_id, std::size_t bytes)
      : model_(model), bpe_(bpe), type_id_(type_id), total_(bytes) {
    // Short texts reserve at once, half a slot per byte plus 8, so 1000 bytes reserve 508. Texts
    // of kSample bytes or more wait for estimate().
    if (bytes < kSample) reserve(bytes / 2 + 8);
  }

  // Each added token counts as a word of its own.
  void added_token(TokenId id, std::string value, Offsets offsets) {
    push(id, std::move(value), offsets);
    ++word_;
  }

  // The tokens of every word of `text`; `span(first, last)` gives the input offsets of the bytes
  // [first, last] of `text`.
  template <typename Span>
  void words(std::string_view text, Span&& span) {
    scan_byte_level_words(text, [&](std::size_t start, std::size_t end) {
      pieces_.clear();
      // pieces_ is one buffer reused for every word. Piece starts are relative to the word, hence
      // start + piece.start below.
      bpe_.encode_word(text.substr(start, end - start), pieces_);
      for (const models::BytePiece& piece : pieces_) {
        const std::size_t first = start + piece.start;
        const std::string* value = model_.token_text(piece.id);
        // A piece whose id has no text in the model gets an empty string. The span is inclusive,
        // so its last byte is first + len - 1.
        push(piece.id, value == nullptr ? std::string() : *value, span(first, first + piece.len - 1));
      }
      ++word_;
      seen_ += end - start;
      // seen_ counts word bytes only, and the estimate runs once, at the word that brings it to
      // kSample.
      if (!estimated_ && seen_ >= kSample) estimate();
    });
  }

  // Consumes the writer. Every token gets type_id_, plus two further lists, one of n zeros and one
  // of n ones.
  Encoding finish() && {
    const std::size_t n = ids_.size();
    return Encoding(std::move(ids_), std::vector<std::uint32_t>(n, type_id_), std::move(tokens_), std::move(words_),
                    std::move(offsets_), std::vector<std::uint32_t>(n, 0), std::vector<std::uint32_t>(n, 1));
  }

 private:
  static constexpr std::size_t kSample = 1u << 16;

  void push(TokenId id, std::string value, Offsets offsets) {
    ids_.push_back(id);
    tokens_.push_back(std::move(value));
    words_.emplace_back(word_);
    offsets_.push_back(offsets);
  }
  void reserve(std::size_t n) {
    ids_.reserve(n);
    tokens_.reserve(n);
    words_.reserve(n);
    offsets_.reserve(n);
  }
  void estimate() {
    estimated_ = true;
    const double per_byte = static_cast<double>(ids_.size()) / static_cast<double>(seen_);
    // For example, 16384 tokens over 65536 seen bytes is 0.25 per byte, and 1,000,000 total bytes
    // then reserve 0.25 × 1.3 × 1,000,000 + 64 = 325,064 slots.
    reserve(static_cast<std::size_t>(per_byte * 1.3 * static_cast<double>(total_)) + 64);
  }

  const models::BPE& model_;
  const models::ByteBpe& bpe_;
  std::uint32_t type_id_;
  std::size_t total_;
  std::size_t seen_ = 0;
  bool estimated_ = false;
  std::vector<TokenId> ids_;
  std::vector<std::string> tokens_;
  std::vector<std::optional<std::uint32_t>> words_;
  std::vector<Offsets> offsets_;
  std::vector<models::BytePiece> pieces_;
  std::uint32_t word_ = 0;
};

}  // namespace

Result<Encoding> encode_byte_level_words(PreTokenizedString p, const models::BPE& model, const models::ByteBpe& bpe,
                                         bool add_prefix_space, std::uint32_t type_id) {
  std::vector<PreTokenizedString::Split> splits = std::move(p).take_splits();
  std::size_t bytes = 0;
  // The total is taken before any prefix space is added, so it can fall a few bytes short.
  for (const auto& s : splits) bytes += s.normalized.len();
  Writer out(model, bpe, type_id, bytes);
  for (auto& split : splits) {
    NormalizedString& n = split.normalized;
    if (split.tokens) {
      for (Token& t : *split.tokens) {
        // Splits that already hold tokens keep them. Their offsets are mapped to the original when
        // possible and otherwise kept as given.
        auto r = n.to_original_range(t.offsets.first, t.offsets.second);
        out.added_token(t.id, std::move(t.value),
                        r ? Offsets{n.original_start() + r->first, n.original_start() + r->second} : t.offsets);
      }
      continue;
    }
    if (add_prefix_space && !n.get().starts_with(' ')) n.prepend(" ");
    const std::vector<Offsets>& align = n.alignments();
    const std::size_t base = n.original_start();
    out.words(n.get(), [&](std::size_t first, std::size_t last) {
      // Read after prepend, so the added space has an alignment too. last is inclusive, so the
      // range ends at the last byte's original end.
      return Offsets{base + align[first].first, base + align[last].second};
    });
  }
  return std::move(out).finish();
}

Result<Encoding> encode_byte_level_text(std::string_view text, const AddedVocabulary& added, const models::BPE& model,
                                        const models::ByteBpe& bpe, bool add_prefix_space, std::uint32_t type_id) {
  // Each range is either an added token (with an id) or plain text to encode as words.
  VANTRO_TRY_ASSIGN(auto ranges, added.split_unnormalized(text));
  Writer out(model, bpe, type_id, text.size());
  // Every byte stands for the whole character it belongs to.
  const auto char_start = [&](std::size_t b) {
    while (b > 0 && !vantro::utf8::is_boundary(text, b)) --b;
    return b;
  };
  // Exclusive end of the character holding byte b. For a two-byte character at 0..2, char_end(0)
  // and char_end(1) are both 2, and char_start(1) is 0.
  const auto char_end = [&](std::size_t b) {
    for (++b; b < text.size() && !vantro::utf8::is_boundary(text, b);) ++b;
    return b;
  };
  std::string prefixed;
  for (const auto& r : ranges) {
    if (r.id) {
      out.added_token(*r.id, std::string(text.substr(r.start, r.end - r.start)), Offsets{r.start, r.end});
      continue;
    }
    const std::size_t s = r.start;
    // The space is prefixed to each plain range that does not start with one, not only to the
    // first.
    if (add_prefix_space && text[s] != ' ') {
      // The added space stands for the first character, as that character does.
      prefixed.assign(1, ' ');
      prefixed.append(text.substr(s, r.end - s));
      out.words(prefixed, [&](std::size_t first, std::size_t last) {
        // Index 0 of prefixed is the space, so range byte i sits at index i + 1. For "hi" at s =
        // 0, the token " h" (0..1) gets {0, 1} and "i" (2..2) gets {1, 2}.
        return Offsets{first == 0 ? s : char_start(s + first - 1), last == 0 ? char_end(s) : char_end(s + last - 1)};
      });
    } else {
      out.words(text.substr(s, r.end - s), [&](std::size_t first, std::size_t last) {
        return Offsets{char_start(s + first), char_end(s + last)};
      });
    }
  }
  return std::move(out).finish();
}

}  // namespace lexmint
