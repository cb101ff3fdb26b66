// The Lark compiler: files the items of a grammar, then compiles rules (into builder nodes) and
// terminals (into expressions of the lexer's set) on demand from `start`, and nested grammars
// after the enclosing one.
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "internal.hpp"
#include "lark/lark.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel::lark {

namespace {

namespace doc = vantro::document;
using vantro::display::quoted;
using vexil::ExprRef;

// Bound value that marks an open-ended repetition range. Both compile_rule_expr and
// compile_token_expr turn a `hi` equal to it into std::nullopt, meaning no upper limit. For
// example, the range (2, kNoMax) becomes "at least 2 repetitions".
constexpr std::int32_t kNoMax = std::numeric_limits<std::int32_t>::max();
// Rules, terminals and groups compile recursively along chains of references and nesting; deeper
// chains are refused.
constexpr unsigned kMaxCompileDepth = 500;

// Pairs a full dotted import path with its regex text. The name includes the "common." prefix, so
// lookup_common_regex matches the whole path as written in an import.
struct CommonRegex {
  std::string_view name, regex;
};

// lookup_common_regex searches this table linearly by exact name. The array size must equal the
// number of initializers. The order only affects how names are listed in the unknown-name error.
constexpr std::array<CommonRegex, 25> kCommon{{
    {"common.DIGIT", R"([0-9])"},
    {"common.HEXDIGIT", R"([a-fA-F0-9])"},
    {"common.INT", R"([0-9]+)"},
    {"common.SIGNED_INT", R"((\+|-)?[0-9]+)"},
    {"common.DECIMAL", R"(([0-9]+\.[0-9]*)|(\.[0-9]+))"},
    {"common._EXP", R"([eE](\+|-)?[0-9]+)"},
    {"common.FLOAT", R"(([0-9]+\.[0-9]*|\.[0-9]+)([eE](\+|-)?[0-9]+)?|[0-9]+[eE](\+|-)?[0-9]+)"},
    {"common.SIGNED_FLOAT", R"((\+|-)?(([0-9]+\.[0-9]*|\.[0-9]+)([eE](\+|-)?[0-9]+)?|[0-9]+[eE](\+|-)?[0-9]+))"},
    {"common.NUMBER", R"(([0-9]+)|([0-9]+\.[0-9]*|\.[0-9]+)([eE](\+|-)?[0-9]+)?|[0-9]+[eE](\+|-)?[0-9]+)"},
    {"common.SIGNED_NUMBER", R"((\+|-)?(([0-9]+)|([0-9]+\.[0-9]*|\.[0-9]+)([eE](\+|-)?[0-9]+)?|[0-9]+[eE](\+|-)?[0-9]+))"},
    {"common.ESCAPED_STRING", R"("([^"\\]|\\.)*")"},
    {"common.LCASE_LETTER", R"([a-z])"},
    {"common.UCASE_LETTER", R"([A-Z])"},
    {"common.LETTER", R"([A-Za-z])"},
    {"common.WORD", R"([A-Za-z]+)"},
    {"common.CNAME", R"([_A-Za-z][_A-Za-z0-9]*)"},
    {"common.WS_INLINE", R"([ \t]+)"},
    {"common.WS", R"([ \t\f\r\n]+)"},
    {"common.CR", R"(\r)"},
    {"common.LF", R"(\n)"},
    {"common.NEWLINE", R"((\r?\n)+)"},
    {"common.SH_COMMENT", R"(#[^\n]*)"},
    {"common.CPP_COMMENT", R"(//[^\n]*)"},
    {"common.C_COMMENT", R"(\/\*[^*]*\*+(?:[^/*][^*]*\*+)*\/)"},
    {"common.SQL_COMMENT", R"(--[^\n]*)"},
}};

// Builds an error of kind Grammar. `fail` wraps it in std::unexpected so it converts into any
// Result<T>.
QuadrelError grammar_error(std::string text) { return QuadrelError(QuadrelError::Kind::Grammar, std::move(text)); }
std::unexpected<QuadrelError> fail(std::string text) { return std::unexpected(grammar_error(std::move(text))); }

// Prefixes a message with "at line(column): " and appends lark_error_context for that position. A
// message that already starts with "at " is returned unchanged. This keeps the innermost position
// when several layers (expansions, compile_items, drain_pending) each try to locate the same
// error. When loc.src is null, an empty source view is passed.
QuadrelError locate_error(const Location& loc, QuadrelError e) {
  const std::string& m = e.display();
  if (m.starts_with("at ")) return e;
  return e.with_message(fmt::format("at {}({}): {}\n{}", loc.line, loc.column, m,
                                    lark_error_context(loc.src ? std::string_view(*loc.src) : std::string_view(), loc.line, loc.column)));
}

// Passes a success through untouched. On failure it attaches `loc` with locate_error, subject to
// the same "at " rule.
template <class T>
Result<T> located(const Location& loc, Result<T> r) {
  if (r) return r;
  return std::unexpected(locate_error(loc, std::move(r).error()));
}

// Puts a backslash before every byte found in the listed set, so the text is matched literally
// inside a regex. For example, "a.b" becomes "a\.b" and "x-y" becomes "x\-y". It works byte by
// byte, so bytes of multibyte UTF-8 characters, which are outside that ASCII set, pass through
// unchanged.
std::string escape_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("#$&()*+-.?[\\]^{|}~").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Merges `src` into `target`: objects key by key (a missing key added as null first), anything
// else replaced. Iterative, with a stack of pairs.
void merge_json(doc::Value& target, const doc::Value& src) {
  // Each stack entry is a (target, source) pair. A popped pair is either overwritten whole or
  // expanded into one child pair per source key.
  std::vector<std::pair<doc::Value*, const doc::Value*>> stack{{&target, &src}};
  while (!stack.empty()) {
    auto [t, s] = stack.back();
    stack.pop_back();
    // A non-map on either side replaces the target outright. For example, merging
    // {"a":{"y":2},"b":3} into {"a":{"x":1}} gives {"a":{"x":1,"y":2},"b":3}, while merging
    // {"a":5} would replace the whole inner map.
    if (t->kind() != doc::Value::Kind::Map || s->kind() != doc::Value::Kind::Map) {
      *t = *s;
      continue;
    }
    for (const doc::Entry& e : s->entries()) {
      doc::Value* member = nullptr;
      // Linear scan over the target's entries. If the target holds the same key twice, the last
      // match is the one merged into.
      for (doc::Entry& te : t->entries())
        if (te.key.text() == e.key.text()) member = &te.value;
      if (!member) {
        // The new member starts as null. Its pushed pair then overwrites it, because a null target
        // is not a map.
        t->entries().push_back(doc::Entry{doc::Value::string(std::string(e.key.text())), doc::Value::null()});
        member = &t->entries().back().value;
      }
      stack.emplace_back(member, &e.value);
    }
  }
}

// Returns true when `s`, after one optional leading '+', is 1 to 20 decimal digits whose value
// fits in uint64. For example, "18446744073709551615" passes, but "18446744073709551616" fails the
// overflow check on its last digit. grammar_reference uses it only to refuse all-digit names.
bool reads_as_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // v*10+d stays within the maximum exactly when v <= (max-d)/10 under integer division, so the
    // test runs before the multiplication can wrap.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// Parses a decimal uint32 for token ranges. Every character is validated before any arithmetic, so
// "99999999999x" reports an invalid digit rather than an overflow. A lone "+" counts as an invalid
// digit, and "" gets its own empty-string message.
Result<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  } else if (s.empty()) {
    return fail("cannot parse integer from empty string");
  }
  std::uint64_t v = 0;
  for (char c : s)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  // The check after each step keeps v at most 0xFFFFFFFF before the next multiply, so v*10+9
  // always fits in uint64. For example, "4294967296" fails on its final digit.
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(v);
}

// A nested grammar whose compilation is deferred until the enclosing grammar is finished. `node`
// is the subgrammar node already placed in the outer grammar. `is_json` selects whether `json` or
// `items` holds the body.
struct Pending {
  Location location;
  NodeHandle node;
  bool is_json = false;
  std::vector<Item> items;
  doc::Value json;
};

// Compiles one grammar level. process_item files rules and terminals by name. Compilation then
// starts from "start" and reaches other definitions only through references. Each definition is
// moved out of its map when compiled, so it is compiled at most once, and the result is cached in
// rule_nodes_ or token_regexes_.
class LarkCompiler {
 public:
  // Stores references only, so the builder and the JSON compiler must outlive this object.
  LarkCompiler(GrammarBuilder& builder, const JsonSchemaCompiler& json) : builder_(builder), json_(json) {}

  Result<SymIdx> compile_items(std::vector<Item> items);

 private:
  Result<void> process_item(Item& item);
  Result<void> add_imported_token(const std::string& name, std::string_view regex, const Location& loc);
  Result<NodeHandle> compile_rule(const std::string& name, std::optional<ParamExpr> param);
  Result<NodeHandle> compile_rule_body(Rule& rule, const NodeAttributes& attrs);
  Result<NodeHandle> compile_rule_expansions(Expansions& e);
  Result<NodeHandle> compile_rule_expr(Expr& x, const Location& loc);
  Result<NodeHandle> compile_rule_atom(Atom& a, const Location& loc);
  Result<NodeHandle> as_lexeme(Atom& a);
  Result<NodeHandle> token_range(std::string_view text);
  Result<NodeHandle> grammar_reference(std::string_view text, std::optional<float> temperature, const NodeAttributes& attrs);
  Result<NodeHandle> nested_grammar_reference(LarkValue& v, std::optional<float> temperature, const NodeAttributes& attrs,
                                              const Location& loc);
  Result<void> drain_pending();
  // True when the node carries a parameter expression (param_id other than 0) whose kind is
  // neither Null nor Const, that is, one that depends on a rule parameter.
  bool needs_param(NodeHandle n) const {
    if (n.param_id == 0) return false;
    const auto k = builder_.param_expr(n.param_id).kind;
    return k != ParamExpr::Kind::Null && k != ParamExpr::Kind::Const;
  }

  // Terminals.
  Result<ExprRef> compile_token(const std::string& name);
  Result<ExprRef> compile_token_expansions(Expansions& e);
  Result<ExprRef> compile_token_expr(Expr& x);
  Result<ExprRef> compile_token_atom(Atom& a);
  Result<ExprRef> regex_from_text(std::string_view label, const std::string& text);
  Result<ExprRef> compile_regex_ext(const RegexExt& ext);

  GrammarBuilder& builder_;
  const JsonSchemaCompiler& json_;
  // Expansions from %ignore, kept uncompiled until compile_items, when all terminals are known.
  std::vector<Expansions> ignore_list_;
  // Every %quadrel JSON object merged in statement order. On the same key, a later statement wins.
  doc::Value merged_options_ = doc::Value::map({});
  std::unordered_map<std::string, Rule> rule_defs_;
  std::unordered_map<std::string, TokenDef> token_defs_;
  std::unordered_map<std::string, NodeHandle> rule_nodes_;
  std::unordered_map<std::string, ExprRef> token_regexes_;
  // Names whose compilation has started but not finished, shared by rules and terminals. For rules
  // the value is is_parametric, which a recursive reference needs to build its placeholder.
  // Terminals store false.
  std::unordered_map<std::string, bool> in_progress_;
  // Nested grammars queued by nested_grammar_reference and compiled by drain_pending after the
  // start rule.
  std::vector<Pending> pending_;
  // Current depth of the chain of compile calls, maintained by ChainLink.
  unsigned chain_ = 0;
};

// Counts one link of a chain of references for the lifetime of a compile step.
class ChainLink {
 public:
  // The increment happens on construction and the decrement on destruction, so the depth is
  // restored on every return path, including error returns.
  explicit ChainLink(unsigned& depth) : depth_(depth) { ++depth_; }
  ~ChainLink() { --depth_; }
  ChainLink(const ChainLink&) = delete;
  ChainLink& operator=(const ChainLink&) = delete;
  // Checked after the increment, so the 501st nested link is the first one refused.
  bool too_deep() const { return depth_ > kMaxCompileDepth; }

 private:
  unsigned& depth_;
};

std::unexpected<QuadrelError> chain_error() {
  return fail(fmt::format("rules, terminals and groups nest more than {} deep; flatten the grammar", kMaxCompileDepth));
}

// The order matters. All items are filed first so that forward references resolve. Then "start"
// must exist and the merged options must parse. The skip regex and grammar are set up next, then
// start is compiled into the start placeholder, and only then are queued nested grammars compiled.
Result<SymIdx> LarkCompiler::compile_items(std::vector<Item> items) {
  for (Item& item : items) {
    // Rules and terminals report errors at their expansions' location, statements at the item's
    // own location.
    const Location loc = item.kind == Item::Kind::Rule    ? item.rule.expansions.location
                         : item.kind == Item::Kind::Token ? item.token.expansions.location
                                                          : item.location;
    if (auto r = process_item(item); !r) return std::unexpected(locate_error(loc, std::move(r).error()));
  }
  // Checked before any compilation, so a grammar without "start" fails before other errors in its
  // definitions are found.
  if (!rule_defs_.contains("start")) return fail(fmt::format("no {} rule found", "start"));
  // Each statement was already validated alone in process_item. This call validates the merged
  // result.
  auto options = read_quadrel_options(merged_options_);
  if (!options) return fail(fmt::format("failed to parse %quadrel declaration: {}", options.error().text()));
  std::vector<vexil::RegexAst> skip;
  // Each %ignore is compiled as a terminal. Their alternation becomes the skip expression, and an
  // empty list gives or_ of nothing.
  for (Expansions& e : ignore_list_) {
    VANTRO_TRY_ASSIGN(ExprRef x, compile_token_expansions(e));
    skip.push_back(vexil::RegexAst::expr_ref(x));
  }
  VANTRO_TRY_ASSIGN(SymIdx start, builder_.begin_grammar(*options, vexil::RegexAst::or_(std::move(skip))));
  // The start node is read after begin_grammar, and the compiled start rule is later bound to it
  // with set_placeholder.
  const NodeHandle start_node = *builder_.start_node();
  VANTRO_TRY_ASSIGN(NodeHandle n, compile_rule("start", std::nullopt));
  VANTRO_TRY(builder_.set_placeholder(start_node, n));
  VANTRO_TRY(drain_pending());
  return start;
}

// Rules and terminals are only stored here, with parameters, priorities and duplicate names
// rejected. Statements take effect immediately.
Result<void> LarkCompiler::process_item(Item& item) {
  switch (item.kind) {
    case Item::Kind::Rule: {
      Rule& r = item.rule;
      if (r.params) return fail("params not supported yet");
      if (r.priority) return fail("priority not supported yet");
      if (rule_defs_.contains(r.name)) return fail(fmt::format("duplicate rule: {}", quoted(r.name)));
      std::string name = r.name;
      // The key comes from a separate copy of the name, so it does not depend on r.name while r is
      // being moved into the map.
      rule_defs_.emplace(std::move(name), std::move(r));
      return {};
    }
    case Item::Kind::Token: {
      TokenDef& t = item.token;
      if (t.params) return fail("params not supported yet");
      if (t.priority) return fail("priority not supported yet");
      if (token_defs_.contains(t.name)) return fail(fmt::format("duplicate token: {}", quoted(t.name)));
      std::string name = t.name;
      token_defs_.emplace(std::move(name), std::move(t));
      return {};
    }
    case Item::Kind::Statement:
      break;
  }
  Statement& st = item.statement;
  switch (st.kind) {
    case Statement::Kind::Ignore:
      ignore_list_.push_back(std::move(st.expansions));
      return {};
    case Statement::Kind::Import: {
      VANTRO_TRY_ASSIGN(std::string rx, lookup_common_regex(st.path));
      // The token name is the alias if given, otherwise the text after the last dot. For example,
      // "common.WS" gives "WS", and a path with no dot is used whole.
      std::string name = st.alias ? *st.alias : st.path.substr(st.path.rfind('.') == std::string::npos ? 0 : st.path.rfind('.') + 1);
      return add_imported_token(name, rx, item.location);
    }
    case Statement::Kind::MultiImport:
      for (const std::string& n : st.names) {
        // Each listed name is joined to the path. For example, path "common" with names WS and INT
        // looks up "common.WS" and "common.INT" and defines tokens WS and INT.
        VANTRO_TRY_ASSIGN(std::string rx, lookup_common_regex(fmt::format("{}.{}", st.path, n)));
        VANTRO_TRY(add_imported_token(n, rx, item.location));
      }
      return {};
    case Statement::Kind::Quadrel: {
      // Merged first, then this statement is validated alone, so a bad declaration is reported at
      // its own location.
      merge_json(merged_options_, st.json);
      if (auto o = read_quadrel_options(st.json); !o)
        return fail(fmt::format("failed to parse %quadrel declaration: {}", o.error().text()));
      return {};
    }
    case Statement::Kind::OverrideRule:
      return fail("override statement not supported yet");
    case Statement::Kind::Declare:
      return fail("declare statement not supported yet");
  }
  return {};
}

// Builds the same shape the parser gives a terminal: one alias with one conjunct holding a single
// LiteralRegex atom. It is then compiled lazily like any user terminal. The import's location is
// used so errors point at the import statement.
Result<void> LarkCompiler::add_imported_token(const std::string& name, std::string_view regex, const Location& loc) {
  if (token_defs_.contains(name)) return fail(fmt::format("duplicate token (in import): {}", quoted(name)));
  TokenDef def;
  def.name = name;
  def.expansions.location = loc;
  Expr x;
  x.atom.kind = Atom::Kind::Value;
  x.atom.value.kind = LarkValue::Kind::LiteralRegex;
  x.atom.value.a = std::string(regex);
  Alias a;
  a.conjuncts.emplace_back();
  a.conjuncts[0].push_back(std::move(x));
  def.expansions.aliases.push_back(std::move(a));
  token_defs_.emplace(name, std::move(def));
  return {};
}

// Handles three cases. A cached node gets the parameter applied. A rule already in progress means
// recursion: a placeholder symbol named name + "_" is created and cached, so later recursive
// references reuse it. Otherwise the body is compiled. For example, in `a: "x" a | "y"`, the inner
// `a` gets placeholder a_, which is bound to a's real node once the body finishes.
Result<NodeHandle> LarkCompiler::compile_rule(const std::string& name, std::optional<ParamExpr> param) {
  if (auto it = rule_nodes_.find(name); it != rule_nodes_.end()) return builder_.apply_parameter(it->second, param);
  if (auto it = in_progress_.find(name); it != in_progress_.end()) {
    const NodeHandle ph = builder_.new_symbol_node(name + "_", it->second);
    rule_nodes_[name] = ph;
    return builder_.apply_parameter(ph, param);
  }
  auto def = rule_defs_.find(name);
  if (def == rule_defs_.end()) return fail(fmt::format("rule {} not found", quoted(name)));
  const ChainLink link(chain_);
  if (link.too_deep()) return chain_error();
  // The definition leaves rule_defs_ here. That is why compile_rule_atom also checks rule_nodes_
  // and in_progress_ to recognise rule names.
  Rule rule = std::move(def->second);
  rule_defs_.erase(def);
  in_progress_[name] = rule.is_parametric;
  NodeAttributes attrs;
  if (rule.max_tokens) attrs.max_tokens = static_cast<std::size_t>(*rule.max_tokens);
  attrs.capture_name = rule.capture_name;
  VANTRO_TRY_ASSIGN(NodeHandle r, compile_rule_body(rule, attrs));
  // If recursion created a placeholder during the body, it is bound to the finished node before
  // the cache entry is replaced.
  if (auto it = rule_nodes_.find(name); it != rule_nodes_.end()) VANTRO_TRY(builder_.set_placeholder(it->second, r));
  rule_nodes_[name] = r;
  in_progress_.erase(name);
  builder_.grammar().rename_symbol(r.symbol, name);
  return builder_.apply_parameter(r, param);
}

// Chooses one of three paths. Stop: a rule with stop= or suffix= becomes one lexeme, a terminal
// body plus a stop expression. Sized: temperature= or max_tokens= without a stop makes a
// subgrammar or a lexeme. Plain: everything else becomes ordinary builder nodes.
Result<NodeHandle> LarkCompiler::compile_rule_body(Rule& rule, const NodeAttributes& attrs) {
  const bool stop_like = rule.stop || rule.suffix;
  if (rule.stop && rule.suffix) return fail("stop= and suffix= cannot be used together");
  enum class Path { Plain, Stop, Sized } path = Path::Plain;
  if (rule.is_parametric) {
    if (stop_like) return fail("stop-like is not supported for parametric rules");
    if (rule.temperature) return fail("temperature= is not supported for parametric rules");
    if (rule.max_tokens) return fail("max_tokens= is not supported for parametric rules");
    if (rule.stop_capture_name) return fail("stop_capture_name requires stop= or suffix=");
  } else if (stop_like) {
    path = Path::Stop;
  } else if (rule.stop_capture_name) {
    return fail("stop_capture_name requires stop= or suffix=");
  } else if (rule.temperature || rule.max_tokens) {
    path = Path::Sized;
  }
  if (path == Path::Stop) {
    VANTRO_TRY_ASSIGN(ExprRef body, compile_token_expansions(rule.expansions));
    LarkValue& v = rule.stop ? *rule.stop : *rule.suffix;
    // An empty literal stop compiles to an empty-string regex with lazy off. Any other stop is
    // compiled as a terminal atom and used lazily.
    const bool empty_stop = v.kind == LarkValue::Kind::LiteralString && v.a.empty();
    Atom atom;
    atom.kind = Atom::Kind::Value;
    atom.value = std::move(v);
    VANTRO_TRY_ASSIGN(ExprRef stop, compile_token_atom(atom));
    LexemeDefinition def;
    def.body = vexil::RegexAst::expr_ref(body);
    def.stop = empty_stop ? vexil::RegexAst::empty_string() : vexil::RegexAst::expr_ref(stop);
    def.lazy = !empty_stop;
    def.is_suffix = rule.suffix.has_value();
    def.stop_capture_name = rule.stop_capture_name;
    def.temperature = rule.temperature;
    return builder_.define_lexeme(std::move(def), attrs);
  }
  if (path == Path::Sized) {
    const Location loc = rule.expansions.location;
    Expansions& e = rule.expansions;
    // Only a rule whose body is exactly one unconditional alternative with one value atom can
    // become a subgrammar with temperature. Any other body, including a single atom of another
    // kind, falls through to terminal compilation.
    const bool single = e.aliases.size() == 1 && e.aliases[0].param_cond.is_true() && e.aliases[0].conjuncts.size() == 1 &&
                        e.aliases[0].conjuncts[0].size() == 1 && e.aliases[0].conjuncts[0][0].atom.kind == Atom::Kind::Value;
    if (single) {
      LarkValue& v = e.aliases[0].conjuncts[0][0].atom.value;
      if (v.kind == LarkValue::Kind::Json || v.kind == LarkValue::Kind::NestedLark)
        return nested_grammar_reference(v, rule.temperature, attrs, loc);
      if (v.kind == LarkValue::Kind::GrammarRef) return grammar_reference(v.a, rule.temperature, attrs);
    }
    // A body that cannot compile as a terminal keeps its error, with a hint that only terminals
    // and subgrammars accept these options.
    auto body = compile_token_expansions(e);
    if (!body) {
      const QuadrelError& err = body.error();
      return std::unexpected(err.with_message(
          fmt::format("{}; temperature= and max_tokens= only supported on TERMINALS and @subgrammars", err.display())));
    }
    return builder_.lexeme_from_expr(*body, rule.temperature, attrs);
  }
  VANTRO_TRY_ASSIGN(NodeHandle n, compile_rule_expansions(rule.expansions));
  // The parametric flag must match the body both ways: parametric rules must use the parameter,
  // and other rules must not.
  const bool needs = needs_param(n);
  if (rule.is_parametric && !needs)
    return fail(fmt::format("rule {} is parametric, but its body doesn't need parameters", quoted(rule.name)));
  if (!rule.is_parametric && needs)
    return fail(fmt::format("rule {} is not parametric, but its body requires parameters", quoted(rule.name)));
  // A node with a param_id (necessarily Null or Const here, since the check above failed
  // otherwise) or a rule with capture_name is wrapped in a one-item sequence that carries `attrs`.
  if ((n.param_id != 0 && !rule.is_parametric) || rule.capture_name) return builder_.sequence({n}, attrs);
  return n;
}

// Each alternative becomes a sequence of compiled expressions, and the alternatives become one
// choice. Conditions are collected only when some alternative has a non-true %if. Otherwise
// `conds` stays empty, so no alternative is conditional.
Result<NodeHandle> LarkCompiler::compile_rule_expansions(Expansions& e) {
  VANTRO_TRY(builder_.check_limits());
  const ChainLink link(chain_);
  if (link.too_deep()) return located(e.location, Result<NodeHandle>(chain_error()));
  std::vector<ParamCond> conds;
  bool any_cond = false;
  for (const Alias& a : e.aliases) any_cond = any_cond || !a.param_cond.is_true();
  auto body = [&]() -> Result<std::vector<NodeHandle>> {
    std::vector<NodeHandle> alts;
    for (Alias& a : e.aliases) {
      if (any_cond) conds.push_back(a.param_cond);
      // Rules accept only one conjunct; intersection with & works only in terminals.
      if (a.conjuncts.size() != 1) return fail("& is only supported for tokens, not rules; try renaming the rule to UPPERCASE");
      std::vector<NodeHandle> seq;
      for (Expr& x : a.conjuncts[0]) {
        VANTRO_TRY_ASSIGN(NodeHandle n, compile_rule_expr(x, e.location));
        seq.push_back(n);
      }
      VANTRO_TRY_ASSIGN(NodeHandle s, builder_.sequence(seq));
      alts.push_back(s);
    }
    return alts;
  };
  // Errors from inside the body are located at this expansion unless a deeper location is already
  // attached.
  VANTRO_TRY_ASSIGN(auto alts, located(e.location, body()));
  return builder_.choice(alts, conds);
}

// Compiles an atom as a terminal and wraps it in a lexeme with no temperature and default
// attributes.
Result<NodeHandle> LarkCompiler::as_lexeme(Atom& a) {
  VANTRO_TRY_ASSIGN(ExprRef x, compile_token_atom(a));
  return builder_.lexeme_from_expr(x, std::nullopt, {});
}

Result<NodeHandle> LarkCompiler::compile_rule_atom(Atom& a, const Location& loc) {
  switch (a.kind) {
    case Atom::Kind::Group:
      return compile_rule_expansions(a.expansions);
    case Atom::Kind::Maybe: {
      VANTRO_TRY_ASSIGN(NodeHandle n, compile_rule_expansions(a.expansions));
      // An optional group becomes a fresh symbol with two rules, one empty and one producing n. It
      // inherits the parameter need of n.
      const NodeHandle m = builder_.new_symbol_node("", needs_param(n));
      VANTRO_TRY(builder_.add_rule(m, {}));
      VANTRO_TRY(builder_.add_rule(m, {n}));
      return m;
    }
    case Atom::Kind::Not:
      return as_lexeme(a);
    case Atom::Kind::Value:
      break;
  }
  LarkValue& v = a.value;
  switch (v.kind) {
    case LarkValue::Kind::Name:
      // A name known as a rule in any of the three maps is compiled as a rule. Any other name goes
      // through compile_token, which reports "unknown name" if no terminal has that name either.
      if (rule_nodes_.contains(v.a) || in_progress_.contains(v.a) || rule_defs_.contains(v.a)) return compile_rule(v.a, std::nullopt);
      return as_lexeme(a);
    case LarkValue::Kind::NameParam:
      return compile_rule(v.a, v.param);
    case LarkValue::Kind::LiteralString:
      // An empty string becomes an empty literal node rather than a lexeme.
      if (v.a.empty()) return builder_.literal("");
      return as_lexeme(a);
    case LarkValue::Kind::GrammarRef:
      return grammar_reference(v.a, std::nullopt, {});
    case LarkValue::Kind::SpecialToken:
      // "<[...]>" with at least four characters is parsed as token ids. For example, "<[1-3,7]>"
      // gives ranges 1..3 and 7..7. Other special tokens are passed to the builder by name.
      if (v.a.starts_with("<[") && v.a.ends_with("]>") && v.a.size() >= 4) return token_range(v.a);
      return builder_.special_token(v.a);
    case LarkValue::Kind::Json:
    case LarkValue::Kind::NestedLark:
      return nested_grammar_reference(v, std::nullopt, {}, loc);
    case LarkValue::Kind::TemplateUsage:
      return fail("template usage not supported yet");
    case LarkValue::Kind::LiteralRange:
    case LarkValue::Kind::LiteralRegex:
    case LarkValue::Kind::RegexExt:
      return as_lexeme(a);
  }
  return fail("Expected value");
}

// A repetition range or an operator is applied to the compiled atom, never both. For example, the
// range (2,5) gives repeat(n, 2, 5), and (0, kNoMax) has no upper bound.
Result<NodeHandle> LarkCompiler::compile_rule_expr(Expr& x, const Location& loc) {
  VANTRO_TRY_ASSIGN(NodeHandle n, compile_rule_atom(x.atom, loc));
  if (x.range) {
    const auto [lo, hi] = *x.range;
    if (x.op) return fail("ranges not supported with operators");
    if (hi < lo) return fail(fmt::format("range end must be >= start, got ({}, {})", lo, hi));
    if (lo < 0) return fail(fmt::format("range start must be >= 0, got {}", lo));
    return builder_.repeat(n, static_cast<std::size_t>(lo),
                           hi == kNoMax ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(hi)));
  }
  if (x.op) {
    if (*x.op == "?") return builder_.optional(n);
    if (*x.op == "+") return builder_.plus(n);
    if (*x.op == "*") return builder_.star(n);
    return fail(fmt::format("unsupported operator: {}", *x.op));
  }
  return n;
}

// Strips "<[" and "]>". A leading '^' negates the set, and "*" alone means any token.
// Comma-separated items are either "n" or "n-m". Empty items are skipped, so "<[1,,2]>" gives
// {1..1, 2..2}, while "<[]>" fails as empty. "1-2-3" has three pieces and is rejected, and "-5"
// fails because its empty first piece does not parse.
Result<NodeHandle> LarkCompiler::token_range(std::string_view text) {
  std::string_view inner = text.substr(2, text.size() - 4);
  bool negated = false;
  if (inner.starts_with('^')) {
    negated = true;
    inner.remove_prefix(1);
  }
  if (inner == "*") {
    if (negated) return fail("negated wildcard token <[^*]> is not supported");
    return builder_.any_token();
  }
  if (inner.find('*') != std::string_view::npos) return fail("wildcard token range '*' must not contain additional tokens");
  std::vector<TokenRange> ranges;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    const std::string_view item = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::vector<std::string_view> pieces;
    std::size_t p = 0;
    while (true) {
      const std::size_t dash = item.find('-', p);
      pieces.push_back(item.substr(p, dash == std::string_view::npos ? std::string_view::npos : dash - p));
      if (dash == std::string_view::npos) break;
      p = dash + 1;
    }
    if (pieces.size() > 2) return fail(fmt::format("invalid token range: {}", quoted(item)));
    if (!(pieces.size() == 1 && pieces[0].empty())) {
      VANTRO_TRY_ASSIGN(std::uint32_t lo, read_u32(pieces[0]));
      std::uint32_t hi = lo;
      if (pieces.size() == 2) {
        VANTRO_TRY_ASSIGN(hi, read_u32(pieces[1]));
      }
      if (hi < lo) return fail(fmt::format("invalid token range: {}", quoted(item)));
      ranges.emplace_back(lo, hi);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ranges.empty()) return fail("empty token range");
  if (negated) return builder_.negated_token_ranges(std::move(ranges));
  return builder_.token_ranges(ranges);
}

Result<NodeHandle> LarkCompiler::grammar_reference(std::string_view text, std::optional<float> temperature,
                                                   const NodeAttributes& attrs) {
  // The first character is dropped and the rest is used as the subgrammar name. A name made only
  // of digits is refused.
  const std::string_view name = text.substr(1);
  if (reads_as_u64(name)) return fail("numeric grammar references no longer supported");
  NestedGrammarOptions o;
  o.grammar.name = std::string(name);
  o.temperature = temperature;
  return builder_.subgrammar(std::move(o), attrs);
}

Result<NodeHandle> LarkCompiler::nested_grammar_reference(LarkValue& v, std::optional<float> temperature,
                                                          const NodeAttributes& attrs, const Location& loc) {
  NestedGrammarOptions o;
  // The synthetic name is suffixed with the current symbol count of the grammar.
  o.grammar.name = fmt::format("%nested---{}", builder_.grammar().symbols().size());
  o.temperature = temperature;
  VANTRO_TRY_ASSIGN(NodeHandle n, builder_.subgrammar(std::move(o), attrs));
  Pending p;
  p.location = loc;
  p.node = n;
  p.is_json = v.kind == LarkValue::Kind::Json;
  // The body is moved into the queue, leaving `v` moved-from. It is compiled later by
  // drain_pending, so the outer grammar completes before any nested one.
  if (p.is_json) p.json = std::move(v.json);
  else p.items = std::move(v.items);
  pending_.push_back(std::move(p));
  return n;
}

Result<void> LarkCompiler::drain_pending() {
  // Each queued entry is moved out, compiled into its own grammar, and linked to the subgrammar
  // node created for it earlier.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending p = std::move(pending_[i]);
    SymIdx s2 = 0;
    if (p.is_json) {
      // JSON bodies need the JSON schema compiler. If none was given, this fails with a grammar
      // error. Failures are prefixed and located at the nested literal.
      Result<SymIdx> r = json_ ? json_(builder_, p.json, JsonCompileOptions{})
                               : std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, "no JSON schema compiler given"));
      if (!r) {
        const QuadrelError& e = r.error();
        return std::unexpected(locate_error(p.location, e.with_message(fmt::format("failed to compile JSON schema: {}", e.display()))));
      }
      s2 = *r;
    } else {
      // A nested Lark grammar gets a fresh compiler on the same builder, with its own definitions
      // and caches. Its names therefore do not clash with the outer grammar's, and its own nested
      // grammars are drained inside its compile_items.
      LarkCompiler nested(builder_, json_);
      VANTRO_TRY_ASSIGN(s2, nested.compile_items(std::move(p.items)));
    }
    // Binds the subgrammar node's symbol to the start symbol of the compiled nested grammar.
    VANTRO_TRY(builder_.grammar().link_nested_grammar(p.node.symbol, s2));
  }
  return {};
}

// ---- terminals ----

Result<ExprRef> LarkCompiler::compile_token(const std::string& name) {
  // Returns the cached expression if present. A terminal met again while still in progress is
  // refused, so terminals cannot recurse the way rules can. For example, `A: "a" A` fails as a
  // circular reference.
  if (auto it = token_regexes_.find(name); it != token_regexes_.end()) return it->second;
  if (in_progress_.contains(name)) return fail(fmt::format("circular reference in token {} definition", quoted(name)));
  in_progress_[name] = false;
  auto def = token_defs_.find(name);
  if (def == token_defs_.end()) return fail(fmt::format("unknown name: {}", quoted(name)));
  const ChainLink link(chain_);
  if (link.too_deep()) return chain_error();
  // The definition leaves token_defs_ once compiling starts, as rules do in compile_rule.
  TokenDef t = std::move(def->second);
  token_defs_.erase(def);
  VANTRO_TRY_ASSIGN(ExprRef x, compile_token_expansions(t.expansions));
  token_regexes_[name] = x;
  in_progress_.erase(name);
  return x;
}

// Each alternative's conjuncts are compiled as concatenations. Several conjuncts are combined with
// regex_and, and the alternatives with regex_or. %if conditions are refused in terminals.
Result<ExprRef> LarkCompiler::compile_token_expansions(Expansions& e) {
  VANTRO_TRY(builder_.check_limits());
  const ChainLink link(chain_);
  if (link.too_deep()) return located(e.location, Result<ExprRef>(chain_error()));
  auto body = [&]() -> Result<ExprRef> {
    std::vector<ExprRef> alts;
    for (Alias& a : e.aliases) {
      if (!a.param_cond.is_true()) return fail("'%if' is not supported in terminals");
      std::vector<ExprRef> conj;
      for (Expansion& c : a.conjuncts) {
        std::vector<ExprRef> seq;
        for (Expr& x : c) {
          VANTRO_TRY_ASSIGN(ExprRef r, compile_token_expr(x));
          seq.push_back(r);
        }
        VANTRO_TRY_ASSIGN(ExprRef s, builder_.regex_concat(std::move(seq)));
        conj.push_back(s);
      }
      if (conj.size() == 1) {
        alts.push_back(conj[0]);
      } else {
        VANTRO_TRY_ASSIGN(ExprRef s, builder_.regex_and(std::move(conj)));
        alts.push_back(s);
      }
    }
    return builder_.regex_or(std::move(alts));
  };
  return located(e.location, body());
}

// Operators map to repetition counts: "?" to (0,1), "+" to (1, unbounded), "*" to (0, unbounded).
// Ranges follow the same rules as compile_rule_expr, but the start bound is checked first here.
Result<ExprRef> LarkCompiler::compile_token_expr(Expr& x) {
  VANTRO_TRY_ASSIGN(ExprRef r, compile_token_atom(x.atom));
  if (x.range) {
    const auto [lo, hi] = *x.range;
    if (x.op) return fail("ranges not supported with operators");
    if (lo < 0) return fail(fmt::format("range start must be >= 0, got ({}, {})", lo, hi));
    if (hi < lo) return fail(fmt::format("range end must be >= start, got ({}, {})", lo, hi));
    return builder_.regex_repeat(r, static_cast<std::uint32_t>(lo),
                                 hi == kNoMax ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(hi)));
  }
  if (x.op) {
    if (*x.op == "?") return builder_.regex_repeat(r, 0, 1);
    if (*x.op == "+") return builder_.regex_repeat(r, 1, std::nullopt);
    if (*x.op == "*") return builder_.regex_repeat(r, 0, std::nullopt);
    return fail(fmt::format("unsupported operator: {}", quoted(*x.op)));
  }
  return r;
}

// Groups, optional groups and negations recurse. Values compile to regex expressions, and only
// names, strings, regexes, character ranges and %regex are accepted.
Result<ExprRef> LarkCompiler::compile_token_atom(Atom& a) {
  VANTRO_TRY(builder_.check_limits());
  switch (a.kind) {
    case Atom::Kind::Group:
      return compile_token_expansions(a.expansions);
    case Atom::Kind::Maybe: {
      VANTRO_TRY_ASSIGN(ExprRef r, compile_token_expansions(a.expansions));
      return builder_.regex_repeat(r, 0, 1);
    }
    case Atom::Kind::Not: {
      VANTRO_TRY_ASSIGN(ExprRef r, compile_token_atom(*a.inner));
      return builder_.regex_not(r);
    }
    case Atom::Kind::Value:
      break;
  }
  const LarkValue& v = a.value;
  switch (v.kind) {
    case LarkValue::Kind::Name:
      return compile_token(v.a);
    case LarkValue::Kind::NameParam:
      return fail("name::param cannot be used in terminals");
    case LarkValue::Kind::LiteralString:
      // With the i flag, the escaped text is compiled as a regex prefixed with "(?i)". For
      // example, "ab"i becomes "(?i)ab". Without it, the literal is added directly.
      if (v.b.find('i') != std::string::npos) return regex_from_text("string with i-flag", "(?i)" + escape_regex(v.a));
      return builder_.regex_literal(v.a);
    case LarkValue::Kind::LiteralRegex:
      if (v.b.find('l') != std::string::npos) return fail("l-flag is not supported in regexes");
      // Flags in `b` become an inline group in front of the pattern. For example, pattern "a+"
      // with flags "s" becomes "(?s)a+". The l flag is refused.
      return regex_from_text("regex", v.b.empty() ? v.a : fmt::format("(?{}){}", v.b, v.a));
    case LarkValue::Kind::LiteralRange: {
      // Accepts exactly one UTF-8 code point. It returns nullopt on empty text or when bytes
      // remain after the first character.
      auto single = [](std::string_view s) -> std::optional<char32_t> {
        if (s.empty()) return std::nullopt;
        std::size_t i = 0;
        const char32_t c = vantro::utf8::next(s, i);
        if (i != s.size()) return std::nullopt;
        return c;
      };
      const auto lo = single(v.a);
      if (!lo) return fail("range start must be a single character");
      const auto hi = single(v.b);
      if (!hi) return fail("range end must be a single character");
      if (*hi < *lo)
        return fail(fmt::format("invalid range order: {}..{}", vantro::display::quoted_char(*lo), vantro::display::quoted_char(*hi)));
      // Both ends are escaped so characters such as ']' or '-' stay literal inside the class. For
      // example, "a".."z" becomes "[a-z]".
      return regex_from_text("range", fmt::format("[{}-{}]", escape_regex(v.a), escape_regex(v.b)));
    }
    case LarkValue::Kind::GrammarRef:
      return fail(fmt::format("grammar references (like {}) cannot be used in terminals", quoted(v.a)));
    case LarkValue::Kind::SpecialToken:
      return fail(fmt::format("special tokens (like {}) cannot be used in terminals", quoted(v.a)));
    case LarkValue::Kind::Json:
      return fail("%json literals cannot be used in terminals");
    case LarkValue::Kind::NestedLark:
      return fail("nested %lark { ... } cannot be used in terminals");
    case LarkValue::Kind::RegexExt:
      return compile_regex_ext(v.regex_ext);
    case LarkValue::Kind::TemplateUsage:
      return fail("template usage not supported yet");
  }
  return fail("Expected value");
}

Result<ExprRef> LarkCompiler::regex_from_text(std::string_view label, const std::string& text) {
  // Parses the text with the lexer spec's regex builder. A failure quotes the text, names the kind
  // of source via `label`, and includes the builder's message.
  auto r = builder_.lexer_spec().regex_builder().mk_regex(text);
  if (!r) return fail(fmt::format("invalid regex {} (in {}): {}", quoted(text), label, r.error().display()));
  return *r;
}

// Exactly one of the three fields must be set, and an error lists every field that was set. Chunks
// come directly from the list, or from split_words or split_chars, and substring_regex builds the
// expression from them.
Result<ExprRef> LarkCompiler::compile_regex_ext(const RegexExt& ext) {
  std::vector<std::string> set;
  if (ext.substring_chunks) set.emplace_back("substring_chunks");
  if (ext.substring_words) set.emplace_back("substring_words");
  if (ext.substring_chars) set.emplace_back("substring_chars");
  if (set.empty()) return fail("no fields set on %regex");
  if (set.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < set.size(); ++i) list += (i ? ", " : "") + quoted(set[i]);
    return fail(fmt::format("only one field can be set on %regex; got [{}]", list));
  }
  const std::vector<std::string> chunks = ext.substring_chunks  ? *ext.substring_chunks
                                          : ext.substring_words ? split_words(*ext.substring_words)
                                                                : split_chars(*ext.substring_chars);
  return substring_regex(builder_.lexer_spec().regex_builder(), chunks);
}

}  // namespace

// Matches the full name including "common.". An unknown name fails with every table name listed in
// table order.
Result<std::string> lookup_common_regex(std::string_view name) {
  for (const CommonRegex& c : kCommon)
    if (c.name == name) return std::string(c.regex);
  std::string names;
  for (std::size_t i = 0; i < kCommon.size(); ++i) {
    if (i) names += ", ";
    names += kCommon[i].name;
  }
  return fail(fmt::format("Unknown common regex: {}; following are available: {}", name, names));
}

// Parses the text, reserves expression-set capacity of about one per eight bytes of text capped at
// 1,000,000 (4000 bytes reserve 500), then compiles. All of this runs inside vantro::base::guard
// with on_guard_failure.
Result<SymIdx> compile_lark_text(GrammarBuilder& builder, std::string_view text, const JsonSchemaCompiler& json_compiler) {
  return vantro::base::guard(on_guard_failure, [&]() -> Result<SymIdx> {
    VANTRO_TRY_ASSIGN(auto items, parse_lark(text));
    builder.lexer_spec().exprset().reserve(std::min<std::size_t>(text.size() / 8, 1000000));
    LarkCompiler c(builder, json_compiler);
    return c.compile_items(std::move(items));
  });
}

}  // namespace quadrel::lark
