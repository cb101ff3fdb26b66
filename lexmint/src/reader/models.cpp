// The model family of a tokenizer file, and the conversions its records need.
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "lexmint/vocab.hpp"
#include "reader/components.hpp"
#include "reader/fields.hpp"
#include "vantro/base/utf8.hpp"

namespace lexmint::reader {

using doc::Presence;
using doc::RecordDesc;
using doc::TypeFamilyDesc;

namespace {

// A vocabulary: every entry as written (a later key replacing an earlier one), ids as u32.
std::expected<Vocab, ReadError> read_vocab(Ctx& c) {
  // The map is read in place from the source's current value. Nothing is consumed until the skip
  // at the end, so the source moves past the map only after every entry has converted.
  VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
  const Value& map = src->current();
  if (map.kind() != Value::Kind::Map) return std::unexpected(src->invalid_type("a map"));
  Vocab vocab;
  vocab.reserve(map.entries().size());
  for (const doc::Entry& e : map.entries()) {
    TokenId id = 0;
    // Unsigned numbers that fit TokenId take the fast path. Anything else (a signed or float
    // number, a number too large, a string) goes through the document layer's u32 reader on a
    // source holding just that entry. That reader decides whether it is accepted and supplies any
    // failure text.
    if (e.value.kind() == Value::Kind::U64 && e.value.as_u64() <= std::numeric_limits<TokenId>::max()) {
      id = static_cast<TokenId>(e.value.as_u64());
    } else {
      ContentSource value(e.value, src->view());
      Ctx vc(value, false);
      VANTRO_TRY_ASSIGN(id, doc::Reader<std::uint32_t>::read(vc, {}));
    }
    vocab.insert_or_assign(std::string(e.key.text()), id);
  }
  VANTRO_TRY(src->skip());
  return vocab;
}

// Merges: all pairs of strings, else all "a b" strings.
struct MergeList {
  bool strings = false;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::vector<std::string_view> lines;
};

// The whole sequence is tried as pairs first, then as strings. An empty sequence is accepted as an
// empty pair list. A mix such as [["a","b"],"c d"] fails both attempts and gets the untagged-enum
// message, as does any value that is not a sequence.
std::expected<MergeList, ReadError> read_merges(Ctx& c) {
  VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
  const Value& v = src->current();
  MergeList out;
  if (v.kind() == Value::Kind::Seq) {
    const auto& items = v.items();
    bool pairs_ok = true;
    out.pairs.reserve(items.size());
    for (const auto& item : items) {
      if (item.kind() != Value::Kind::Seq || item.items().size() != 2 || !item.items()[0].is_string() ||
          !item.items()[1].is_string()) {
        pairs_ok = false;
        break;
      }
      out.pairs.emplace_back(item.items()[0].text(), item.items()[1].text());
    }
    if (pairs_ok) {
      VANTRO_TRY(src->skip());
      return out;
    }
    // Drops the pairs gathered before the first mismatch so the string attempt starts from
    // nothing.
    out.pairs = {};
    bool lines_ok = true;
    out.lines.reserve(items.size());
    for (const auto& item : items) {
      if (!item.is_string()) {
        lines_ok = false;
        break;
      }
      out.lines.push_back(item.text());
    }
    if (lines_ok) {
      out.strings = true;
      VANTRO_TRY(src->skip());
      return out;
    }
  }
  return std::unexpected(src->error("data did not match any variant of untagged enum MergeType"));
}

// A `type` key met by a model record: borrowed text holding the record's own name.
Status check_model_type(Ctx& c, std::string_view name) {
  // The value is held before the borrowed read so that a mismatch message can describe it in JSON
  // syntax. A string that is not borrowed fails inside read_borrowed_str.
  VANTRO_TRY_ASSIGN(ContentSource * src, content_of(c));
  const Value& v = src->current();
  VANTRO_TRY_ASSIGN(std::string_view s, src->read_borrowed_str());
  if (s != name)
    return std::unexpected(
        src->error(doc::msg::invalid_value(doc::msg::describe(v, doc::Syntax::Json), fmt::format("string \"{}\"", name))));
  return {};
}

// Adds an optional `type` key that accepts only this record's own name. With it,
// {"type":"WordPiece",...} read against the BPE record fails on that key instead of being skipped
// as unknown.
template <class R>
RecordDesc<R>& model_type(RecordDesc<R>& d, std::string_view name) {
  return d.custom("type", Presence::Optional, [name](Ctx& c, R&) { return check_model_type(c, name); });
}

// With a continuing subword prefix, the merged token drops the prefix's length from the second
// token; a second token shorter than the prefix, or a cut inside a character, has no merged text.
Status check_prefix_cuts(const Vocab& vocab, const models::Merges& merges, const std::string& prefix) {
  // Example with prefix "##": the merge ("un", "##able") has merged text "unable", and ("a", "#")
  // fails as too short. The first merge that has a token outside the vocab, or whose merged text
  // is not in the vocab, ends the check with success, so later merges are not examined.
  for (const auto& [a, b] : merges) {
    if (!vocab.contains(a) || !vocab.contains(b)) return {};  // the build names the missing token
    if (b.size() < prefix.size())
      return build_failure(fmt::format("Merge `{} {}` is invalid: `{}` is shorter than the continuing subword prefix "
                                       "`{}`; remove the merge or the prefix",
                                       a, b, b, prefix));
    if (!vantro::utf8::is_boundary(b, prefix.size()))
      return build_failure(fmt::format("Merge `{} {}` is invalid: removing the continuing subword prefix `{}` from "
                                       "`{}` cuts inside a character; remove the merge or the prefix",
                                       a, b, prefix, b));
    if (!vocab.contains(a + b.substr(prefix.size()))) return {};
  }
  return {};
}

// ---- BPE: every key may be left out or null; vocab and merges are checked after the record.

struct BpeDef {
  std::optional<Vocab> vocab;
  std::optional<MergeList> merges;
  std::optional<float> dropout;
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  std::optional<bool> fuse_unk;
  std::optional<bool> byte_fallback;
  std::optional<bool> ignore_merges;
};

// Built once on first use and kept for the program's life. model_kind captures the description by
// reference, which relies on it living that long.
const RecordDesc<BpeDef>& bpe_desc() {
  static const RecordDesc<BpeDef> d = [] {
    RecordDesc<BpeDef> r("BPE");
    r.custom("vocab", Presence::Optional,
             [](Ctx& c, BpeDef& b) -> Status {
               VANTRO_TRY_ASSIGN(b.vocab, read_vocab(c));
               return {};
             })
        .custom("merges", Presence::Optional,
                [](Ctx& c, BpeDef& b) -> Status {
                  VANTRO_TRY_ASSIGN(b.merges, read_merges(c));
                  return {};
                })
        .optional("dropout", &BpeDef::dropout)
        .optional("unk_token", &BpeDef::unk_token)
        .optional("continuing_subword_prefix", &BpeDef::continuing_subword_prefix)
        .optional("end_of_word_suffix", &BpeDef::end_of_word_suffix)
        .optional("fuse_unk", &BpeDef::fuse_unk)
        .optional("byte_fallback", &BpeDef::byte_fallback)
        .optional("ignore_merges", &BpeDef::ignore_merges);
    // skip_unknown lets keys outside the listed ones pass without failing the record.
    model_type(r, "BPE").skip_unknown().mapping_only();
    return r;
  }();
  return d;
}

// The steps run in this order: presence check, builder options, merges turned into owned pairs,
// prefix check, build. String lines are split by convert_merge_strings, and its text becomes the
// failure. The prefix check must run before vocab and merges are moved into the builder, and a
// build error becomes a failure with its display text.
std::expected<ModelWrapper, ReadError> build_bpe(BpeDef d) {
  if (!d.vocab || !d.merges) return build_failure("Missing vocab/merges");
  auto builder = models::BPE::builder();
  if (d.dropout) builder.dropout(*d.dropout);
  if (d.unk_token) builder.unk_token(std::move(*d.unk_token));
  if (d.continuing_subword_prefix) builder.continuing_subword_prefix(*d.continuing_subword_prefix);
  if (d.end_of_word_suffix) builder.end_of_word_suffix(std::move(*d.end_of_word_suffix));
  if (d.fuse_unk) builder.fuse_unk(*d.fuse_unk);
  if (d.byte_fallback) builder.byte_fallback(*d.byte_fallback);
  if (d.ignore_merges) builder.ignore_merges(*d.ignore_merges);
  models::Merges pairs;
  if (d.merges->strings) {
    auto converted = convert_merge_strings(d.merges->lines);
    if (!converted) return build_failure(std::move(converted.error()));
    pairs = std::move(*converted);
  } else {
    pairs.reserve(d.merges->pairs.size());
    for (const auto& [a, b] : d.merges->pairs) pairs.emplace_back(std::string(a), std::string(b));
  }
  if (d.continuing_subword_prefix) VANTRO_TRY(check_prefix_cuts(*d.vocab, pairs, *d.continuing_subword_prefix));
  builder.vocab_and_merges(std::move(*d.vocab), std::move(pairs));
  auto model = builder.build();
  if (!model) return build_failure(model.error().display());
  return ModelWrapper(std::move(*model));
}

// ---- WordPiece and WordLevel: every listed key is required.

struct WordPieceDef {
  std::string unk_token;
  std::string continuing_subword_prefix;
  // Read with the usize number rules and narrowed to size_t when the builder is set up.
  std::uint64_t max_input_chars_per_word = 0;
  Vocab vocab;
};

const RecordDesc<WordPieceDef>& wordpiece_desc() {
  static const RecordDesc<WordPieceDef> d = [] {
    RecordDesc<WordPieceDef> r("WordPiece");
    r.required("unk_token", &WordPieceDef::unk_token)
        .required("continuing_subword_prefix", &WordPieceDef::continuing_subword_prefix)
        .required("max_input_chars_per_word", &WordPieceDef::max_input_chars_per_word, {doc::NumberType::Usize})
        .custom("vocab", Presence::Required, [](Ctx& c, WordPieceDef& w) -> Status {
          VANTRO_TRY_ASSIGN(w.vocab, read_vocab(c));
          return {};
        });
    model_type(r, "WordPiece").skip_unknown().mapping_only();
    return r;
  }();
  return d;
}

struct WordLevelDef {
  Vocab vocab;
  std::string unk_token;
};

const RecordDesc<WordLevelDef>& wordlevel_desc() {
  static const RecordDesc<WordLevelDef> d = [] {
    RecordDesc<WordLevelDef> r("WordLevel");
    r.custom("vocab", Presence::Required,
             [](Ctx& c, WordLevelDef& w) -> Status {
               VANTRO_TRY_ASSIGN(w.vocab, read_vocab(c));
               return {};
             })
        .required("unk_token", &WordLevelDef::unk_token);
    model_type(r, "WordLevel").skip_unknown().mapping_only();
    return r;
  }();
  return d;
}

// ---- Unigram.

struct UnigramDef {
  // The record allows vocab to be absent, and the build then rejects it with "Missing vocab".
  // unk_id stays empty when it is left out and is passed on as empty.
  std::optional<std::vector<models::Unigram::Piece>> vocab;
  std::optional<std::uint64_t> unk_id;
  bool byte_fallback = false;
};

const RecordDesc<UnigramDef>& unigram_desc() {
  static const RecordDesc<UnigramDef> d = [] {
    RecordDesc<UnigramDef> r("Unigram");
    r.custom("vocab", Presence::Optional,
             [](Ctx& c, UnigramDef& u) -> Status {
               std::vector<models::Unigram::Piece> pieces;
               // Each sequence element is itself a two-element array read into the piece's first
               // and second members. A third element fails only after both reads succeed.
               VANTRO_TRY(doc::read_sequence(c, [&](std::uint64_t) -> Status {
                 models::Unigram::Piece piece;
                 VANTRO_TRY(read_pair(c, into(piece.first), into(piece.second)));
                 pieces.push_back(std::move(piece));
                 return {};
               }));
               u.vocab = std::move(pieces);
               return {};
             })
        .optional("unk_id", &UnigramDef::unk_id, {doc::NumberType::Usize})
        .defaulted("byte_fallback", &UnigramDef::byte_fallback, false);
    model_type(r, "Unigram").skip_unknown().mapping_only();
    return r;
  }();
  return d;
}

// Gives the name of the error kind for the "Unable to load vocab" text. The return after the
// switch covers a value outside the listed kinds.
std::string_view unigram_error_name(models::UnigramError::Kind k) {
  switch (k) {
    case models::UnigramError::Kind::EmptyVocabulary: return "EmptyVocabulary";
    case models::UnigramError::Kind::UnkIdNotInVocabulary: return "UnkIdNotInVocabulary";
    case models::UnigramError::Kind::MissingUnkId: return "MissingUnkId";
  }
  return "MissingUnkId";
}

template <class V, class Build>
TypeFamilyDesc<ModelWrapper>::KindReader model_kind(const RecordDesc<V>& desc, Build build) {
  // The returned reader reads the record first, then hands the value to build. Any record failure
  // returns before build runs.
  return [&desc, build](Ctx& c) -> std::expected<ModelWrapper, ReadError> {
    VANTRO_TRY_ASSIGN(V v, desc.read(c));
    return build(std::move(v));
  };
}

// Registers the BPE, WordPiece, WordLevel and Unigram kinds. Each pairs its function-static record
// description with a build step through model_kind.
const TypeFamilyDesc<ModelWrapper>& model_family() {
  static const TypeFamilyDesc<ModelWrapper> f = [] {
    TypeFamilyDesc<ModelWrapper> m("ModelUntagged");
    m.kind("BPE", "", model_kind(bpe_desc(), build_bpe))
        .kind("WordPiece", "",
              model_kind(wordpiece_desc(),
                         [](WordPieceDef d) -> std::expected<ModelWrapper, ReadError> {
                           auto builder = models::WordPiece::builder();
                           builder.unk_token(std::move(d.unk_token))
                               .continuing_subword_prefix(std::move(d.continuing_subword_prefix))
                               .max_input_chars_per_word(static_cast<std::size_t>(d.max_input_chars_per_word))
                               .vocab(std::move(d.vocab));
                           return ModelWrapper(builder.build());
                         }))
        .kind("WordLevel", "",
              model_kind(wordlevel_desc(),
                         [](WordLevelDef d) -> std::expected<ModelWrapper, ReadError> {
                           auto builder = models::WordLevel::builder();
                           builder.vocab(std::move(d.vocab));
                           builder.unk_token(std::move(d.unk_token));
                           return ModelWrapper(builder.build());
                         }))
        .kind("Unigram", "",
              model_kind(unigram_desc(), [](UnigramDef d) -> std::expected<ModelWrapper, ReadError> {
                // unk_id is narrowed from u64 to size_t. The kind of a from_vocab error is turned
                // into its name for the failure text.
                if (!d.vocab) return build_failure("Missing vocab");
                std::optional<std::size_t> unk_id;
                if (d.unk_id) unk_id = static_cast<std::size_t>(*d.unk_id);
                auto model = models::Unigram::from_vocab(std::move(*d.vocab), unk_id, d.byte_fallback);
                if (!model) return build_failure(fmt::format("Unable to load vocab {}", unigram_error_name(model.error().kind)));
                return ModelWrapper(std::move(*model));
              }));
    return m;
  }();
  return f;
}

}  // namespace

// Passes value and view unchanged to the shared static family, which does all of the model
// reading.
std::expected<ModelWrapper, ReadError> read_model(const Value& value, ContentView view) {
  return model_family().read(value, view);
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> convert_merge_strings(
    const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(lines.size());
  std::size_t line = 0;
  for (auto s : lines) {
    if (s.starts_with("#version")) continue;
    ++line;
    auto space = s.find(' ');
    if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos)
      return std::unexpected(fmt::format("Merges text file invalid at line {}", line));
    out.emplace_back(std::string(s.substr(0, space)), std::string(s.substr(space + 1)));
  }
  return out;
}

// Checks happen before any decoding, in this order: padding placement, every data character, then
// the remainder of the length. Each full group of four 6-bit values packs into three bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  auto value_of = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::size_t n = text.size();
  std::size_t pads = 0;
  while (pads < 2 && pads < n && text[n - 1 - pads] == '=') ++pads;
  std::size_t data = n - pads;
  // Padding after 0 or 1 leftover data characters is rejected. For example, "QQQQ=" fails at
  // offset 4.
  if (pads > 0 && data % 4 < 2) return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<int>('='), data));
  for (std::size_t i = 0; i < data; ++i)
    if (value_of(static_cast<unsigned char>(text[i])) < 0)
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  // One leftover character holds only 6 bits, too few for a byte, so for example "QQQQQ" fails.
  if (data % 4 == 1) return std::unexpected("Encoded text cannot have a 6-bit remainder.");
  std::vector<std::uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  std::size_t full = data / 4 * 4;
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k)
      v = (v << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[i + k])));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::size_t rest = data - full;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k)
      v = (v << 6) | static_cast<std::uint32_t>(value_of(static_cast<unsigned char>(text[full + k])));
    std::size_t last = full + rest - 1;
    // Two leftover characters hold 12 bits, giving one byte with 4 spare bits. Three hold 18 bits,
    // giving two bytes with 2 spare bits.
    std::uint32_t spare_bits = rest == 2 ? 4 : 2;
    // For "QQ==", v = 16<<6 | 16 = 1040, whose low 4 bits are zero, and shifting gives the byte
    // 65. "QR" gives 1041, which has a spare bit set, so it fails on the last symbol.
    if (v & ((1u << spare_bits) - 1))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
    v >>= spare_bits;
    if (rest == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

}  // namespace lexmint::reader
