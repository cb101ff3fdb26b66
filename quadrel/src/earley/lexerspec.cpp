/*
 * Collects lexeme definitions for a lexer. Each lexeme's regex is compiled through builder_ into
 * an expression, and definitions that match on the compared fields share one index. Lexemes belong
 * to classes, and each class owns a skip lexeme. new_lexeme_class must run before any lexeme is
 * added, and it sets the class stamped on later lexemes. The spec also keeps the flags has_stop
 * and has_max_tokens, a block of extra lexemes that extra_lexeme locates by counting back from the
 * end of the list, and text for warnings and debugging.
 */
#include "quadrel/lexerspec.hpp"

#include <fmt/format.h>

#include "vantro/base/try_context.hpp"

namespace quadrel {

namespace {

QuadrelError internal(std::string text) { return QuadrelError(QuadrelError::Kind::Internal, std::move(text)); }

// Returned by LexemeInfo::regex for lexemes without a regex, such as token-range lexemes; one
// static instance serves all of them.
const vexil::RegexAst& no_match_ast() {
  static const vexil::RegexAst nm = vexil::RegexAst::no_match();
  return nm;
}

std::shared_ptr<const vexil::RegexAst> share(vexil::RegexAst a) {
  return std::make_shared<const vexil::RegexAst>(std::move(a));
}

}  // namespace

const vexil::RegexAst& LexemeInfo::regex() const { return rx ? *rx : no_match_ast(); }

LexemeInfo LexerSpec::new_info() const {
  LexemeInfo info;
  info.lexeme_class = current_class_;
  return info;
}

// Reuses the class of an identical compiled skip expression, but only while neither has_max_tokens
// nor has_temperature is set; otherwise every call opens a new class. At most 256 classes can
// exist.
Result<LexemeClass> LexerSpec::new_lexeme_class(const vexil::RegexAst& skip) {
  VANTRO_TRY_ASSIGN_CONTEXT(auto compiled, builder_.mk(skip), QuadrelError);
  if (!has_max_tokens && !has_temperature && !class_by_skip_.empty()) {
    if (auto it = class_by_skip_.find(compiled.id); it != class_by_skip_.end()) {
      current_class_ = it->second;
      return it->second;
    }
  }
  if (skip_by_class_.size() >= 256) return std::unexpected(QuadrelError(QuadrelError::Kind::Limit, "class too large"));
  const auto cls = static_cast<LexemeClass>(skip_by_class_.size());
  current_class_ = cls;
  class_by_skip_[compiled.id] = cls;
  // Placeholder pushed first, because add_lexeme_info refuses to run while skip_by_class_ is
  // empty; it is overwritten with the skip lexeme's index below.
  skip_by_class_.push_back(0);
  LexemeInfo info = new_info();
  info.name = fmt::format("SKIP{}", cls);
  info.rx = share(skip.clone());
  info.is_skip = true;
  auto idx = add_lexeme_info(std::move(info));
  if (!idx) return std::unexpected(internal("already validated"));
  skip_by_class_[cls] = *idx;
  return cls;
}

// Requires that new_lexeme_class has run. has_stop and has_max_tokens are updated before the
// duplicate check, so they change even when an existing index is returned.
Result<LexemeIdx> LexerSpec::add_lexeme_info(LexemeInfo info) {
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  vexil::ExprRef expr;
  if (info.token_ranges.empty()) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto e, builder_.mk(info.regex()), QuadrelError);
    expr = e;
  } else {
    // All token-range lexemes share one expression, byte 0xFF followed by a bracketed decimal
    // number, built on first use.
    if (!token_ref_expr_) {
      std::vector<vexil::RegexAst> parts;
      parts.push_back(vexil::RegexAst::byte(0xFF));
      parts.push_back(vexil::RegexAst::regex("\\[[0-9]+\\]"));
      VANTRO_TRY_ASSIGN_CONTEXT(auto e, builder_.mk(vexil::RegexAst::concat(std::move(parts))), QuadrelError);
      token_ref_expr_ = e;
    }
    expr = *token_ref_expr_;
  }
  if (!has_stop && !info.is_suffix) {
    bool lookahead = false;
    const vexil::RegexAst& rx = info.regex();
    // Only a top-level concatenation is inspected, so a lookahead nested deeper does not set
    // has_stop; once set, has_stop stays set.
    if (rx.kind() == vexil::RegexAst::Kind::Concat)
      for (const auto& c : rx.children()) lookahead = lookahead || c.kind() == vexil::RegexAst::Kind::LookAhead;
    if (lookahead || info.stop_like) has_stop = true;
  }
  if (info.max_tokens != UNLIMITED_TOKENS) has_max_tokens = true;
  if (info.json_options) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto q, builder_.json_quote(expr, *info.json_options), QuadrelError);
    expr = q;
  }
  // A linear scan. A match on compiled expression, class, max_tokens, token ranges and is_extra
  // returns the older index, and the new info's name, laziness and other fields are dropped.
  for (const LexemeInfo& other : lexemes_) {
    if (other.compiled_expr == expr && other.lexeme_class == info.lexeme_class && other.max_tokens == info.max_tokens &&
        other.token_ranges == info.token_ranges && other.is_extra == info.is_extra)
      return other.idx;
  }
  // The index equals the lexeme's position in lexemes_, which lexemes_in_set and extra_lexeme rely
  // on.
  const auto idx = static_cast<LexemeIdx>(lexemes_.size());
  info.idx = idx;
  info.own_index = {idx};
  info.compiled_expr = expr;
  if (info.name.empty()) info.name = fmt::format("[{}]", idx);
  lexemes_.push_back(std::move(info));
  return idx;
}

Result<LexemeIdx> LexerSpec::add_lexeme(std::string name, vexil::RegexAst rx, bool contextual,
                                        std::optional<vexil::JsonQuoteOptions> json_options, std::size_t max_tokens) {
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  LexemeInfo info = new_info();
  info.name = std::move(name);
  info.rx = share(std::move(rx));
  info.contextual = contextual;
  info.json_options = std::move(json_options);
  info.max_tokens = max_tokens;
  return add_lexeme_info(std::move(info));
}

Result<LexemeIdx> LexerSpec::add_lexeme_with_stop(std::string name, vexil::RegexAst body, vexil::RegexAst stop, bool lazy,
                                                  std::size_t max_tokens, bool suffix) {
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  LexemeInfo info = new_info();
  info.name = std::move(name);
  // An empty-string stop adds no lookahead; otherwise the regex is the body followed by a
  // lookahead on the stop.
  if (stop.kind() == vexil::RegexAst::Kind::EmptyString) {
    info.rx = share(std::move(body));
  } else {
    std::vector<vexil::RegexAst> parts;
    parts.push_back(std::move(body));
    parts.push_back(vexil::RegexAst::look_ahead(std::move(stop)));
    info.rx = share(vexil::RegexAst::concat(std::move(parts)));
  }
  info.lazy = lazy;
  // Non-lazy lexemes count as stop-like even with an empty stop, so a non-suffix one sets
  // has_stop.
  info.stop_like = !lazy;
  info.is_suffix = suffix;
  info.max_tokens = max_tokens;
  return add_lexeme_info(std::move(info));
}

Result<LexemeIdx> LexerSpec::add_token_range_lexeme(std::string name, std::vector<TokenRange> ranges) {
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  LexemeInfo info = new_info();
  info.name = std::move(name);
  info.token_ranges = std::move(ranges);
  return add_lexeme_info(std::move(info));
}

Result<LexemeIdx> LexerSpec::add_literal_lexeme(std::string name, std::string text, bool contextual) {
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  LexemeInfo info = new_info();
  info.name = std::move(name);
  info.rx = share(vexil::RegexAst::literal(std::move(text)));
  info.contextual = contextual;
  return add_lexeme_info(std::move(info));
}

// Can run only once. Each text is compiled as a regex, not as a literal. If any text deduplicates
// onto an existing lexeme, fewer than texts.size() lexemes are added and the call fails, since
// extra_lexeme needs the extras to be the last contiguous block.
Result<void> LexerSpec::add_extra_lexemes(const std::vector<std::string>& texts) {
  if (num_extra_lexemes_ != 0) return std::unexpected(internal("assertion failed: self.num_extra_lexemes == 0"));
  if (skip_by_class_.empty()) return std::unexpected(internal("new_lexeme_class() not called"));
  const std::size_t before = lexemes_.size();
  for (std::size_t k = 0; k < texts.size(); ++k) {
    LexemeInfo info = new_info();
    info.name = fmt::format("$extra_{}", k);
    info.rx = share(vexil::RegexAst::regex(texts[k]));
    info.is_extra = true;
    if (!add_lexeme_info(std::move(info))) return std::unexpected(internal("adding lexeme"));
  }
  num_extra_lexemes_ = texts.size();
  if (lexemes_.size() - before != num_extra_lexemes_) return std::unexpected(internal("repeating slices?"));
  return {};
}

Result<LexemeIdx> LexerSpec::extra_lexeme(std::size_t k) const {
  if (k >= num_extra_lexemes_) return std::unexpected(internal("assertion failed: idx < self.num_extra_lexemes"));
  // For example, with 10 lexemes of which 3 are extra, k = 1 gives index 8.
  return static_cast<LexemeIdx>(lexemes_.size() - num_extra_lexemes_ + k);
}

// Walks the set bits 32 per word, clearing the lowest bit each time; word 1 with bits 0b101 yields
// indices 32 and 34. Only lexemes with token ranges are returned, and an index past the end is an
// error.
Result<std::vector<const LexemeInfo*>> LexerSpec::lexemes_in_set(const lattix::TokenSet& set) const {
  std::vector<const LexemeInfo*> out;
  for (std::size_t w = 0; w < set.word_count(); ++w) {
    std::uint32_t bits = set.words()[w];
    while (bits) {
      const std::size_t i = w * 32 + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (i >= lexemes_.size()) return std::unexpected(internal("lexeme set holds an index beyond the lexemes"));
      if (!lexemes_[i].token_ranges.empty()) out.push_back(&lexemes_[i]);
    }
  }
  return out;
}

// For example, the ranges (5,5) and (7,9) give "<[5,7-9]>".
std::string LexerSpec::format_token_ranges(const std::vector<TokenRange>& ranges) {
  std::string out = "<[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) out += ",";
    out += ranges[i].first == ranges[i].second ? fmt::format("{}", ranges[i].first)
                                               : fmt::format("{}-{}", ranges[i].first, ranges[i].second);
  }
  return out + "]>";
}

// Repeated warnings carry their count. Once the total length passes 16384 characters, "..." is
// added and the rest are dropped; the warning that crossed the limit is still included.
std::vector<std::string> LexerSpec::warning_texts() const {
  std::vector<std::string> out;
  std::size_t total = 0;
  for (const auto& [text, count] : grammar_warnings_) {
    out.push_back(count <= 1 ? text : fmt::format("{} ({} times)", text, count));
    total += out.back().size();
    if (total > 16384) {
      out.push_back("...");
      break;
    }
  }
  return out;
}

std::string LexerSpec::lexeme_debug(const LexemeInfo& l) const {
  std::string out = fmt::format("[{}] {} ", l.idx, l.name);
  // The bound passed is 512 characters past the text already written.
  l.regex().write_to_str(out, out.size() + 512, &exprset());
  if (l.lazy) out += " lazy";
  if (l.is_suffix) out += " suffix";
  if (l.contextual) out += " contextual";
  if (l.is_extra) out += " extra";
  if (!l.token_ranges.empty()) out += " tokens=" + format_token_ranges(l.token_ranges);
  return out;
}

std::string LexerSpec::debug() const {
  std::string out = "LexerSpec { lexemes: [\n";
  for (const auto& l : lexemes_) out += "  " + lexeme_debug(l) + "\n";
  out += "]";
  if (has_stop) out += " has_stop";
  if (has_max_tokens) out += " has_max_tokens";
  return out + " }";
}

}  // namespace quadrel
