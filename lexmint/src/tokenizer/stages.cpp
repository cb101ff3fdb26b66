/*
 * Reads and edits a Tokenizer's decoder, normalizer and pre-tokenizer settings. It summarizes the
 * decoder chain into DecoderTraits, names the decoder's type, and strips the Prepend normalizer
 * and Metaspace prepending so no prefix is added.
 */
#include "lexmint/stages.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "vantro/base/utf8.hpp"

namespace lexmint {

namespace {

// Descends into Sequence decoders in order, so when several Replace decoders qualify, the last one
// sets space. space is taken only from a Replace that produces " " from exactly one complete,
// valid UTF-8 character.
void collect_traits(const DecoderWrapper& d, DecoderTraits& traits) {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ByteLevel>) {
          traits.byte_level = true;
        } else if constexpr (std::is_same_v<T, decoders::ByteFallback>) {
          traits.byte_fallback = true;
        } else if constexpr (std::is_same_v<T, decoders::Sequence>) {
          for (const auto& x : k.decoders) collect_traits(x, traits);
        } else if constexpr (std::is_same_v<T, Replace>) {
          const auto& p = k.pattern();
          if (k.content() == " " && p.kind == PatternSetting::Kind::String && !p.value.empty()) {
            auto scan = vantro::utf8::scan_char(p.value);
            if (scan.complete && scan.valid == p.value.size()) traits.space = p.value;
          }
        }
      },
      d.kind());
}

// In the order of DecoderWrapper::Kind.
constexpr std::string_view kDecoderTypeNames[] = {"BPE",      "ByteLevel", "WordPiece", "Metaspace", "CTC",
                                                  "Sequence", "Replace",   "Fuse",      "Strip",     "ByteFallback"};
// Only the count is checked; the order of the names must still follow the variant by hand.
static_assert(std::size(kDecoderTypeNames) == std::variant_size_v<DecoderWrapper::Kind>);

// Drops Prepend at any depth. A Sequence left empty is removed as a whole, so the caller may end
// up with no normalizer.
std::optional<NormalizerWrapper> without_prepend(NormalizerWrapper n) {
  if (std::holds_alternative<normalizers::Prepend>(n.kind)) return std::nullopt;
  if (auto* seq = std::get_if<normalizers::Sequence>(&n.kind)) {
    std::vector<NormalizerWrapper> kept;
    for (auto& m : seq->normalizers)
      if (auto k = without_prepend(std::move(m))) kept.push_back(std::move(*k));
    if (kept.empty()) return std::nullopt;
    seq->normalizers = std::move(kept);
  }
  return n;
}

void never_prepend(PreTokenizerWrapper& p) {
  // Rebuilt with the same replacement and split; only the prepend scheme changes.
  if (auto* m = std::get_if<Metaspace>(&p.kind)) {
    *m = Metaspace(m->replacement(), PrependScheme::Never, m->split());
  } else if (auto* seq = std::get_if<pre_tokenizers::Sequence>(&p.kind)) {
    for (auto& q : seq->pre_tokenizers) never_prepend(q);
  }
}

}  // namespace

DecoderTraits decoder_traits(const Tokenizer& tokenizer) {
  DecoderTraits traits;
  if (tokenizer.decoder()) collect_traits(*tokenizer.decoder(), traits);
  return traits;
}

std::optional<std::string_view> decoder_type_name(const Tokenizer& tokenizer) {
  if (!tokenizer.decoder()) return std::nullopt;
  return kDecoderTypeNames[tokenizer.decoder()->kind().index()];
}

void stop_prepending(Tokenizer& tokenizer) {
  if (tokenizer.normalizer()) tokenizer.set_normalizer(without_prepend(*tokenizer.normalizer()));
  if (tokenizer.pre_tokenizer()) {
    // Edited on a copy and set back, since the getter returns a const reference.
    PreTokenizerWrapper p = *tokenizer.pre_tokenizer();
    never_prepend(p);
    tokenizer.set_pre_tokenizer(std::move(p));
  }
}

// The reference points into the tokenizer's stages, which assignment replaces and destruction
// frees.
const std::unordered_map<TokenId, AddedToken>& added_tokens_by_id(const Tokenizer& tokenizer) {
  return tokenizer.added_vocabulary().id_to_added();
}

}  // namespace lexmint
