/*
 * Builds sampling constraints that allow only tokens a grammar accepts. The grammar can be a JSON
 * schema, a regex, or a lark grammar for any other kind. A constraint needs a token environment,
 * and two are available: one built from the model's tokenizer, and a fallback built from each
 * token's decoded text with greedy trie tokenization. create_token_constraint tries the tokenizer
 * environment first, reusing a cached parser context from ConstraintContexts when that cache
 * belongs to the same tokenizer, then falls back to decoded text, and reports both causes if both
 * fail. Every builder runs inside base::guard, so exceptions become ConstraintSetup errors.
 * GrammarConstraint then follows the generated ids step by step under a mutex.
 */
#include "engine/constraint/grammar_constraint.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lattix_bridge/bridge.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "quadrel/driver.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/json.hpp"

namespace vantro::engine::constraint {

namespace {

// Every setup failure in this file is reported with the ConstraintSetup kind.
DecodeError setup_error(std::string message) { return DecodeError{DecodeError::Kind::ConstraintSetup, std::move(message)}; }

// The constraint engine's sampling-loop constraint, fed with the request's generated ids.
class GrammarConstraint final : public decode::TokenConstraint {
 public:
  // Keeps the parser in step with the tokens generated so far. fed_ counts the ids already
  // committed, masked_ records that a mask was computed for the current position, and poisoned_
  // stops all further use after an exception.
  GrammarConstraint(GrammarKind kind, quadrel::Constraint c) : kind_(kind), constraint_(std::move(c)) {}

  std::expected<std::vector<bool>, decode::ProcessorFailure> allowed_tokens(
      const decode::SamplingContext& context, std::span<const decode::Candidate> candidates) override {
    std::vector<bool> none(candidates.size(), false);
    std::lock_guard lock(mu_);
    // A return of all false allows no candidate. This happens after an exception, and whenever the
    // history is shorter than what was already fed, because committed tokens cannot be taken back.
    if (poisoned_ || context.generated.size() < fed_) return none;
    using Allowed = std::expected<std::vector<bool>, decode::ProcessorFailure>;
    return base::guard(
        [&](const base::Failure& f) -> Allowed {
          // Any exception poisons the constraint for good. Out-of-memory gets its own message;
          // other failures carry their text, or a fixed one when the text is empty.
          poisoned_ = true;
          if (f.kind == base::Failure::Kind::OutOfMemory)
            return std::unexpected(decode::ProcessorFailure{fmt::format("out of memory while masking with {}", name())});
          return std::unexpected(decode::ProcessorFailure{
              fmt::format("internal error while masking with {}: {}", name(),
                          f.what.empty() ? std::string_view("unknown exception") : f.what)});
        },
        [&]() -> Allowed {
          // Trace: the first call, with no generated ids, skips this loop, computes a mask and
          // sets masked_. The next call, with one id, skips the extra compute_mask because masked_
          // is set, commits id 0, clears masked_, raises fed_ to 1, and computes the mask for the
          // next position.
          while (fed_ < context.generated.size()) {
            if (!masked_ && !constraint_.compute_mask()) return none;
            auto committed = constraint_.commit_token(context.generated[fed_]);
            masked_ = false;
            // A token the grammar refuses leaves fed_ where it was and allows nothing this step.
            if (!committed) return none;
            ++fed_;
          }
          auto step = constraint_.compute_mask();
          if (!step) return none;
          masked_ = true;
          const quadrel::StepResult& r = **step;
          std::vector<bool> out(candidates.size(), false);
          // A sample mask is turned into one flag per candidate. With no mask and no splices, only
          // EOS candidates are allowed. With splices but no mask, every flag stays false.
          if (r.sample_mask) {
            const auto flags = values::collect_allowed_flags(candidates, *r.sample_mask);
            out.assign(flags.begin(), flags.end());
          } else if (r.splices.empty()) {
            for (std::size_t i = 0; i < candidates.size(); ++i) out[i] = candidates[i].is_eos;
          }
          return out;
        });
  }

  std::string_view name() const override {
    switch (kind_) {
      case GrammarKind::JsonSchema: return "json_schema_constraint";
      case GrammarKind::Regex: return "regex_constraint";
      // Every kind other than JsonSchema and Regex is named as a lark constraint, which matches
      // how matcher_in_context builds those kinds.
      default: return "lark_constraint";
    }
  }

 private:
  // mu_ serialises all access to the parser state below, because allowed_tokens mutates it.
  std::mutex mu_;
  bool poisoned_ = false;
  bool masked_ = false;
  std::size_t fed_ = 0;
  GrammarKind kind_;
  quadrel::Constraint constraint_;
};

// The decoded-token environment: greedy trie tokenization, not the model's own.
class FallbackTokEnv final : public lattix::TokEnv {
 public:
  // Every tokenize method, special or not, uses the same greedy trie split. canonical_tokenization
  // returns false because these splits need not match the model's own.
  explicit FallbackTokEnv(lattix::TokenTrie trie) : trie_(std::move(trie)) {}
  const lattix::TokenTrie& trie() const override { return trie_; }
  std::vector<TokenId> tokenize_bytes(lattix::BytesView b) const override { return trie_.greedy_tokenize(b); }
  std::vector<TokenId> tokenize_text(std::string_view t) const override { return trie_.greedy_tokenize(t); }
  std::vector<TokenId> tokenize_text_special(std::string_view t) const override { return trie_.greedy_tokenize(t); }
  std::vector<TokenId> tokenize_bytes_special(lattix::BytesView b) const override { return trie_.greedy_tokenize(b); }
  TokenId eos_token() const override { return trie_.info().eos_id; }
  bool canonical_tokenization() const override { return false; }

 private:
  lattix::TokenTrie trie_;
};

}  // namespace

std::expected<lattix::TokEnvHandle, DecodeError> build_fallback_token_env(const decode::DecodedTokens& decoded,
                                                                          std::optional<TokenId> fallback_eos) {
  return base::guard([](const base::Failure& f) { return std::unexpected(setup_error(std::string(f.what))); },
                     [&]() -> std::expected<lattix::TokEnvHandle, DecodeError> {
                       // The vocabulary must hold 1 to 16777215 tokens, as the message states.
                       if (decoded.empty() || decoded.size() > 0xFFFFFF)
                         return std::unexpected(setup_error(fmt::format(
                             "a vocabulary of {} tokens cannot back a grammar constraint; it needs 1 to 16777215 tokens",
                             decoded.size())));
                       if (fallback_eos && *fallback_eos >= decoded.size())
                         return std::unexpected(setup_error(fmt::format(
                             "EOS token ID {} is out of range (vocab_size={})", *fallback_eos, decoded.size())));
                       std::vector<lattix::Bytes> words;
                       words.reserve(decoded.size());
                       for (std::size_t i = 0; i < decoded.size(); ++i) {
                         // The EOS id gets a fixed marker word instead of its decoded text. A
                         // token that does not decode becomes an empty word, so word indexes still
                         // match token ids.
                         if (fallback_eos && i == *fallback_eos) {
                           words.emplace_back("\xFF<eos>");
                         } else {
                           words.push_back(decoded[i].value_or(std::string()));
                         }
                       }
                       lattix::TrieInfo info;
                       info.vocab_size = static_cast<std::uint32_t>(decoded.size());
                       // Without an EOS override, the trie records id 0 as EOS.
                       info.eos_id = fallback_eos.value_or(0);
                       auto trie = lattix::TokenTrie::from_words(info, words);
                       if (!trie) return std::unexpected(setup_error(trie.error().display()));
                       return std::make_shared<FallbackTokEnv>(std::move(*trie));
                     });
}

std::expected<lattix::TokEnvHandle, DecodeError> build_bridge_token_env(const lexmint::Tokenizer& tokenizer,
                                                                        std::size_t vocab_size,
                                                                        std::optional<TokenId> fallback_eos) {
  return base::guard([](const base::Failure& f) { return std::unexpected(setup_error(std::string(f.what))); },
                     [&]() -> std::expected<lattix::TokEnvHandle, DecodeError> {
                       // The bridge is built from a copy of the tokenizer.
                       auto bridge = lattix_bridge::BridgeTokenizer::from_tokenizer(lexmint::Tokenizer(tokenizer));
                       if (!bridge) return std::unexpected(setup_error(bridge.error().display()));
                       if (fallback_eos) {
                         auto set = bridge->set_eos_token(*fallback_eos);
                         if (!set) return std::unexpected(setup_error(set.error().display()));
                       }
                       // This size check runs only after the bridge is built and any EOS override
                       // is applied.
                       if (vocab_size > 0xFFFFFF)
                         return std::unexpected(setup_error(fmt::format("vocab size too large: {}", vocab_size)));
                       auto env = lattix_bridge::BridgeTokenizer::into_trie_env(std::move(*bridge),
                                                                                static_cast<std::uint32_t>(vocab_size));
                       if (!env) return std::unexpected(setup_error(env.error().display()));
                       return *env;
                     });
}

namespace {

std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> matcher_in_context(GrammarKind kind, std::string_view text,
                                                                                        const quadrel::ParserContext& ctx) {
  return base::guard(
      [](const base::Failure& f) { return std::unexpected(setup_error(std::string(f.what))); },
      [&]() -> std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> {
        quadrel::TopLevelGrammar grammar;
        switch (kind) {
          case GrammarKind::JsonSchema: {
            // Only JSON-schema text is parsed before a grammar is built. Regex and lark text go to
            // their builders unchanged.
            auto v = document::parse_json(text);  // nesting up to 127 levels
            if (!v) return std::unexpected(setup_error(v.error().message));
            grammar = quadrel::top_level_from_json_schema(std::move(*v));
            break;
          }
          case GrammarKind::Regex: grammar = quadrel::top_level_from_regex(text); break;
          default: grammar = quadrel::top_level_from_lark(std::string(text)); break;
        }
        // The parser is built on a context owned by the caller, so one context can serve many
        // matchers.
        auto parser = quadrel::TokenParser::from_grammar_with_context(ctx, std::move(grammar));
        if (!parser) return std::unexpected(setup_error(parser.error().display()));
        auto c = quadrel::Constraint::create(std::move(*parser));
        if (!c) return std::unexpected(setup_error(c.error().display()));
        return std::make_unique<GrammarConstraint>(kind, std::move(*c));
      });
}

}  // namespace

std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> build_constraint_matcher(GrammarKind kind,
                                                                                              std::string_view text,
                                                                                              lattix::TokEnvHandle env) {
  // Unlike bridge_context, this builds a new parser context from the environment on every call,
  // with nothing cached.
  VANTRO_TRY_ASSIGN(
      auto ctx,
      base::guard([](const base::Failure& f) { return std::unexpected(setup_error(std::string(f.what))); },
                  [&]() -> std::expected<std::shared_ptr<quadrel::ParserContext>, DecodeError> {
                    auto made = quadrel::ParserContext::create(std::move(env), {});
                    if (!made) return std::unexpected(setup_error(made.error().display()));
                    return std::move(*made);
                  }));
  return matcher_in_context(kind, text, *ctx);
}

std::expected<std::shared_ptr<const quadrel::ParserContext>, DecodeError> ConstraintContexts::bridge_context(
    std::size_t vocab_size, std::optional<TokenId> fallback_eos) {
  return base::guard(
      [](const base::Failure& f) { return std::unexpected(setup_error(std::string(f.what))); },
      [&]() -> std::expected<std::shared_ptr<const quadrel::ParserContext>, DecodeError> {
        // The lock covers the whole lookup and build, so two callers with the same key do not both
        // build a context.
        std::lock_guard lock(mu_);
        // Contexts are keyed by vocabulary size together with the EOS override. The same size with
        // a different EOS gets its own context.
        const auto key = std::make_pair(vocab_size, fallback_eos);
        if (const auto it = contexts_.find(key); it != contexts_.end()) return it->second;
        VANTRO_TRY_ASSIGN(auto env, build_bridge_token_env(*tokenizer_, vocab_size, fallback_eos));
        auto made = quadrel::ParserContext::create(std::move(env), {});
        if (!made) return std::unexpected(setup_error(made.error().display()));
        std::shared_ptr<const quadrel::ParserContext> ctx = std::move(*made);
        // When the cache already holds kMaxContexts entries, the new context is returned but not
        // stored, so the next request with that key builds it again.
        if (contexts_.size() < kMaxContexts) contexts_.emplace(key, ctx);
        return ctx;
      });
}

std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> create_token_constraint(
    GrammarKind kind, std::string_view text, const lexmint::Tokenizer* tokenizer, const decode::DecodedTokens& decoded,
    std::optional<TokenId> fallback_eos, ConstraintContexts* contexts) {
  // This default message is the first cause only when there is no tokenizer; each failing
  // tokenizer path replaces it with its own error.
  std::string first = "the model has no tokenizer";
  // The cache is used only when it was built for this exact tokenizer object. Otherwise the
  // tokenizer path builds a new environment and context.
  if (tokenizer && contexts && contexts->tokenizer() == tokenizer) {
    auto ctx = contexts->bridge_context(decoded.size(), fallback_eos);
    if (ctx) {
      auto m = matcher_in_context(kind, text, **ctx);
      if (m) return m;
      first = m.error().message;
    } else {
      first = ctx.error().message;
    }
  } else if (tokenizer) {
    auto env = build_bridge_token_env(*tokenizer, decoded.size(), fallback_eos);
    if (env) {
      auto m = build_constraint_matcher(kind, text, std::move(*env));
      if (m) return m;
      first = m.error().message;
    } else {
      first = env.error().message;
    }
  }
  // The decoded-text fallback is tried whenever the tokenizer path fails or no tokenizer exists.
  auto env = build_fallback_token_env(decoded, fallback_eos);
  std::string second;
  if (env) {
    auto m = build_constraint_matcher(kind, text, std::move(*env));
    if (m) return m;
    second = m.error().message;
  } else {
    second = env.error().message;
  }
  return std::unexpected(setup_error(fmt::format(
      "failed to initialize quadrel with Brightfold tokenizer ({}) or decoded-token fallback; caused by: {}", first, second)));
}

TokenizerTokens::TokenizerTokens(const lexmint::Tokenizer& tokenizer) : tokenizer_(tokenizer) {
  // The vocabulary size is the highest id plus one, so gaps count. Ids 0 to 99 plus 128 give 129.
  for (const auto& [content, id] : tokenizer.get_vocab(true))
    vocab_size_ = std::max<std::size_t>(vocab_size_, static_cast<std::size_t>(id) + 1);
}

std::optional<std::string> TokenizerTokens::decode_token(TokenId id) const {
  // Decodes one id by itself; a failed decode gives no text rather than an error.
  auto text = tokenizer_.decode(std::span<const TokenId>(&id, 1), true);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void prepare_constraint_inputs(const lexmint::Tokenizer* tokenizer, ConstraintContexts* contexts, ConstraintInputs& out) {
  // Without a tokenizer, out is left untouched.
  if (!tokenizer) return;
  out.tokens.emplace(*tokenizer);
  // chain.tokens points into out's own optional, so it stays valid only while this out stays in
  // place.
  out.chain.tokens = &*out.tokens;
  // The factory runs while the chain is built, inside the lifetimes of the tokenizer and the
  // contexts: no ownership taken.
  out.chain.constraint_factory =
      make_constraint_factory(std::shared_ptr<const lexmint::Tokenizer>(std::shared_ptr<const lexmint::Tokenizer>(), tokenizer),
                              std::shared_ptr<ConstraintContexts>(std::shared_ptr<ConstraintContexts>(), contexts));
}

decode::ConstraintFactory make_constraint_factory(std::shared_ptr<const lexmint::Tokenizer> tokenizer,
                                                  std::shared_ptr<ConstraintContexts> contexts) {
  // The closure holds the two shared pointers by value and passes plain pointers on, so either one
  // may be null.
  return [tokenizer, contexts](GrammarKind kind, std::string_view text, const decode::DecodedTokens& decoded,
                               std::optional<TokenId> fallback_eos) {
    return create_token_constraint(kind, text, tokenizer.get(), decoded, fallback_eos, contexts.get());
  };
}

}  // namespace vantro::engine::constraint
