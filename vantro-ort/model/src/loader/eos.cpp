/*
 * Finds the token ids that end generation for a tokenizer by reading two JSON configuration files
 * in the tokenizer file's directory. The generation config's "eos_token_id" entry adds every id it
 * holds, whether a single number or nested arrays. The tokenizer config's "eos_token" entry,
 * either a string or an object's "content" string, is looked up in the tokenizer's vocabulary. A
 * few common end-of-text spellings are tried only when neither file yields an id. Ids are
 * deduplicated in first-seen order; absent files add nothing, while unreadable or malformed ones
 * fail the call.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "lexmint/tokenizer.hpp"
#include "loader/paths.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/json.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {

namespace fs = std::filesystem;
using document::Value;

namespace {

// Tokenizer configuration files are small; a larger one is refused before it is read.
constexpr std::uint64_t kMaxConfigBytes = 64ull << 20;

// The size is checked before opening, and the bytes actually read are capped again, because the
// file can grow between the size query and the read. A file of exactly kMaxConfigBytes passes both
// checks.
Result<std::string> read_config_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(loader::system_io(ec));
  const auto too_large = [&] {
    return invalid(fmt::format("{} is larger than the {} bytes allowed for a configuration file", loader::shown(path),
                               kMaxConfigBytes));
  };
  if (size > kMaxConfigBytes) return too_large();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(loader::system_io(std::error_code(errno, std::generic_category())));
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    if (text.size() + n > kMaxConfigBytes) return too_large();
    text.append(buffer, n);
  }
  // A short read ends the loop at end of file and on error alike, so ferror tells them apart; an
  // error is reported with a generic EIO code.
  if (std::ferror(file.get())) return fail(loader::system_io(std::error_code(EIO, std::generic_category())));
  return text;
}

// The top-level entry `key` of a JSON object file (the last one written), or null when the file
// is absent, is not an object or lacks the key. `text` keeps the value's borrowed strings alive.
Result<std::optional<Value>> config_entry(const fs::path& path, std::string_view key, std::string& text) {
  if (!loader::is_file(path)) return std::optional<Value>();
  // The text lands in the caller's string, so parsed values that borrow from it stay valid after
  // this function returns.
  VANTRO_TRY_ASSIGN(text, read_config_text(path));
  auto doc = document::parse_json(text);
  if (!doc) return invalid(fmt::format("invalid JSON in {}: {}", loader::shown(path), doc.error().text()));
  if (doc->kind() != Value::Kind::Map) return std::optional<Value>();
  std::optional<Value> found;
  // Each matching key overwrites found, so with duplicate keys the last one wins. Non-string keys
  // are skipped.
  for (const auto& entry : doc->entries())
    if (entry.key.is_string() && entry.key.text() == key) found = entry.value;
  return found;
}

void add_unique(std::vector<TokenId>& ids, TokenId id) {
  // The linear membership check keeps insertion order, so an id's first occurrence fixes its
  // position.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Non-negative integers below 2^32 in document order, through nested arrays. The walk keeps its
// own stack; the JSON reader's nesting limit bounds it.
void collect_ids(const Value& root, std::vector<TokenId>& ids) {
  // Each frame is an array plus the index of its next item to visit.
  std::vector<std::pair<const Value*, std::size_t>> stack;
  const auto visit = [&](const Value& v) {
    if (v.kind() == Value::Kind::U64) {
      // Only U64-kind values are taken, and those above 0xFFFFFFFF are skipped; for example [2,
      // [2, 50256]] yields 2 and then 50256.
      if (v.as_u64() <= 0xFFFFFFFFull) add_unique(ids, static_cast<TokenId>(v.as_u64()));
    } else if (v.kind() == Value::Kind::Seq) {
      stack.emplace_back(&v, 0);
    }
  };
  visit(root);
  while (!stack.empty()) {
    auto& [seq, next] = stack.back();
    if (next == seq->items().size()) {
      stack.pop_back();
      continue;
    }
    // The index advances before visit runs, because a nested array pushes a frame that can
    // reallocate the stack and leave seq and next dangling. They are bound again at the top of the
    // next pass.
    visit(seq->items()[next++]);
  }
}

}  // namespace

Result<std::vector<TokenId>> resolve_eos_token_ids(const fs::path& tokenizer_path, const lexmint::Tokenizer& tokenizer) {
  // A bare file name has no parent path, so the configuration files are looked for in the current
  // directory.
  const fs::path dir = tokenizer_path.has_parent_path() ? tokenizer_path.parent_path() : fs::path(".");
  std::vector<TokenId> ids;
  std::string generation_text;
  // generation_text must outlive eos_ids, whose values may borrow from it.
  VANTRO_TRY_ASSIGN(auto eos_ids, config_entry(dir / "generation_config.json", "eos_token_id", generation_text));
  if (eos_ids) collect_ids(*eos_ids, ids);

  std::string tokenizer_text;
  VANTRO_TRY_ASSIGN(auto eos_token, config_entry(dir / "tokenizer_config.json", "eos_token", tokenizer_text));
  if (eos_token) {
    std::optional<std::string> text;
    if (eos_token->is_string()) {
      text = std::string(eos_token->text());
    } else if (eos_token->kind() == Value::Kind::Map) {
      // For an object, its "content" string is used; a later non-string "content" clears an
      // earlier one.
      for (const auto& entry : eos_token->entries())
        if (entry.key.is_string() && entry.key.text() == "content")
          text = entry.value.is_string() ? std::optional(std::string(entry.value.text())) : std::nullopt;
    }
    if (text)
      if (auto id = tokenizer.token_to_id(*text)) add_unique(ids, *id);
  }

  // This fallback runs only when both configs gave nothing; every listed spelling found in the
  // vocabulary is added, in this order.
  if (ids.empty())
    for (std::string_view token : {"<|endoftext|>", "</s>", "<eos>", "[EOS]"})
      if (auto id = tokenizer.token_to_id(token)) add_unique(ids, *id);
  return ids;
}

}  // namespace vantro::ort
