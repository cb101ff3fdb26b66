// The JSON Schema compiler: values one regex describes become lexemes; arrays, objects,
// alternatives and references become rules of one grammar.
#include <algorithm>

#include <fmt/format.h>

#include "json_internal.hpp"
#include "regex_rewrite.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/json.hpp"

namespace quadrel::json {

namespace {

using K = Schema::Kind;
using vexil::RegexAst;

// A pattern for one quoted JSON string, used as the base of extra-property keys so that listed
// keys and patterns can be removed from it.
constexpr std::string_view kJsonString = R"("(\\([\"\\\/bfnrt]|u[a-fA-F0-9]{4})|[^\"\\\x00-\x1F\x7F])*")";
// The deepest nesting gen_json accepts; the depth grows by one for each array item, prefix item or
// property value.
constexpr unsigned kMaxNesting = 127;

// fail gives a plain grammar error. unsat marks a part that no value satisfies, which callers may
// skip when that part is optional.
std::unexpected<QuadrelError> fail(std::string text) {
  return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, std::move(text)));
}
QuadrelError unsat(std::string text) {
  return QuadrelError(QuadrelError::Kind::Unsatisfiable, "Unsatisfiable schema: " + text);
}
bool is_unsat(const QuadrelError& e) { return e.kind() == QuadrelError::Kind::Unsatisfiable; }
// An unsatisfiable context over an unsatisfiable cause.
QuadrelError unsat_context(std::string context, const QuadrelError& cause) {
  return QuadrelError(QuadrelError::Kind::Unsatisfiable,
                      fmt::format("Unsatisfiable schema: {}\n  caused by: {}", context, cause.display()));
}
// Passes a regex-library result through as a builder result, keeping its error.
template <class T>
Result<T> rx(vexil::Result<T> r) {
  if (!r) return std::unexpected(QuadrelError(r.error()));
  return std::move(*r);
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
// A whole number with one decimal place, as floats are shown: Some(3.0).
std::string opt_number(const std::optional<SchemaNumber>& v) {
  if (!v) return "None";
  const std::string t = v->text();
  return fmt::format("Some({}{})", t, t.find('.') == std::string::npos ? ".0" : "");
}

// Maps the string-regex forms to regex trees, with And converted member by member.
RegexAst to_ast(const StrRegex& r) {
  switch (r.kind) {
    case StrRegex::Kind::SearchRegex: return RegexAst::search_regex(r.text);
    case StrRegex::Kind::Regex: return RegexAst::regex(r.text);
    case StrRegex::Kind::Literal: return RegexAst::literal(r.text);
    case StrRegex::Kind::And: {
      std::vector<RegexAst> m;
      for (const StrRegex& x : r.members) m.push_back(to_ast(x));
      return RegexAst::and_(std::move(m));
    }
  }
  return RegexAst::no_match();
}

// A quick syntactic test that a tree surely matches some string. A concat needs every child to
// pass and an or needs only one, while literals, bytes and the empty string always pass. Anything
// else, such as raw regex text or an intersection, counts as unknown, so callers go on to the full
// check.
bool known_nonempty(const RegexAst& t) {
  using AK = RegexAst::Kind;
  switch (t.kind()) {
    case AK::Concat: return std::all_of(t.children().begin(), t.children().end(), known_nonempty);
    case AK::Or: return std::any_of(t.children().begin(), t.children().end(), known_nonempty);
    case AK::LookAhead:
    case AK::Repeat:
    case AK::JsonQuote: return known_nonempty(t.children()[0]);
    case AK::MultipleOf:
    case AK::EmptyString:
    case AK::Literal:
    case AK::ByteLiteral:
    case AK::Byte:
    case AK::ByteSet: return true;
    default: return false;
  }
}

// One object member (key, separator, value) and whether the object must contain it.
struct Member {
  NodeHandle node;
  bool required;
};

// Compiles one schema into the builder's current grammar: single-regex schemas become lexemes, and
// references become placeholders that are filled after the root.
class Compiler {
 public:
  Compiler(GrammarBuilder& b, JsonCompileOptions o) : b_(b), opts_(std::move(o)) {
    // The escapes allowed inside quoted strings default to the usual JSON set unless the options
    // give their own.
    quote_.allowed_escapes = opts_.json_allowed_escapes.value_or("nrbtf\\\"u");
  }

  // Starts the grammar with the chosen whitespace as skip, or none unless a pattern or flexible
  // whitespace is asked for. It reads the schema and compiles the root into the start placeholder.
  // Then it drains the pending references; compiling one may queue more, so the loop runs until
  // none remain. Finally it checks that the start can produce finite text.
  Result<SymIdx> execute(const doc::JsonValue& schema) {
    RegexAst skip = opts_.whitespace_pattern ? RegexAst::regex(*opts_.whitespace_pattern)
                    : opts_.whitespace_flexible ? RegexAst::regex("[\\x20\\x0A\\x0D\\x09]+")
                                                : RegexAst::no_match();
    VANTRO_TRY_ASSIGN(SymIdx start, b_.begin_grammar(QuadrelOptions{}, skip));
    // Set by the begin_grammar call that just succeeded.
    const NodeHandle start_node = *b_.start_node();
    VANTRO_TRY_ASSIGN(SchemaReadOutput out, build_schema(schema, opts_));
    defs_ = std::move(out.definitions);
    for (const auto& w : out.warnings) b_.add_warning(w);
    VANTRO_TRY_ASSIGN(NodeHandle root, gen_json(out.root, 0));
    VANTRO_TRY(b_.set_placeholder(start_node, root));
    while (!pending_.empty()) {
      auto [uri, ph] = pending_.back();
      pending_.pop_back();
      auto it = defs_.find(uri);
      if (it == defs_.end()) return fail(fmt::format("Definition not found: {}", uri));
      auto node = gen_json(it->second, 0);
      // The error from compiling a definition gets the URI of the reference being processed added
      // to its message.
      if (!node) return std::unexpected(node.error().with_message(fmt::format("{}\n  while processing {}", node.error().display(), uri)));
      VANTRO_TRY(b_.set_placeholder(ph, *node));
    }
    VANTRO_TRY(check_finite(start));
    return start;
  }

  // Refuses a grammar whose start derives no finite text: a reference that can only expand into
  // itself (`{"$ref":"#"}`, or a required member holding its own object) would leave the parser
  // with no token to allow.
  Result<void> check_finite(SymIdx start) const {
    const Grammar& g = b_.grammar();
    const std::size_t n = g.symbols().size();
    // A symbol becomes finite once one of its rules has only finite symbols on its right side.
    // missing counts, per rule, the right-side symbols not yet known to be finite, and uses lists
    // every place a symbol appears so that each newly finite symbol can decrement the rules it is
    // in.
    std::vector<bool> finite(n, false);
    std::vector<std::vector<std::pair<SymIdx, std::size_t>>> uses(n);  // symbol -> (lhs, rule)
    std::vector<std::vector<std::size_t>> missing(n);                   // per lhs, per rule
    std::vector<SymIdx> queue;
    for (SymIdx s = 0; s < n; ++s) {
      const Symbol& sym = g.symbol(s);
      // Lexemes and nested grammars produce text directly, so they start as finite.
      if (sym.lexeme || sym.nested_grammar) {
        finite[s] = true;
        queue.push_back(s);
        continue;
      }
      missing[s].resize(sym.rules.size());
      for (std::size_t r = 0; r < sym.rules.size(); ++r) {
        missing[s][r] = sym.rules[r].rhs.size();
        // A symbol that appears twice in one rule is listed twice, so it decrements that rule's
        // count twice, matching how the count was set.
        for (const auto& [x, _] : sym.rules[r].rhs) uses[x].emplace_back(s, r);
        // A rule with an empty right side makes its symbol finite at once.
        if (missing[s][r] == 0 && !finite[s]) {
          finite[s] = true;
          queue.push_back(s);
        }
      }
    }
    while (!queue.empty()) {
      const SymIdx x = queue.back();
      queue.pop_back();
      for (const auto& [lhs, r] : uses[x]) {
        // The finite test keeps a symbol from being queued again when several of its rules
        // complete.
        if (--missing[lhs][r] == 0 && !finite[lhs]) {
          finite[lhs] = true;
          queue.push_back(lhs);
        }
      }
    }
    if (finite[start]) return {};
    // Names the first reference, in URI order, whose placeholder is not finite, and falls back to
    // a general message when every reference is finite.
    for (const auto& [uri, ph] : refs_)
      if (!finite[ph.symbol])
        return std::unexpected(unsat(fmt::format("reference {} admits no finite value: every expansion of it refers back to it", uri)));
    return std::unexpected(unsat("the schema admits no finite value"));
  }

 private:
  // Builds the tree in the shared regex builder and wraps it as an unnamed lexeme with no
  // attributes.
  Result<NodeHandle> lexeme(const RegexAst& t) {
    VANTRO_TRY_ASSIGN(vexil::ExprRef e, rx(b_.lexer_spec().regex_builder().mk(t)));
    return b_.lexeme_from_expr(e, std::nullopt, {});
  }

  // A regex tree for single-lexeme schemas, nothing for the others.
  Result<std::optional<RegexAst>> regex_compile(const Schema& s) {
    // The limits are checked each time a schema is tried as a regex, so a schema that grows the
    // lexer too far fails part-way through.
    VANTRO_TRY(b_.check_limits());
    switch (s.kind) {
      case K::Null: return RegexAst::literal("null");
      case K::Boolean:
        if (s.boolean) return RegexAst::literal(*s.boolean ? "true" : "false");
        return RegexAst::regex("true|false");
      case K::Number: return number_regex(s.number);
      case K::String: return string_regex(s.string);
      default: return std::optional<RegexAst>();
    }
  }

  // When one side has both an inclusive and an exclusive bound, the tighter one is used, and on a
  // tie the exclusive one wins: minimum 5 with exclusiveMinimum 5 gives a lower bound of 5,
  // exclusive.
  Result<std::optional<RegexAst>> number_regex(const NumberSchema& n) {
    if (auto m = check_number_bounds(n)) return std::unexpected(unsat(*m));
    std::string text;
    if (n.integer) {
      std::optional<std::string> lo, hi;
      if (n.exclusive_minimum && (!n.minimum || *n.exclusive_minimum >= *n.minimum)) lo = int_bound_text(*n.exclusive_minimum, true, false);
      else if (n.minimum) lo = int_bound_text(*n.minimum, true, true);
      if (n.exclusive_maximum && (!n.maximum || *n.exclusive_maximum <= *n.maximum)) hi = int_bound_text(*n.exclusive_maximum, false, false);
      else if (n.maximum) hi = int_bound_text(*n.maximum, false, true);
      // Bounds of up to 18 digits fit every 64-bit step of rx_int_range; wider ones take digit strings.
      auto narrow = [](const std::optional<std::string>& t) { return !t || t->size() - (t->front() == '-') <= 18; };
      // stoll is reached only for bounds that passed narrow, which keeps the parse within 64 bits.
      auto as_i64 = [](const std::optional<std::string>& t) { return t ? std::optional(std::stoll(*t)) : std::nullopt; };
      auto r = narrow(lo) && narrow(hi) ? rx_int_range(as_i64(lo), as_i64(hi)) : rx_int_text_range(lo, hi);
      if (!r)
        return fail(fmt::format("Failed to generate regex for integer range: min={}, max={}\n  caused by: {}", opt_text(lo),
                                opt_text(hi), r.error().display()));
      text = std::move(*r);
    } else {
      std::optional<SchemaNumber> lo, hi;
      bool li = true, ui = true;
      if (n.exclusive_minimum && (!n.minimum || *n.exclusive_minimum >= *n.minimum)) lo = n.exclusive_minimum, li = false;
      else if (n.minimum) lo = n.minimum;
      if (n.exclusive_maximum && (!n.maximum || *n.exclusive_maximum <= *n.maximum)) hi = n.exclusive_maximum, ui = false;
      else if (n.maximum) hi = n.maximum;
      auto r = rx_number_range(lo, hi, li, ui);
      if (!r)
        return fail(fmt::format("Failed to generate regex for float range: min={}, max={}\n  caused by: {}",
                                opt_number(lo), opt_number(hi), r.error().display()));
      text = std::move(*r);
    }
    // multipleOf is added as an intersection with the range regex.
    if (!n.multiple_of) return RegexAst::regex(text);
    std::vector<RegexAst> both;
    both.push_back(RegexAst::regex(text));
    if (n.multiple_of->mantissa == 0) {
      // Only zero is a multiple of zero.
      both.push_back(RegexAst::regex(R"(-?0(\.0+)?)"));
    } else {
      // The multiple's digits after an optional sign: negative multiples count as well.
      std::vector<RegexAst> signed_multiple;
      // An optional minus sign before the multiple's pattern, so negative multiples also match.
      signed_multiple.push_back(RegexAst::regex("-?"));
      signed_multiple.push_back(RegexAst::multiple_of(n.multiple_of->mantissa, n.multiple_of->exponent));
      both.push_back(RegexAst::concat(std::move(signed_multiple)));
    }
    return RegexAst::and_(std::move(both));
  }

  // Fails with unsat when the regex matches nothing. It uses its own local builder rather than the
  // lexer's. When the quick tests give no answer, it builds an automaton with a limit of 10000; if
  // that fails, the schema is refused as undecidable rather than accepted.
  Result<void> check_nonempty(const RegexAst& t) {
    if (is_known_nonempty(t)) return {};
    vexil::RegexBuilder rb;
    VANTRO_TRY_ASSIGN(vexil::ExprRef e, rx(rb.mk(t)));
    if (rb.exprset().is_non_empty(e)) return {};
    std::string shown;
    t.write_to_str(shown, 1000, nullptr);
    auto r = rb.to_regex_limited(e, 10000);
    if (!r) return fail(fmt::format("Unable to determine if regex is empty: {}", shown));
    // A dead initial state means that no string can be accepted.
    if (r->initial().is_dead()) return std::unexpected(unsat(fmt::format("Regex is empty: {}", shown)));
    return {};
  }

  // The length bound is a dot-all pattern, so minLength 2 with maxLength 5 gives (?s:.{2,5}) and
  // minLength 3 alone gives (?s:.{3,}). A bounded literal is checked by counting its UTF-8
  // characters, while a bounded pattern is intersected with the length pattern and tested for
  // emptiness. The body is then wrapped in JSON quoting with the configured escapes.
  Result<std::optional<RegexAst>> string_regex(const StringSchema& s) {
    if (s.max_length && s.min_length > *s.max_length)
      return std::unexpected(unsat(fmt::format("minLength ({}) is greater than maxLength ({})", s.min_length, *s.max_length)));
    const bool bounded = s.min_length != 0 || s.max_length;
    const std::string len = fmt::format("(?s:.{{{},{}}})", s.min_length, s.max_length ? std::to_string(*s.max_length) : "");
    RegexAst body = RegexAst::no_match();
    if (!s.regex) {
      body = RegexAst::regex(bounded ? len : "(?s:.*)");
    } else if (s.regex->kind == StrRegex::Kind::Literal && bounded) {
      const std::size_t n = vantro::utf8::char_count(s.regex->text);
      if (n < s.min_length || (s.max_length && n > *s.max_length))
        return std::unexpected(unsat(fmt::format("Constant {} doesn't match length constraints", vantro::display::quoted(s.regex->text))));
      body = RegexAst::literal(s.regex->text);
    } else if (bounded) {
      std::vector<RegexAst> both;
      both.push_back(to_ast(*s.regex));
      both.push_back(RegexAst::regex(len));
      body = RegexAst::and_(std::move(both));
      VANTRO_TRY(check_nonempty(body));
    } else {
      body = to_ast(*s.regex);
      // Without bounds, only bodies that are not known to be nonempty get the full test.
      if (!known_nonempty(body)) VANTRO_TRY(check_nonempty(body));
    }
    return RegexAst::json_quote(std::move(body), quote_);
  }

  // Tries the single-regex path first, so only schemas that regex_compile declines reach the
  // switch. A Ref reuses the handle already given out for its URI; otherwise it makes a
  // placeholder and queues the URI for execute, so a recursive reference never compiles itself
  // again.
  Result<NodeHandle> gen_json(const Schema& s, unsigned depth) {
    if (depth > kMaxNesting) return fail("schema nesting too deep (more than 127 levels)");
    VANTRO_TRY_ASSIGN(std::optional<RegexAst> r, regex_compile(s));
    if (r) return lexeme(*r);
    switch (s.kind) {
      case K::Any: return json_any();
      case K::Unsatisfiable: return std::unexpected(unsat(s.text));
      case K::Array: return json_array(s.array, depth);
      case K::Object: return json_object(s.object, depth);
      case K::AnyOf: return json_any_of(s.options, depth);
      case K::OneOf:
        if (!opts_.coerce_one_of && !opts_.lenient)
          return fail("oneOf constraints are not supported. Enable 'coerce_one_of' option to approximate oneOf with anyOf");
        // Approximating oneOf by anyOf admits values that match several options.
        b_.add_warning("oneOf not fully supported, falling back to anyOf. This may cause validation errors in some cases.");
        return json_any_of(s.options, depth);
      case K::Ref: {
        auto it = refs_.find(s.text);
        if (it != refs_.end()) return it->second;
        NodeHandle ph = b_.placeholder(s.text);
        refs_.emplace(s.text, ph);
        pending_.emplace_back(s.text, ph);
        return ph;
      }
      default: return fail("assertion failed: single-lexeme schema reached gen_json");
    }
  }

  // Options that compile to a regex are merged into one lexeme, the or of their trees, while the
  // rest become grammar nodes. Unsatisfiable options are dropped, keeping the last cause, and any
  // other error aborts. With options [string, integer, object], the first two become one lexeme
  // and the result is a choice of two alternatives.
  Result<NodeHandle> json_any_of(const std::vector<Schema>& options, unsigned depth) {
    std::vector<RegexAst> regexes;
    std::vector<NodeHandle> nodes;
    std::optional<QuadrelError> last_err;
    for (const Schema& o : options) {
      auto r = regex_compile(o);
      if (r && *r) {
        regexes.push_back(std::move(**r));
        continue;
      }
      // An alternative is no level of its own: the reader makes one per type a schema allows.
      Result<NodeHandle> n = r ? gen_json(o, depth) : std::unexpected(r.error());
      if (n) nodes.push_back(*n);
      else if (is_unsat(n.error())) last_err = n.error();
      else return std::unexpected(n.error());
    }
    VANTRO_TRY(b_.check_limits());
    if (!regexes.empty()) {
      VANTRO_TRY_ASSIGN(NodeHandle l, lexeme(regexes.size() == 1 ? std::move(regexes[0]) : RegexAst::or_(std::move(regexes))));
      nodes.push_back(l);
    }
    // Having no options and having only unsatisfiable options are both unsat; the second case
    // attaches the last cause.
    if (nodes.empty()) {
      if (!last_err) return std::unexpected(unsat("No options in anyOf"));
      return std::unexpected(unsat_context("All options in anyOf are unsatisfiable", *last_err));
    }
    if (nodes.size() == 1) return nodes[0];
    return b_.choice(nodes);
  }

  // Built once per compiler behind a placeholder. The array and object alternatives contain
  // any-values again, and because any_ is set first, those inner calls get the placeholder back
  // instead of recursing without end.
  Result<NodeHandle> json_any() {
    if (any_) return *any_;
    NodeHandle p = b_.placeholder("json_any");
    any_ = p;
    std::vector<NodeHandle> alts;
    VANTRO_TRY_ASSIGN(NodeHandle null, b_.literal("null"));
    alts.push_back(null);
    VANTRO_TRY_ASSIGN(NodeHandle boolean, lexeme(RegexAst::regex("true|false")));
    alts.push_back(boolean);
    VANTRO_TRY_ASSIGN(std::string num, rx_float_range(std::nullopt, std::nullopt, true, true));
    VANTRO_TRY_ASSIGN(NodeHandle number, lexeme(RegexAst::regex(num)));
    alts.push_back(number);
    VANTRO_TRY_ASSIGN(NodeHandle str, any_string_key());
    alts.push_back(str);
    ArraySchema a;
    a.items = Schema::any();
    // Depth starts again at 0 because nested values lead back to the shared placeholder rather
    // than being expanded.
    VANTRO_TRY_ASSIGN(NodeHandle arr, json_array(a, 0));
    alts.push_back(arr);
    ObjectSchema o;
    o.additional_properties = Schema::any();
    VANTRO_TRY_ASSIGN(NodeHandle obj, json_object(o, 0));
    alts.push_back(obj);
    VANTRO_TRY_ASSIGN(NodeHandle c, b_.choice(alts));
    VANTRO_TRY(b_.set_placeholder(p, c));
    return p;
  }

  // One lexeme for any quoted string, shared as the string alternative of json_any and as the key
  // of unrestricted extra members.
  Result<NodeHandle> any_string_key() {
    if (!key_) {
      VANTRO_TRY_ASSIGN(key_, lexeme(RegexAst::json_quote(RegexAst::regex("(?s:.*)"), quote_)));
    }
    return *key_;
  }
  // Compiles the separator text as a regex once and keeps the resulting lexeme in the given slot.
  Result<NodeHandle> separator(std::optional<NodeHandle>& cache, const std::string& text) {
    if (!cache) {
      VANTRO_TRY_ASSIGN(vexil::ExprRef e, rx(b_.lexer_spec().regex_builder().mk_regex(text)));
      VANTRO_TRY_ASSIGN(cache, b_.lexeme_from_expr(e, std::nullopt, {}));
    }
    return *cache;
  }
  Result<NodeHandle> item_sep() { return separator(item_sep_, opts_.item_separator); }
  Result<NodeHandle> key_sep() { return separator(key_sep_, opts_.key_separator); }

  // An optional tail of lists: `entries` in order, each allowed only after all before it.
  Result<NodeHandle> optional_chain(const std::vector<NodeHandle>& entries, std::size_t i, bool prefixed,
                                    std::optional<NodeHandle> tail_item, std::optional<std::uint64_t> tail_max) {
    VANTRO_TRY_ASSIGN(NodeHandle c, item_sep());
    // After the listed entries, the tail items follow. No tail item, or tail_max 0, ends the chain
    // with the empty node.
    if (i == entries.size()) {
      if (!tail_item || (tail_max && *tail_max == 0)) return b_.literal("");
      VANTRO_TRY_ASSIGN(NodeHandle ci, b_.sequence({c, *tail_item}));
      if (prefixed) {
        // When something already comes before, every tail item needs its separator, so up to
        // tail_max copies of (separator, item) are allowed.
        if (tail_max) return b_.repeat(ci, 0, static_cast<std::size_t>(*tail_max));
        return b_.star(ci);
      }
      // With nothing before, the first tail item takes no separator and later ones do, so the
      // bound on (separator, item) is tail_max - 1, and tail_max 1 leaves just the lone item.
      Result<NodeHandle> more = tail_max ? (*tail_max > 1 ? b_.repeat(ci, 0, static_cast<std::size_t>(*tail_max - 1)) : b_.literal(""))
                                         : b_.star(ci);
      VANTRO_TRY(more);
      VANTRO_TRY_ASSIGN(NodeHandle seq, b_.sequence({*tail_item, *more}));
      return b_.optional(seq);
    }
    // Entry i is optional and, when present, may be followed by the rest, which is always prefixed
    // because entry i comes before it. So [a, b] allows nothing, a, or a then b, but never b
    // alone.
    VANTRO_TRY_ASSIGN(NodeHandle rest, optional_chain(entries, i + 1, true, tail_item, tail_max));
    std::vector<NodeHandle> parts;
    if (prefixed) parts.push_back(c);
    parts.push_back(entries[i]);
    parts.push_back(rest);
    VANTRO_TRY_ASSIGN(NodeHandle seq, b_.sequence(parts));
    return b_.optional(seq);
  }

  // Builds '[', the required items, an optional chain of optional prefix items and tail items,
  // then ']'. n is maxItems, or enough positions for minItems and every prefix item. An
  // unsatisfiable item schema is accepted only if the prefix reaches minItems. For example,
  // minItems 3 with one prefix item and no maxItems gives the prefix item, two required items,
  // then any number of further items each after a separator.
  Result<NodeHandle> json_array(const ArraySchema& a, unsigned depth) {
    if (a.max_items && a.min_items > *a.max_items)
      return std::unexpected(unsat(fmt::format("minItems ({}) is greater than maxItems ({})", a.min_items, *a.max_items)));
    const std::uint64_t plen = a.prefix_items.size();
    Result<NodeHandle> item = gen_json(a.items ? *a.items : Schema::any(), depth + 1);
    if (!item && !is_unsat(item.error())) return std::unexpected(item.error());
    if (!item && plen < a.min_items) return std::unexpected(unsat_context("required item is unsatisfiable", item.error()));
    const std::uint64_t n = a.max_items ? *a.max_items : std::max<std::uint64_t>(a.min_items, plen);
    // Prefix positions one by one; positions past the prefix are counted, not listed.
    std::vector<NodeHandle> required, optional;
    bool ended = false;
    for (std::uint64_t i = 0; i < std::min(n, plen); ++i) {
      auto node = gen_json(a.prefix_items[i], depth + 1);
      if (!node) {
        if (!is_unsat(node.error())) return std::unexpected(node.error());
        if (i < a.min_items)
          return std::unexpected(unsat_context(fmt::format("prefixItems[{}] is unsatisfiable but minItems is {}", i, a.min_items), node.error()));
        // An unsatisfiable optional prefix item ends the array at that position, since no later
        // position can be reached.
        ended = true;
        break;
      }
      (i < a.min_items ? required : optional).push_back(*node);
    }
    std::uint64_t tail_req = 0;
    // tail_opt 0 means no optional tail, and an empty tail_opt means no upper bound.
    std::optional<std::uint64_t> tail_opt = 0;
    if (!ended && item && n > plen) {
      tail_req = a.min_items > plen ? a.min_items - plen : 0;
      tail_opt = n - plen - tail_req;
    }
    if (!ended && item && !a.max_items) tail_opt = std::nullopt;  // unbounded tail
    // When the item schema is unsatisfiable and positions remain past the prefix, the array ends
    // at the prefix.
    if (!ended && !item && n > plen) ended = true;
    VANTRO_TRY_ASSIGN(NodeHandle c, item_sep());
    VANTRO_TRY_ASSIGN(NodeHandle open, b_.literal("["));
    VANTRO_TRY_ASSIGN(NodeHandle close, b_.literal("]"));
    std::vector<NodeHandle> parts{open};
    bool prefixed = false;
    for (NodeHandle r : required) {
      if (prefixed) parts.push_back(c);
      parts.push_back(r);
      prefixed = true;
    }
    if (tail_req > 0) {
      VANTRO_TRY_ASSIGN(NodeHandle ci, b_.sequence({c, *item}));
      // With nothing before it, the first required tail item takes no separator.
      if (!prefixed) {
        parts.push_back(*item);
        if (tail_req > 1) {
          VANTRO_TRY_ASSIGN(NodeHandle rep, b_.repeat_exact(ci, static_cast<std::size_t>(tail_req - 1)));
          parts.push_back(rep);
        }
      } else {
        VANTRO_TRY_ASSIGN(NodeHandle rep, b_.repeat_exact(ci, static_cast<std::size_t>(tail_req)));
        parts.push_back(rep);
      }
      prefixed = true;
    }
    const bool has_tail = !ended && item && (!tail_opt || *tail_opt > 0);
    if (!optional.empty() || has_tail) {
      VANTRO_TRY_ASSIGN(NodeHandle opt, optional_chain(optional, 0, prefixed, has_tail ? std::optional(*item) : std::nullopt, tail_opt));
      parts.push_back(opt);
    }
    parts.push_back(close);
    return b_.sequence(parts);
  }

  // Builds members i onward, where prefixed says whether some member has already been written and
  // so decides whether a separator is needed. An optional member with nothing before it is a
  // choice between having it, after which the rest is prefixed, and skipping it, after which the
  // rest is still unprefixed. The memo on (i, prefixed) lets the branches share nodes, so at most
  // two nodes are built per member.
  Result<NodeHandle> property_sequence(const std::vector<Member>& list, std::size_t i, bool prefixed,
                                       std::map<std::pair<std::size_t, bool>, NodeHandle>& memo) {
    if (i == list.size()) return b_.literal("");
    if (auto it = memo.find({i, prefixed}); it != memo.end()) return it->second;
    VANTRO_TRY_ASSIGN(NodeHandle c, item_sep());
    const Member& m = list[i];
    VANTRO_TRY_ASSIGN(NodeHandle rest, property_sequence(list, i + 1, true, memo));
    NodeHandle out;
    if (!prefixed && m.required) {
      VANTRO_TRY_ASSIGN(out, b_.sequence({m.node, rest}));
    } else if (!prefixed) {
      VANTRO_TRY_ASSIGN(NodeHandle with, b_.sequence({m.node, rest}));
      VANTRO_TRY_ASSIGN(NodeHandle without, property_sequence(list, i + 1, false, memo));
      VANTRO_TRY_ASSIGN(out, b_.choice({with, without}));
    } else if (m.required) {
      VANTRO_TRY_ASSIGN(out, b_.sequence({c, m.node, rest}));
    } else {
      VANTRO_TRY_ASSIGN(NodeHandle cm, b_.sequence({c, m.node}));
      VANTRO_TRY_ASSIGN(NodeHandle x, b_.optional(cm));
      VANTRO_TRY_ASSIGN(out, b_.sequence({x, rest}));
    }
    memo.emplace(std::pair{i, prefixed}, out);
    return out;
  }

  // Wraps the member sequence in braces, with a fresh memo because each list of members differs.
  Result<NodeHandle> object_body(const std::vector<Member>& list) {
    std::map<std::pair<std::size_t, bool>, NodeHandle> memo;
    VANTRO_TRY_ASSIGN(NodeHandle open, b_.literal("{"));
    VANTRO_TRY_ASSIGN(NodeHandle close, b_.literal("}"));
    VANTRO_TRY_ASSIGN(NodeHandle body, property_sequence(list, 0, false, memo));
    return b_.sequence({open, body, close});
  }

  // Members are the properties in their listed order, then the required names not among them. Each
  // name takes its property schema, or else the first matching pattern property,
  // additionalProperties, or any. Unsatisfiable optional members are dropped, while an
  // unsatisfiable required one makes the whole object unsat. Extra members then cover keys outside
  // the named ones.
  Result<NodeHandle> json_object(const ObjectSchema& o, unsigned depth) {
    VANTRO_TRY_ASSIGN(NodeHandle ksep, key_sep());
    std::vector<std::string> names;
    for (const auto& [n, s] : o.properties) names.push_back(n);
    for (const auto& n : o.required)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    std::vector<Member> members;
    std::vector<std::string> key_texts, raw_names;
    std::size_t req_count = 0, opt_count = 0;
    for (const auto& name : names) {
      const Schema* schema = nullptr;
      for (const auto& [n, s] : o.properties)
        if (n == name) schema = &s;
      if (!schema)
        for (const auto& [p, s] : o.pattern_properties) {
          VANTRO_TRY_ASSIGN(bool m, sc_.regex_is_match(p, name));
          if (m) {
            schema = &s;
            break;
          }
        }
      const Schema any = Schema::any();
      if (!schema) schema = o.additional_properties ? &*o.additional_properties : &any;
      const bool required = std::find(o.required.begin(), o.required.end(), name) != o.required.end();
      std::string key;
      // The key is matched as the literal JSON-encoded name, quotes included.
      write_json_string(key, name);
      key_texts.push_back(key);
      // Names are kept only when pattern properties exist; both lists are filled on every pass, so
      // their indices line up with key_texts.
      if (!o.pattern_properties.empty()) raw_names.push_back(name);
      auto value = gen_json(*schema, depth + 1);
      if (!value) {
        if (!is_unsat(value.error())) return std::unexpected(value.error());
        if (required) return std::unexpected(unsat_context(fmt::format("required property '{}' is unsatisfiable", name), value.error()));
        continue;
      }
      VANTRO_TRY_ASSIGN(NodeHandle k, b_.literal(key));
      VANTRO_TRY_ASSIGN(NodeHandle m, b_.sequence({k, ksep, *value}));
      members.push_back({m, required});
      (required ? req_count : opt_count)++;
    }
    // min_extra and max_extra are the counts of members beyond the required ones that the object
    // must have and may have; maxProperties 3 with one required member gives max_extra 2.
    const std::uint64_t min_extra = o.min_properties > req_count ? o.min_properties - req_count : 0;
    std::optional<std::uint64_t> max_extra;
    if (o.max_properties) max_extra = *o.max_properties > req_count ? *o.max_properties - req_count : 0;
    if (opt_count > 0 && (o.max_properties || o.min_properties > req_count)) {
      const bool closed = o.additional_properties && o.additional_properties->kind == K::Unsatisfiable && o.pattern_properties.empty();
      // Supported only for a closed object needing at most one optional member. Each optional
      // member k then gets its own body: with maxProperties, the required members plus k; without
      // it, k becomes required and the others stay optional. With maxProperties and no minimum, a
      // body with only the required members is added as well.
      if (closed && min_extra <= 1 && (!o.max_properties || *max_extra == 1)) {
        std::vector<NodeHandle> bodies;
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (members[k].required) continue;
          std::vector<Member> list;
          for (std::size_t j = 0; j < members.size(); ++j) {
            if (!o.max_properties) list.push_back({members[j].node, members[j].required || j == k});
            else if (members[j].required || j == k) list.push_back({members[j].node, true});
          }
          VANTRO_TRY_ASSIGN(NodeHandle body, object_body(list));
          bodies.push_back(body);
        }
        if (o.max_properties && min_extra == 0) {
          std::vector<Member> list;
          for (const Member& m : members)
            if (m.required) list.push_back(m);
          VANTRO_TRY_ASSIGN(NodeHandle body, object_body(list));
          bodies.push_back(body);
        }
        return b_.choice(bodies);
      }
      const std::string msg = R"(min/maxProperties only supported when all keys listed in "properties" are required)";
      // Otherwise the bounds are ignored with a warning in lenient mode and are an error outside
      // it.
      if (!opts_.lenient) return fail(msg);
      b_.add_warning(msg);
    }
    // Extra members.
    auto& set = b_.lexer_spec().regex_builder();
    // Collects every listed key and every pattern, so the additionalProperties key can match none
    // of them.
    std::vector<vexil::ExprRef> exclusions;
    for (const auto& k : key_texts) {
      VANTRO_TRY_ASSIGN(vexil::ExprRef e, b_.regex_literal(k));
      exclusions.push_back(e);
    }
    std::vector<NodeHandle> extras;
    for (const auto& [p, ps] : o.pattern_properties) {
      // A pattern key is a quoted string in which the rewritten pattern is searched for anywhere,
      // not anchored.
      VANTRO_TRY_ASSIGN(vexil::ExprRef pe, rx(set.mk(RegexAst::json_quote(RegexAst::search_regex(regex_rewrite(p, "dw")), quote_))));
      exclusions.push_back(pe);
      auto value = gen_json(ps, depth + 1);
      if (!value) {
        if (!is_unsat(value.error())) return std::unexpected(value.error());
        continue;
      }
      std::vector<vexil::ExprRef> listed;
      // Listed names that this pattern also matches are removed from its key, so they are produced
      // only through their own member.
      for (std::size_t i = 0; i < raw_names.size(); ++i) {
        auto m = sc_.regex_is_match(p, raw_names[i]);
        if (m && *m) {
          VANTRO_TRY_ASSIGN(vexil::ExprRef e, b_.regex_literal(key_texts[i]));
          listed.push_back(e);
        }
      }
      vexil::ExprRef key = pe;
      if (!listed.empty()) {
        VANTRO_TRY_ASSIGN(vexil::ExprRef any_listed, b_.regex_or(listed));
        VANTRO_TRY_ASSIGN(vexil::ExprRef not_listed, b_.regex_not(any_listed));
        VANTRO_TRY_ASSIGN(key, b_.regex_and({pe, not_listed}));
      }
      VANTRO_TRY_ASSIGN(NodeHandle kl, b_.lexeme_from_expr(key, std::nullopt, {}));
      VANTRO_TRY_ASSIGN(NodeHandle alt, b_.sequence({kl, ksep, *value}));
      extras.push_back(alt);
    }
    {
      // additionalProperties, or any when absent, gives the catch-all extra; when it is
      // unsatisfiable, no catch-all is added.
      auto value = gen_json(o.additional_properties ? *o.additional_properties : Schema::any(), depth + 1);
      if (!value && !is_unsat(value.error())) return std::unexpected(value.error());
      if (value) {
        NodeHandle kl;
        if (exclusions.empty()) {
          VANTRO_TRY_ASSIGN(kl, any_string_key());
        } else {
          VANTRO_TRY_ASSIGN(vexil::ExprRef str, rx(set.mk_regex(kJsonString)));
          VANTRO_TRY_ASSIGN(vexil::ExprRef excl, b_.regex_or(exclusions));
          VANTRO_TRY_ASSIGN(vexil::ExprRef not_excl, b_.regex_not(excl));
          VANTRO_TRY_ASSIGN(vexil::ExprRef key, b_.regex_and({str, not_excl}));
          VANTRO_TRY_ASSIGN(kl, b_.lexeme_from_expr(key, std::nullopt, {}));
        }
        VANTRO_TRY_ASSIGN(NodeHandle alt, b_.sequence({kl, ksep, *value}));
        extras.push_back(alt);
      }
    }
    // With no extras, or max_extra 0, the object is just the named members, unless minProperties
    // asks for more than the required count.
    if (extras.empty() || (max_extra && *max_extra == 0)) {
      if (min_extra > 0)
        return std::unexpected(unsat(fmt::format("minProperties ({}) is greater than number of properties ({})", o.min_properties, req_count)));
      return object_body(members);
    }
    VANTRO_TRY_ASSIGN(NodeHandle c, item_sep());
    VANTRO_TRY_ASSIGN(NodeHandle e, extras.size() == 1 ? Result<NodeHandle>(extras[0]) : b_.choice(extras));
    VANTRO_TRY_ASSIGN(NodeHandle ec, b_.sequence({e, c}));
    // Extras are written as (extra, separator) repeated lo..hi times followed by one extra, so lo
    // and hi are one less than min_extra and max_extra. min_extra 2 with max_extra 4 gives one to
    // three leading pairs plus the final extra, that is 2..4 extras. The run is one member placed
    // last, required only when min_extra > 0.
    const std::size_t lo = min_extra > 0 ? static_cast<std::size_t>(min_extra - 1) : 0;
    std::optional<std::size_t> hi;
    if (max_extra) hi = static_cast<std::size_t>(*max_extra - 1);
    if (hi && *hi < lo) return std::unexpected(unsat(fmt::format("minProperties ({}) is greater than maxProperties", o.min_properties)));
    VANTRO_TRY_ASSIGN(NodeHandle rep, b_.repeat(ec, lo, hi));
    VANTRO_TRY_ASSIGN(NodeHandle t, b_.sequence({rep, e}));
    members.push_back({t, min_extra > 0});
    return object_body(members);
  }

  GrammarBuilder& b_;
  JsonCompileOptions opts_;
  vexil::JsonQuoteOptions quote_;
  std::optional<NodeHandle> any_, key_, item_sep_, key_sep_;
  // Maps the URI of each reference seen to its placeholder, while pending_ holds those not yet
  // compiled.
  std::map<std::string, NodeHandle> refs_;
  std::vector<std::pair<std::string, NodeHandle>> pending_;
  std::map<std::string, Schema> defs_;
  // Used to test pattern properties against member names.
  SharedContext sc_;
};

}  // namespace

// An "x-quadrel" member of a top-level object replaces the given options and is removed from the
// schema before compiling; errors in it become grammar errors. It is found among the original
// value's entries, where only string keys are compared.
Result<SymIdx> compile_json_schema(GrammarBuilder& builder, const doc::Value& schema, JsonCompileOptions options) {
  doc::JsonValue tree = doc::to_value_tree(schema);
  if (tree.kind() == doc::JsonValue::Kind::Object) {
    if (const doc::Value* opts = [&]() -> const doc::Value* {
          for (const doc::Entry& e : schema.entries())
            if (e.key.is_string() && e.key.text() == "x-quadrel") return &e.value;
          return nullptr;
        }()) {
      auto read = read_json_compile_options(*opts);
      if (!read) return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, read.error().text()));
      options = std::move(*read);
      doc::JsonValue::Object rest;
      for (const auto& [k, v] : tree.as_object())
        if (k != "x-quadrel") rest.emplace_back(k, v);
      tree = doc::JsonValue::object(std::move(rest));
    }
  }
  Compiler c(builder, std::move(options));
  return c.execute(tree);
}

}  // namespace quadrel::json
