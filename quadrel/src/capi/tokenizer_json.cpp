#include "capi/tokenizer_json.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "lattix/byte_level.hpp"
#include "lattix/token_trie.hpp"
#include "quadrel/api.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/writer.hpp"

namespace quadrel::capi {

namespace doc = vantro::document;

namespace {

// The value of `key` in a map (the last entry when repeated), or null.
const doc::Value* member(const doc::Value* v, std::string_view key) {
  // Yields null for a null or non-map value, so lookups can be chained, as in member(member(&root,
  // "model"), "vocab").
  if (v == nullptr || v->kind() != doc::Value::Kind::Map) return nullptr;
  const doc::Value* found = nullptr;
  for (const auto& e : v->entries())
    if (e.key.is_string() && e.key.text() == key) found = &e.value;
  return found;
}

std::string json_text(const doc::Value* v) {
  // Used only in error messages, where a missing value is shown as "null".
  if (v == nullptr) return "null";
  doc::JsonWriter w;
  w.value(*v);
  return w.take();
}

bool text_is(const doc::Value* v, std::string_view s) { return v != nullptr && v->is_string() && v->text() == s; }

// Returns -1 for any character that is not a hexadecimal digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ids from the document must stay below the trie's token-id range before the table grows to them.
Result<void> set_token_bytes(std::vector<std::string>& table, std::uint64_t id, std::string bytes, std::string_view what) {
  if (id >= lattix::NO_TOKEN)
    return CapiError::fail(CapiError::Kind::Tokenizer,
                fmt::format("error parsing {}: token id {} is too large (ids must be below {})", what, id, lattix::NO_TOKEN));
  // Growing the table fills skipped ids with empty strings.
  if (id >= table.size()) table.resize(id + 1);
  table[id] = std::move(bytes);
  return {};
}

struct Scheme {
  bool byte_level = false;
  // The text in names that stands for a space in byte-fallback vocabularies.
  std::string space = " ";
};

Result<Scheme> decoder_scheme(const doc::Value& root) {
  const doc::Value* decoder = member(&root, "decoder");
  const doc::Value* type = member(decoder, "type");
  Scheme s;
  // A ByteLevel decoder maps each name character back to one byte.
  if (text_is(type, "ByteLevel")) {
    s.byte_level = true;
    return s;
  }
  if (text_is(type, "Sequence")) {
    const doc::Value* list = member(decoder, "decoders");
    bool fallback = false;
    if (list != nullptr && list->kind() == doc::Value::Kind::Seq) {
      for (const doc::Value& d : list->items()) {
        const doc::Value* t = member(&d, "type");
        if (text_is(t, "ByteFallback")) {
          fallback = true;
        } else if (text_is(t, "Replace") && text_is(member(&d, "content"), " ")) {
          const doc::Value* pattern = member(member(&d, "pattern"), "String");
          if (pattern != nullptr && pattern->is_string() && !pattern->text().empty()) {
            const std::string_view p = pattern->text();
            const auto scan = vantro::utf8::scan_char(p);
            if (scan.complete && scan.valid == p.size()) s.space = std::string(p);
          }
        }
      }
    }
    if (fallback) return s;
  }
  // Any other decoder type, or a Sequence without ByteFallback, fails and shows the type it found.
  return CapiError::fail(CapiError::Kind::Tokenizer, fmt::format("can't determine decoder type: {}", json_text(type)));
}

// Each character must map to exactly one byte. Invalid UTF-8, decoded as a replacement character,
// or a character with no byte fails and names that character.
Result<std::string> byte_level_name(std::string_view name) {
  std::string bytes;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = vantro::utf8::decode(name, i, vantro::utf8::Policy::ReplaceEachByte);
    const auto b = d.valid ? lattix::byte_level_byte(d.c) : std::nullopt;
    if (!b) {
      std::string ch;
      vantro::utf8::append(ch, d.c);
      return CapiError::fail(CapiError::Kind::Tokenizer,
                  fmt::format("error: {} decoding {}", fmt::format("missing char: {}", ch), vantro::display::quoted(name)));
    }
    bytes.push_back(static_cast<char>(*b));
    i += d.len;
  }
  return bytes;
}

Result<std::string> byte_fallback_name(std::string_view name, std::string_view space) {
  // A "<0x" name must be exactly six characters: two hex digits, then '>'. Example: "<0x0A>" gives
  // hi=0 and lo=10, so one byte of value 10.
  if (name.starts_with("<0x")) {
    const int hi = name.size() == 6 ? hex_digit(name[3]) : -1;
    const int lo = name.size() == 6 ? hex_digit(name[4]) : -1;
    if (hi < 0 || lo < 0 || name[5] != '>')
      return CapiError::fail(CapiError::Kind::Tokenizer,
                  fmt::format("invalid byte token name {}: expected <0xHH> with two hexadecimal digits",
                              vantro::display::quoted(name)));
    return std::string(1, static_cast<char>(hi * 16 + lo));
  }
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i).starts_with(space)) {
      out.push_back(' ');
      i += space.size();
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> read_tokenizer_json(const doc::Value& root) {
  VANTRO_TRY_ASSIGN(auto scheme, decoder_scheme(root));

  std::vector<std::string> table;
  const doc::Value* added_v = member(&root, "added_tokens");
  // A missing added_tokens entry is read as a null value.
  auto added = read_added_tokens(added_v != nullptr ? *added_v : doc::Value::null());
  if (!added) return CapiError::fail(CapiError::Kind::Tokenizer, fmt::format("error parsing added_tokens: {}", added.error().message));
  for (auto& t : *added) {
    // Special tokens get the marker byte in front, which the stop controller treats as a barrier
    // and drops when showing the token.
    std::string bytes = t.special ? std::string(1, static_cast<char>(lattix::SPECIAL_TOKEN_MARKER)) + t.content : t.content;
    VANTRO_TRY(set_token_bytes(table, t.id, std::move(bytes), "added_tokens"));
  }

  const doc::Value* vocab_v = member(member(&root, "model"), "vocab");
  auto vocab = read_vocab(vocab_v != nullptr ? *vocab_v : doc::Value::null());
  if (!vocab) return CapiError::fail(CapiError::Kind::Tokenizer, fmt::format("error parsing vocab: {}", vocab.error().message));
  for (const auto& [name, id] : *vocab) {
    // An id already filled by an added token keeps those bytes, so the vocabulary entry is
    // skipped.
    if (id < table.size() && !table[id].empty()) continue;
    VANTRO_TRY_ASSIGN(auto bytes, scheme.byte_level ? byte_level_name(name) : byte_fallback_name(name, scheme.space));
    VANTRO_TRY(set_token_bytes(table, id, std::move(bytes), "vocab"));
  }
  return table;
}

}  // namespace quadrel::capi
