// The JSON Schema reader: keywords into the schema model, intersection and normal form, and
// references resolved inside the one document (identifiers, anchors, JSON pointers; nothing is
// fetched).
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "json_internal.hpp"
#include "regex_rewrite.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/base/utf8.hpp"

namespace quadrel::json {

namespace {

using doc::JsonValue;
using K = Schema::Kind;

// Upper bound on the nodes counted by Context::count, which both keyword reading and every
// intersection step call. Once the shared counter passes 50000, the build fails with "schema too
// large".
constexpr std::size_t kMaxSize = 50000;
// Limit on the recursion level that intersect threads through nested intersections. Any call whose
// level is above 128 fails instead of recursing further.
constexpr unsigned kMaxStackLevel = 128;
// compile_resource compares the incoming depth before incrementing it. Depths 0 through 127 are
// therefore accepted, and a schema nested one level deeper fails.
constexpr unsigned kMaxNesting = 127;
constexpr std::string_view kDefaultBase = "json-schema:///";

// The enumerator values equal the draft numbers, so comparisons such as d >= Draft6 follow draft
// order.
enum Draft : int { Draft4 = 4, Draft6 = 6, Draft7 = 7, Draft2019 = 2019, Draft2020 = 2020 };

// Keywords that the reader turns into constraints. A keyword the current draft knows that is in
// neither this table nor kMeta is reported as unimplemented.
constexpr std::string_view kImplemented[] = {
    "anyOf", "oneOf", "allOf", "$ref", "const", "enum", "type", "items", "additionalItems", "prefixItems",
    "minItems", "maxItems", "properties", "additionalProperties", "patternProperties", "required",
    "minProperties", "maxProperties", "minLength", "maxLength", "pattern", "format", "minimum", "maximum",
    "exclusiveMinimum", "exclusiveMaximum", "multipleOf"};
// Keywords that carry no constraint. read_keywords skips them, and a schema made only of these and
// draft-unknown keys reads as Any.
constexpr std::string_view kMeta[] = {"id", "$id", "$defs", "title", "$anchor", "$schema", "default", "$comment",
                                      "readOnly", "examples", "writeOnly", "definitions", "description",
                                      "contentEncoding", "contentMediaType"};
// Keywords known in every draft. The tables that follow add per-draft sets, which draft_knows
// consults.
constexpr std::string_view kEvery[] = {
    "$ref", "$schema", "additionalItems", "additionalProperties", "allOf", "anyOf", "dependencies", "enum",
    "exclusiveMaximum", "exclusiveMinimum", "format", "items", "maxItems", "maxLength", "maxProperties", "maximum",
    "minItems", "minLength", "minProperties", "minimum", "multipleOf", "not", "oneOf", "pattern",
    "patternProperties", "properties", "required", "type", "uniqueItems"};
// This set applies from draft 6 on. k6And7 applies only in drafts 6 and 7, k7Later from 7,
// k2019Later from 2019-09, and k2020 only in 2020-12.
constexpr std::string_view k6Later[] = {"$id", "const", "contains", "propertyNames"};
constexpr std::string_view k6And7[] = {"contentEncoding", "contentMediaType"};
constexpr std::string_view k7Later[] = {"if", "then", "else"};
constexpr std::string_view k2019Later[] = {"$anchor", "$defs", "$recursiveAnchor", "$recursiveRef",
                                           "dependentRequired", "dependentSchemas", "maxContains", "minContains",
                                           "prefixItems", "unevaluatedItems", "unevaluatedProperties"};
constexpr std::string_view k2020[] = {"$dynamicAnchor", "$dynamicRef"};

// Linear scan of a fixed table; membership is by exact string equality.
template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view k) {
  return std::find(std::begin(table), std::end(table), k) != std::end(table);
}

// "if" is known with d=7 but not with d=6. "id" is known only with d=4, and "$id" only from draft
// 6.
bool draft_knows(int d, std::string_view k) {
  if (in(kEvery, k)) return true;
  if (d == Draft4 && k == "id") return true;
  if (d >= Draft6 && in(k6Later, k)) return true;
  if ((d == Draft6 || d == Draft7) && in(k6And7, k)) return true;
  if (d >= Draft7 && in(k7Later, k)) return true;
  if (d >= Draft2019 && in(k2019Later, k)) return true;
  if (d == Draft2020 && in(k2020, k)) return true;
  return false;
}

// A key the draft does not know counts as valid and is ignored, so only known keys lacking an
// implementation fail. For example, "not" is in kEvery but not in kImplemented, so it is rejected.
bool is_valid_keyword(int draft, std::string_view k) { return !draft_knows(draft, k) || in(kImplemented, k) || in(kMeta, k); }

// The trailing '#' and both http and https forms are accepted. Any other scheme or path gives
// nullopt.
std::optional<int> draft_of_uri(std::string_view uri) {
  if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);
  if (uri.starts_with("https://")) uri.remove_prefix(8);
  else if (uri.starts_with("http://")) uri.remove_prefix(7);
  else return std::nullopt;
  if (uri == "json-schema.org/draft-04/schema") return Draft4;
  if (uri == "json-schema.org/draft-06/schema") return Draft6;
  if (uri == "json-schema.org/draft-07/schema") return Draft7;
  if (uri == "json-schema.org/draft/2019-09/schema") return Draft2019;
  if (uri == "json-schema.org/draft/2020-12/schema") return Draft2020;
  return std::nullopt;
}

// Non-objects and objects without a string "$schema" keep the enclosing draft. A string "$schema"
// that names no known draft falls back to Draft2020.
int draft_of(const JsonValue& v, int enclosing) {
  if (v.kind() != JsonValue::Kind::Object) return enclosing;
  const JsonValue* s = v.find("$schema");
  if (!s || s->kind() != JsonValue::Kind::String) return enclosing;
  return draft_of_uri(s->as_string()).value_or(Draft2020);
}

// Every reader error is a Grammar-kind QuadrelError carrying the message text.
std::unexpected<QuadrelError> fail(std::string text) {
  return std::unexpected(QuadrelError(QuadrelError::Kind::Grammar, std::move(text)));
}

// --- URIs -----------------------------------------------------------------------------------

std::string strip_fragment(std::string_view uri) {
  // With no '#', the whole string is kept.
  const auto h = uri.find('#');
  return std::string(uri.substr(0, h));
}

// A scheme is a non-empty run of letters, digits, '+', '-' or '.' before the first ':', beginning
// with a letter. "a:b" qualifies; "1a:b", ":x" and "#/a:b" do not.
bool has_scheme(std::string_view s) {
  const auto c = s.find(':');
  if (c == std::string_view::npos || c == 0) return false;
  for (std::size_t i = 0; i < c; ++i) {
    const char ch = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.')) return false;
  }
  return std::isalpha(static_cast<unsigned char>(s[0]));
}

// Reference resolution against a base (the generic URI rules, without dot-segment removal beyond
// the merge).
std::string resolve_uri(std::string_view base, std::string_view ref) {
  // A reference that carries its own scheme replaces the base entirely.
  if (has_scheme(ref)) return std::string(ref);
  const std::string b = strip_fragment(base);
  // An empty reference yields the base document without its fragment.
  if (ref.empty()) return b;
  // A fragment-only reference keeps the base document and swaps only the fragment.
  if (ref[0] == '#') return b + std::string(ref);
  const auto scheme_end = b.find(':');
  if (ref.starts_with("//")) return b.substr(0, scheme_end + 1) + std::string(ref);
  // authority end: after "scheme://host"
  std::size_t path_start = scheme_end + 1;
  if (b.compare(path_start, 2, "//") == 0) {
    const auto slash = b.find('/', path_start + 2);
    path_start = slash == std::string::npos ? b.size() : slash;
  }
  // An absolute-path reference replaces everything after the authority.
  if (ref[0] == '/') return b.substr(0, path_start) + std::string(ref);
  const auto last = b.rfind('/');
  if (last == std::string::npos || last < path_start) return b.substr(0, path_start) + "/" + std::string(ref);
  return b.substr(0, last + 1) + std::string(ref);
}

// Decodes %XX escapes byte by byte. Sequences that are not two hex digits are copied through
// literally, so "%7e" becomes "~" while "%zz" stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%' for it to be read as an escape.
    if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // from_chars must consume exactly both characters. "%4g" stops after the '4', so the '%' is
      // copied as an ordinary character.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

// --- the document index ---------------------------------------------------------------------

void Resolver::index(const JsonValue& v, const std::string& base, int draft, unsigned depth) {
  // Below 200 levels, indexing silently stops, so identifiers deeper than that are never
  // registered.
  if (depth > 200) return;
  // Arrays such as allOf lists or tuple items are walked with the same base and draft.
  if (v.kind() == JsonValue::Kind::Array) {
    for (const JsonValue& x : v.as_array()) index(x, base, draft, depth + 1);
    return;
  }
  if (v.kind() != JsonValue::Kind::Object) return;
  // An object's own "$schema" switches the draft for it and for everything beneath it.
  draft = draft_of(v, draft);
  std::string here = base;
  const JsonValue* id = v.find(draft == Draft4 ? "id" : "$id");
  if (id && id->kind() == JsonValue::Kind::String) {
    const std::string& t = id->as_string();
    if (!t.empty() && t[0] == '#' && draft <= Draft7) {
      anchors_.emplace(strip_fragment(base) + t, Target{&v, base, draft});
    } else {
      // Any other identifier opens a new resource, and children resolve against it. emplace keeps
      // the first registration when two objects claim the same URI.
      here = strip_fragment(resolve_uri(base, t));
      resources_.emplace(here, Target{&v, here, draft});
    }
  }
  // "$anchor" is recorded under the enclosing resource whatever the draft, and it is looked up the
  // same way as old-style '#' identifiers.
  const JsonValue* anchor = v.find("$anchor");
  if (anchor && anchor->kind() == JsonValue::Kind::String)
    anchors_.emplace(strip_fragment(here) + "#" + anchor->as_string(), Target{&v, here, draft});
  for (const auto& [k, x] : v.as_object()) {
    // These keywords hold instance data rather than schemas, so identifier-like keys inside them
    // must not register resources or anchors.
    if (k == "const" || k == "enum" || k == "default" || k == "examples") continue;
    index(x, here, draft, depth + 1);
  }
}

// The root's base comes from a non-fragment identifier, or else kDefaultBase. The root is
// registered before indexing, so the index pass's emplace for the same URI leaves it as it is.
Resolver::Resolver(const JsonValue& root, int draft) {
  const JsonValue* id = root.kind() == JsonValue::Kind::Object ? root.find(draft == Draft4 ? "id" : "$id") : nullptr;
  base_ = std::string(kDefaultBase);
  if (id && id->kind() == JsonValue::Kind::String && !id->as_string().starts_with("#"))
    base_ = strip_fragment(resolve_uri(kDefaultBase, id->as_string()));
  resources_.emplace(base_, Target{&root, base_, draft});
  index(root, base_, draft, 0);
}

// Splits "document#fragment". The document part must be an indexed resource, because nothing
// outside this document is ever loaded.
Result<Resolver::Target> Resolver::lookup(const std::string& uri) const {
  const auto hash = uri.find('#');
  const std::string doc_uri = uri.substr(0, hash);
  // The fragment is percent-decoded before it is used as an anchor name or pointer.
  const std::string frag = hash == std::string::npos ? "" : percent_decode(uri.substr(hash + 1));
  auto it = resources_.find(doc_uri);
  if (it == resources_.end()) return fail(fmt::format("Unresolvable: {} (other documents are never fetched)", uri));
  Target t = it->second;
  // With no fragment, the result is the resource root.
  if (frag.empty()) return t;
  // A fragment not starting with '/' is an anchor name looked up within the same document URI.
  if (frag[0] != '/') {
    auto a = anchors_.find(doc_uri + "#" + frag);
    if (a == anchors_.end()) return fail(fmt::format("Unresolvable: {} (anchor not found)", uri));
    return a->second;
  }
  // Walks a JSON pointer token by token, each token running between '/' characters. "/$defs/a~1b"
  // visits "$defs" and then "a/b"; a fragment of just "/" looks up the empty key.
  std::size_t pos = 1;
  while (true) {
    const auto next = frag.find('/', pos);
    std::string tok = frag.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string unesc;
    for (std::size_t i = 0; i < tok.size(); ++i) {
      // Only "~0" and "~1" are escapes; any other '~' is kept as written.
      if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
        unesc += tok[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unesc += tok[i];
      }
    }
    const JsonValue* v = t.value;
    const JsonValue* child = nullptr;
    if (v->kind() == JsonValue::Kind::Object) {
      child = v->find(unesc);
    } else if (v->kind() == JsonValue::Kind::Array) {
      // An array step needs the whole token to be a decimal index below the array size; "-" or "x"
      // fails to resolve.
      std::size_t i = 0;
      auto [p, ec] = std::from_chars(unesc.data(), unesc.data() + unesc.size(), i);
      if (ec == std::errc() && p == unesc.data() + unesc.size() && i < v->as_array().size()) child = &v->as_array()[i];
    }
    if (!child) return fail(fmt::format("Unresolvable: {} (pointer does not resolve)", uri));
    t.value = child;
    // Draft and base are tracked along the walk, so the target compiles under the draft and base
    // in force at its position. An identifier on any object passed through moves the base.
    t.draft = draft_of(*child, t.draft);
    if (child->kind() == JsonValue::Kind::Object) {
      const JsonValue* id = child->find(t.draft == Draft4 ? "id" : "$id");
      if (id && id->kind() == JsonValue::Kind::String && !id->as_string().starts_with("#"))
        t.base = strip_fragment(resolve_uri(t.base, id->as_string()));
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return t;
}

// --- JSON text for messages and keys ----------------------------------------------------------

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

namespace {

// The limit is checked only on entry, so a value already started is finished. Nested values that
// begin after the buffer passes the limit are skipped, while brackets and separators are still
// written.
void write_json(std::string& out, const JsonValue& v, std::size_t limit) {
  if (out.size() > limit) return;
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::U64: out += std::to_string(v.as_u64()); break;
    case JsonValue::Kind::I64: out += std::to_string(v.as_i64()); break;
    case JsonValue::Kind::F64: {
      const double d = v.as_f64();
      std::string t = fmt::format("{}", d);
      // Whole-valued doubles get ".0" so that 5.0 prints as "5.0" and stays distinct from the
      // integer 5. Text containing 'n' or 'i', as in "nan" or "inf", is left alone.
      if (t.find_first_of(".eE") == std::string::npos && t.find_first_of("ni") == std::string::npos) t += ".0";
      out += t;
      break;
    }
    case JsonValue::Kind::String: write_json_string(out, v.as_string()); break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& x : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, x, limit);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_json(out, x, limit);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// Renders about 200 characters, then keeps at most 100 bytes followed by "...".
std::string limited_str(const JsonValue& v) {
  std::string out;
  write_json(out, v, 200);
  if (out.size() > 100) {
    std::size_t cut = 100;
    while (cut > 0 && !vantro::utf8::is_boundary(out, cut)) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// --- shared context --------------------------------------------------------------------------

Result<bool> SharedContext::regex_is_match(const std::string& pattern, const std::string& text) {
  // The rewritten pattern is the cache key, so repeated property-name tests with the same pattern
  // compile the regex once for the whole build.
  const std::string key = regex_rewrite(pattern, "dw");
  auto it = regex_cache.find(key);
  if (it == regex_cache.end()) {
    vexil::RegexBuilder b;
    VANTRO_TRY_ASSIGN_CONTEXT(auto e, b.mk_regex_pattern_mode(key), QuadrelError);
    // Compilation is bounded by the limit passed to to_regex_limited, and exceeding it surfaces as
    // an error here.
    VANTRO_TRY_ASSIGN_CONTEXT(auto rx, b.to_regex_limited(e, 10000), QuadrelError);
    it = regex_cache.emplace(key, std::move(rx)).first;
  }
  return it->second.is_match(text);
}

// Fails unless every pair of patterns is disjoint, that is, unless no property name can match two
// patterns. Lists of zero or one pattern pass immediately.
Result<void> SharedContext::check_disjoint_patterns(const std::vector<std::string>& patterns) {
  if (patterns.size() < 2) return {};
  vexil::RegexBuilder b;
  std::vector<vexil::ExprRef> exprs;
  for (const std::string& p : patterns) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto e, b.mk_regex_pattern_mode(regex_rewrite(p, "dw")), QuadrelError);
    exprs.push_back(e);
  }
  for (std::size_t i = 0; i < exprs.size(); ++i)
    for (std::size_t j = i + 1; j < exprs.size(); ++j) {
      std::vector<vexil::RegexAst> both;
      both.push_back(vexil::RegexAst::expr_ref(exprs[i]));
      both.push_back(vexil::RegexAst::expr_ref(exprs[j]));
      // The AND of the two expressions matches exactly the names both patterns accept. A dead
      // initial state means that set is empty.
      auto e = b.mk(vexil::RegexAst::and_(std::move(both)));
      // Messages show the patterns rewritten with empty flags, computed before the build result is
      // checked.
      const std::string a = regex_rewrite(patterns[i], ""), c = regex_rewrite(patterns[j], "");
      if (!e) return std::unexpected(QuadrelError(e.error()));
      auto rx = b.to_regex_limited(*e, 10000);
      if (!rx) return fail(fmt::format("can't determine if patternProperty regexes /{}/ and /{}/ are disjoint", a, c));
      if (!rx->initial().is_dead())
        return fail(fmt::format("patternProperty regexes /{}/ and /{}/ are not disjoint", a, c));
    }
  return {};
}

// Precedence is an exact property name first, then the first matching pattern in order, then
// additionalProperties. A name matched by nothing gets Any.
Result<Schema> SharedContext::property_schema(const ObjectSchema& o, const std::string& name) {
  for (const auto& [k, s] : o.properties)
    if (k == name) return s;
  for (const auto& [p, s] : o.pattern_properties) {
    VANTRO_TRY_ASSIGN(bool m, regex_is_match(p, name));
    if (m) return s;
  }
  if (o.additional_properties) return *o.additional_properties;
  return Schema::any();
}

// --- normal form and disjointness --------------------------------------------------------------

namespace {

bool is_disjoint(const Schema& a, const Schema& b, SharedContext& sc);

Schema lookup_or_any(SharedContext& sc, const ObjectSchema& o, const std::string& name) {
  auto r = sc.property_schema(o, name);
  return r ? std::move(*r) : Schema::any();
}

bool all_of(const std::vector<Schema>& list, auto&& f) {
  return std::all_of(list.begin(), list.end(), f);
}

// A conservative answer: true only when provably no value satisfies both schemas. False means they
// may overlap, which is why Any and Ref always count as overlapping.
bool is_disjoint(const Schema& a, const Schema& b, SharedContext& sc) {
  if (a.kind == K::Unsatisfiable || b.kind == K::Unsatisfiable) return true;
  if (b.kind == K::Any || a.kind == K::Any || a.kind == K::Ref) return false;
  // A Boolean b is disjoint from any non-union kind other than Boolean. Two Boolean schemas are
  // disjoint only when both are fixed to opposite values.
  if (b.kind == K::Boolean) {
    if (a.kind == K::OneOf || a.kind == K::AnyOf) return all_of(a.options, [&](const Schema& m) { return is_disjoint(m, b, sc); });
    if (a.kind == K::Boolean) return a.boolean && b.boolean && *a.boolean != *b.boolean;
    return true;
  }
  if (b.kind == K::Ref) return false;
  // A union is disjoint from b only if every option is. The a side is unfolded first, then an
  // anyOf on b.
  if (a.kind == K::AnyOf || a.kind == K::OneOf) return all_of(a.options, [&](const Schema& m) { return is_disjoint(m, b, sc); });
  if (b.kind == K::AnyOf) return all_of(b.options, [&](const Schema& m) { return is_disjoint(a, m, sc); });
  // Only two literal strings can be proven disjoint, such as const "a" against const "b". Any
  // other regex pair is assumed to overlap.
  if (b.kind == K::String) {
    if (a.kind != K::String) return true;
    if (a.string.regex && b.string.regex && a.string.regex->kind == StrRegex::Kind::Literal &&
        b.string.regex->kind == StrRegex::Kind::Literal)
      return a.string.regex->text != b.string.regex->text;
    return false;
  }
  // Objects are disjoint when some name required by either side has disjoint schemas on the two
  // sides. Two schemas requiring "kind" with const "x" and const "y" are disjoint; regex errors
  // fall back to Any, which never proves disjointness.
  if (b.kind == K::Object) {
    if (a.kind != K::Object) return true;
    std::vector<std::string> names = a.object.required;
    for (const auto& n : b.object.required)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    for (const auto& n : names)
      if (is_disjoint(lookup_or_any(sc, a.object, n), lookup_or_any(sc, b.object, n), sc)) return true;
    return false;
  }
  if (b.kind == K::OneOf) return all_of(b.options, [&](const Schema& m) { return is_disjoint(a, m, sc); });
  // The remaining kinds, such as Null, Number and Array, are disjoint only when their kinds
  // differ. Two Number schemas are assumed to overlap whatever their bounds.
  return a.kind != b.kind;
}

}  // namespace

// Unions are flattened one level when nested options have the same kind, and Unsatisfiable options
// are dropped. Single options are unwrapped, and an empty union becomes the first dropped option
// (keeping its reason) or a new Unsatisfiable schema.
Schema normalize_schema(Schema s, SharedContext& sc) {
  if (s.kind != K::AnyOf && s.kind != K::OneOf) return s;
  const bool any = s.kind == K::AnyOf;
  std::vector<Schema> options, aside;
  for (Schema& m : s.options) {
    // Any inside anyOf absorbs the whole union.
    if (any && m.kind == K::Any) return Schema::any();
    if (m.kind == K::Unsatisfiable) aside.push_back(std::move(m));
    else if (m.kind == s.kind)
      for (Schema& x : m.options) options.push_back(std::move(x));
    else options.push_back(std::move(m));
  }
  if (options.size() == 1) return std::move(options[0]);
  if (options.empty()) return aside.empty() ? Schema::unsatisfiable(any ? "anyOf is empty" : "oneOf is empty") : std::move(aside[0]);
  Schema r = Schema::of(s.kind);
  // When every pair of oneOf options is disjoint, "exactly one" equals "at least one", so the
  // union becomes anyOf. oneOf[string, null] becomes anyOf.
  if (!any) {
    bool disjoint = true;
    for (std::size_t i = 0; i < options.size() && disjoint; ++i)
      for (std::size_t j = i + 1; j < options.size() && disjoint; ++j)
        disjoint = is_disjoint(options[i], options[j], sc);
    if (disjoint) r.kind = K::AnyOf;
  }
  r.options = std::move(options);
  return r;
}

// --- the reader --------------------------------------------------------------------------------

Result<void> Context::count() const {
  // The counter lives in the shared context, so every copied Context adds to one total for the
  // whole build.
  if (++shared->node_count > kMaxSize) return fail("schema too large");
  return {};
}

// Contradictory bounds become Unsatisfiable rather than an error. For example, three distinct
// required names with maxProperties 2 gives "required > maxProperties".
Schema check_object_bounds(ObjectSchema o) {
  if (o.max_properties && *o.max_properties < o.min_properties) return Schema::unsatisfiable("minProperties > maxProperties");
  if (o.max_properties && *o.max_properties < o.required.size()) return Schema::unsatisfiable("required > maxProperties");
  Schema s = Schema::of(K::Object);
  s.object = std::move(o);
  return s;
}

namespace {

// A number value exactly as the schema means it, or nothing for another kind: an integer within
// 64 bits is itself however it is written ("5", "5.0", "5e0").
std::optional<SchemaNumber> schema_number(const JsonValue& v) {
  if (const auto i = v.exact_integer()) return SchemaNumber::integer(i->magnitude, i->negative);
  if (v.kind() == JsonValue::Kind::F64) return SchemaNumber(v.as_f64());
  return std::nullopt;
}

}  // namespace

// Builds a schema matched by exactly this value.
Schema compile_const(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return Schema::of(K::Null);
    case JsonValue::Kind::Bool: {
      Schema s = Schema::of(K::Boolean);
      s.boolean = v.as_bool();
      return s;
    }
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    case JsonValue::Kind::F64: {
      Schema s = Schema::of(K::Number);
      // Minimum and maximum are both set to the value, so const 7 reads as 7 ≤ x ≤ 7.
      s.number.minimum = s.number.maximum = *schema_number(v);
      // The integer flag is set for I64 values and for U64 values within the signed 64-bit range.
      // An F64 value is never flagged, even when it is whole.
      s.number.integer = v.kind() == JsonValue::Kind::I64 ||
                         (v.kind() == JsonValue::Kind::U64 && v.as_u64() <= 9223372036854775807ull);
      return s;
    }
    case JsonValue::Kind::String: {
      Schema s = Schema::of(K::String);
      // A Literal regex holds the raw string, which lets is_disjoint compare two consts directly.
      s.string.regex = StrRegex{StrRegex::Kind::Literal, v.as_string(), {}};
      return s;
    }
    case JsonValue::Kind::Array: {
      Schema s = Schema::of(K::Array);
      for (const JsonValue& x : v.as_array()) s.array.prefix_items.push_back(compile_const(x));
      // A fixed length plus false items means one exact tuple with nothing after it.
      s.array.min_items = v.as_array().size();
      s.array.max_items = v.as_array().size();
      s.array.items = Schema::false_schema();
      return s;
    }
    case JsonValue::Kind::Object: {
      Schema s = Schema::of(K::Object);
      for (const auto& [k, x] : v.as_object()) {
        s.object.properties.emplace_back(k, compile_const(x));
        // Every key is required and no other key is allowed, so only objects with exactly these
        // members match.
        s.object.required.push_back(k);
      }
      s.object.additional_properties = Schema::false_schema();
      return s;
    }
  }
  return Schema::any();
}

namespace {

using Keywords = std::vector<std::pair<std::string, const JsonValue*>>;

// Keyword lists keep document order, which read_keywords relies on when grouping keywords. get
// returns the first entry with the name.
const JsonValue* get(const Keywords& kw, std::string_view k) {
  for (const auto& [n, v] : kw)
    if (n == k) return v;
  return nullptr;
}

// Replacing in place keeps the keyword's original position; a new name is appended.
void put(Keywords& kw, const std::string& k, const JsonValue* v) {
  for (auto& [n, x] : kw)
    if (n == k) {
      x = v;
      return;
    }
  kw.emplace_back(k, v);
}

// Absent yields an empty optional. Only values stored as U64 are accepted, so negative or
// fractional counts fail with a message.
Result<std::optional<std::uint64_t>> read_count(const Keywords& kw, std::string_view k) {
  const JsonValue* v = get(kw, k);
  if (!v) return std::optional<std::uint64_t>();
  if (v->kind() == JsonValue::Kind::U64) return std::optional<std::uint64_t>(v->as_u64());
  return fail(fmt::format("Expected positive integer for '{}', got {}", k, limited_str(*v)));
}

std::optional<double> as_number(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::U64: return static_cast<double>(v.as_u64());
    case JsonValue::Kind::I64: return static_cast<double>(v.as_i64());
    case JsonValue::Kind::F64: return v.as_f64();
    default: return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(SharedContext& sc, const Resolver& r, bool lenient) : sc_(sc), resolver_(r), lenient_(lenient) {}

  // Entry point for each subschema. It applies the subschema's own "$schema" and identifier the
  // same way the Resolver did, so references inside resolve to the same URIs the index holds. The
  // result is normalized.
  Result<Schema> compile_resource(const Context& ctx, const JsonValue& v) {
    if (ctx.depth > kMaxNesting) return fail("schema nesting too deep (more than 127 levels)");
    Context c = ctx;
    c.draft = draft_of(v, ctx.draft);
    ++c.depth;
    if (v.kind() == JsonValue::Kind::Object) {
      const JsonValue* id = v.find(c.draft == Draft4 ? "id" : "$id");
      if (id && id->kind() == JsonValue::Kind::String && !id->as_string().starts_with("#"))
        c.base = strip_fragment(resolve_uri(c.base, id->as_string()));
    }
    VANTRO_TRY_ASSIGN(Schema s, read_keywords(c, v));
    return normalize_schema(std::move(s), sc_);
  }

  // The URI is marked as seen before it is compiled, so a self-reference does not recurse. Each
  // definition is compiled once, under the base and draft of its location, and stored by resolved
  // URI.
  Result<void> define_ref(const Context& ctx, const std::string& uri) {
    if (sc_.seen.contains(uri)) return {};
    sc_.seen.insert(uri);
    VANTRO_TRY_ASSIGN(Resolver::Target t, resolver_.lookup(uri));
    Context c = ctx;
    c.base = t.base;
    c.draft = t.draft;
    VANTRO_TRY_ASSIGN(Schema s, compile_resource(c, *t.value));
    sc_.definitions.insert_or_assign(uri, std::move(s));
    return {};
  }

  // While a definition is still being compiled it is seen but not yet stored. That is how a
  // reference back into it, combined with other keywords, is detected and rejected.
  Result<Schema> intersect_ref(const Context& ctx, const std::string& uri, Schema s, bool def_first, unsigned level) {
    VANTRO_TRY(define_ref(ctx, uri));
    auto it = sc_.definitions.find(uri);
    if (it == sc_.definitions.end())
      return fail(fmt::format("circular references with sibling keys are not supported: {}", uri));
    // The stored definition is copied, because it must stay intact for other references.
    Schema d = it->second;
    // def_first keeps the definition on the same side the Ref occupied, preserving operand order.
    if (def_first) return intersect(ctx, std::move(d), std::move(s), level + 1);
    return intersect(ctx, std::move(s), std::move(d), level + 1);
  }

  // Each intersection counts toward the size cap and checks the recursion level, and its result is
  // normalized.
  Result<Schema> intersect(const Context& ctx, Schema a, Schema b, unsigned level) {
    VANTRO_TRY(ctx.count());
    if (level > kMaxStackLevel) return fail("Schema intersection stack level exceeded");
    VANTRO_TRY_ASSIGN(Schema r, intersect_inner(ctx, std::move(a), std::move(b), level));
    return normalize_schema(std::move(r), sc_);
  }

 private:
  Result<Schema> intersect_inner(const Context& ctx, Schema a, Schema b, unsigned level) {
    // Any is the identity and Unsatisfiable absorbs, with a's reason preferred when both are
    // Unsatisfiable.
    if (a.kind == K::Any) return b;
    if (b.kind == K::Any) return a;
    if (a.kind == K::Unsatisfiable) return a;
    if (b.kind == K::Unsatisfiable) return b;
    // A Ref is expanded only when it meets a real constraint, which is why a bare $ref can stay
    // unexpanded.
    if (a.kind == K::Ref) return intersect_ref(ctx, a.text, std::move(b), true, level);
    if (b.kind == K::Ref) return intersect_ref(ctx, b.text, std::move(a), false, level);
    // Intersection distributes over unions: (A1|A2)∧B = (A1∧B)|(A2∧B). oneOf is tried before
    // anyOf, and a before b, so oneOf[x,y] ∧ anyOf[...] becomes oneOf[x∧anyOf, y∧anyOf].
    for (K k : {K::OneOf, K::AnyOf}) {
      if (a.kind == k) {
        Schema r = Schema::of(k);
        for (Schema& m : a.options) {
          VANTRO_TRY_ASSIGN(Schema x, intersect(ctx, std::move(m), b, level + 1));
          r.options.push_back(std::move(x));
        }
        return r;
      }
      if (b.kind == k) {
        Schema r = Schema::of(k);
        for (Schema& m : b.options) {
          VANTRO_TRY_ASSIGN(Schema x, intersect(ctx, a, std::move(m), level + 1));
          r.options.push_back(std::move(x));
        }
        return r;
      }
    }
    if (a.kind != b.kind) return Schema::unsatisfiable("incompatible types");
    // An absent bound means unbounded, so the present one wins; when both are present, the tighter
    // one is kept.
    auto min_opt = [](auto x, auto y) { return x && y ? std::optional(std::min(*x, *y)) : (x ? x : y); };
    auto max_opt = [](auto x, auto y) { return x && y ? std::optional(std::max(*x, *y)) : (x ? x : y); };
    switch (a.kind) {
      case K::Null: return a;
      case K::Number: {
        NumberSchema& n = a.number;
        const NumberSchema& m = b.number;
        n.minimum = max_opt(n.minimum, m.minimum);
        n.maximum = min_opt(n.maximum, m.maximum);
        n.exclusive_minimum = max_opt(n.exclusive_minimum, m.exclusive_minimum);
        n.exclusive_maximum = min_opt(n.exclusive_maximum, m.exclusive_maximum);
        // Two multipleOf values combine through lcm_multiple_of, whose error propagates; when only
        // one side has a multipleOf, it is kept.
        if (n.multiple_of && m.multiple_of) {
          VANTRO_TRY_ASSIGN(n.multiple_of, lcm_multiple_of(*n.multiple_of, *m.multiple_of));
        } else if (!n.multiple_of) {
          n.multiple_of = m.multiple_of;
        }
        // Requiring an integer on either side requires it in the result.
        n.integer = n.integer || m.integer;
        return a;
      }
      case K::String: {
        StringSchema& s = a.string;
        s.min_length = std::max(s.min_length, b.string.min_length);
        s.max_length = min_opt(s.max_length, b.string.max_length);
        // Both regexes must match, so they are joined under an And node instead of being merged
        // textually.
        if (s.regex && b.string.regex) {
          StrRegex both{StrRegex::Kind::And, "", {}};
          both.members.push_back(std::move(*s.regex));
          both.members.push_back(std::move(*b.string.regex));
          s.regex = std::move(both);
        } else if (!s.regex) {
          s.regex = std::move(b.string.regex);
        }
        return a;
      }
      case K::Boolean:
        // An unset boolean allows either value, so the other side decides.
        if (!a.boolean) return b;
        if (!b.boolean || *b.boolean == *a.boolean) return a;
        return Schema::unsatisfiable("incompatible boolean values");
      case K::Array: {
        ArraySchema& x = a.array;
        ArraySchema& y = b.array;
        Schema r = Schema::of(K::Array);
        r.array.min_items = std::max(x.min_items, y.min_items);
        r.array.max_items = min_opt(x.max_items, y.max_items);
        const std::size_t n = std::max(x.prefix_items.size(), y.prefix_items.size());
        while (x.prefix_items.size() < n) x.prefix_items.push_back(x.items ? *x.items : Schema::any());
        while (y.prefix_items.size() < n) y.prefix_items.push_back(y.items ? *y.items : Schema::any());
        for (std::size_t i = 0; i < n; ++i) {
          VANTRO_TRY_ASSIGN(Schema s, intersect(ctx, std::move(x.prefix_items[i]), std::move(y.prefix_items[i]), level + 1));
          r.array.prefix_items.push_back(std::move(s));
        }
        if (x.items && y.items) {
          VANTRO_TRY_ASSIGN(Schema s, intersect(ctx, std::move(*x.items), std::move(*y.items), level + 1));
          r.array.items = std::move(s);
        } else {
          r.array.items = x.items ? std::move(x.items) : std::move(y.items);
        }
        return r;
      }
      case K::Object: {
        ObjectSchema& x = a.object;
        ObjectSchema& y = b.object;
        ObjectSchema r;
        // Each named property is intersected with the schema the other side would apply to that
        // name, whether a property, a pattern, additionalProperties or Any.
        for (auto& [name, s] : x.properties) {
          VANTRO_TRY_ASSIGN(Schema other, sc_.property_schema(y, name));
          VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(s), std::move(other), level + 1));
          r.properties.emplace_back(name, std::move(m));
        }
        for (auto& [name, s] : y.properties) {
          // Names already merged from x are skipped.
          if (std::any_of(r.properties.begin(), r.properties.end(), [&](const auto& p) { return p.first == name; })) continue;
          VANTRO_TRY_ASSIGN(Schema other, sc_.property_schema(x, name));
          VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(other), std::move(s), level + 1));
          r.properties.emplace_back(name, std::move(m));
        }
        r.required = x.required;
        for (const auto& n : y.required)
          if (std::find(r.required.begin(), r.required.end(), n) == r.required.end()) r.required.push_back(n);
        for (auto& [p, s] : x.pattern_properties) {
          // Patterns with identical text are intersected pairwise, and the match is erased from y
          // so the next loop does not add it again.
          auto same = std::find_if(y.pattern_properties.begin(), y.pattern_properties.end(), [&](const auto& q) { return q.first == p; });
          if (same != y.pattern_properties.end()) {
            Schema other = std::move(same->second);
            y.pattern_properties.erase(same);
            VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(s), std::move(other), level + 1));
            r.pattern_properties.emplace_back(p, std::move(m));
          } else if (y.additional_properties) {
            VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(s), *y.additional_properties, level + 1));
            r.pattern_properties.emplace_back(p, std::move(m));
          } else {
            r.pattern_properties.emplace_back(p, std::move(s));
          }
        }
        for (auto& [p, s] : y.pattern_properties) {
          if (x.additional_properties) {
            VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(s), *x.additional_properties, level + 1));
            r.pattern_properties.emplace_back(p, std::move(m));
          } else {
            r.pattern_properties.emplace_back(p, std::move(s));
          }
        }
        std::vector<std::string> pats;
        for (const auto& [p, s] : r.pattern_properties) pats.push_back(p);
        // After merging, pattern regexes must still be pairwise disjoint, or the intersection
        // fails.
        VANTRO_TRY(sc_.check_disjoint_patterns(pats));
        if (x.additional_properties && y.additional_properties) {
          VANTRO_TRY_ASSIGN(Schema m, intersect(ctx, std::move(*x.additional_properties), std::move(*y.additional_properties), level + 1));
          r.additional_properties = std::move(m);
        } else {
          r.additional_properties = x.additional_properties ? std::move(x.additional_properties) : std::move(y.additional_properties);
        }
        r.min_properties = std::max(x.min_properties, y.min_properties);
        r.max_properties = min_opt(x.max_properties, y.max_properties);
        return check_object_bounds(std::move(r));
      }
      default: return Schema::unsatisfiable("incompatible types");
    }
  }

  Result<Schema> read_keywords(const Context& ctx, const JsonValue& v) {
    // true reads as Any and false as the false schema. Anything other than an object or boolean is
    // an error.
    if (v.kind() == JsonValue::Kind::Bool) return v.as_bool() ? Schema::any() : Schema::false_schema();
    if (v.kind() != JsonValue::Kind::Object) return fail("schema must be an object or boolean");
    Keywords map;
    for (const auto& [k, x] : v.as_object()) map.emplace_back(k, &x);
    VANTRO_TRY(ctx.count());
    if (map.empty()) return Schema::any();
    // Keys that are meta or unknown to the draft impose nothing, so such a schema is Any.
    if (std::all_of(map.begin(), map.end(), [&](const auto& e) { return in(kMeta, e.first) || !draft_knows(ctx.draft, e.first); }))
      return Schema::any();
    std::vector<std::string> unimplemented;
    for (const auto& [k, x] : map)
      if (!is_valid_keyword(ctx.draft, k)) unimplemented.push_back(k);
    // Unimplemented keys are listed in sorted order. In lenient mode they become a warning and are
    // then ignored.
    if (!unimplemented.empty()) {
      std::sort(unimplemented.begin(), unimplemented.end());
      std::string list = "[";
      for (std::size_t i = 0; i < unimplemented.size(); ++i) {
        if (i) list += ", ";
        write_json_string(list, unimplemented[i]);
      }
      list += "]";
      const std::string msg = fmt::format("Unimplemented keys: {}", list);
      if (!lenient_) return fail(msg);
      sc_.warnings.push_back(msg);
    }
    // The placeholders hold true for each named property and each prefix slot. They let a later
    // additionalProperties or items compiled in another keyword group still see which names or
    // positions are declared.
    std::optional<JsonValue> props_placeholder, prefix_placeholder;
    if (const JsonValue* p = get(map, "properties")) {
      if (p->kind() != JsonValue::Kind::Object) return fail("properties must be an object");
      JsonValue::Object o;
      for (const auto& [k, x] : p->as_object()) o.emplace_back(k, JsonValue::boolean(true));
      props_placeholder = JsonValue::object(std::move(o));
    }
    if (const JsonValue* p = get(map, "prefixItems")) {
      if (p->kind() != JsonValue::Kind::Array) return fail("prefixItems must be an array");
      prefix_placeholder = JsonValue::array(JsonValue::Array(p->as_array().size(), JsonValue::boolean(true)));
    }
    const JsonValue* type = get(map, "type");
    Schema result = Schema::any();
    Keywords current;
    // Simple keywords gather into groups that end at each structural keyword. Each group is
    // compiled together with "type", so the type applies to every group, and groups and structural
    // keywords are intersected in document order.
    auto flush = [&]() -> Result<void> {
      if (current.empty()) return {};
      if (type) put(current, "type", type);
      VANTRO_TRY_ASSIGN(Schema s, compile_contents_simple(ctx, current));
      current.clear();
      VANTRO_TRY_ASSIGN(result, intersect(ctx, std::move(result), std::move(s), 0));
      return {};
    };
    for (const auto& [k, x] : map) {
      if (in(kMeta, k)) continue;
      if (k == "$ref" || k == "const" || k == "enum" || k == "allOf" || k == "anyOf" || k == "oneOf") {
        VANTRO_TRY(flush());
        // A leading $ref stays as a Ref node whose body is stored in the shared definitions. After
        // other keywords, the definition is intersected immediately.
        if (k == "$ref") {
          if (x->kind() != JsonValue::Kind::String) return fail(fmt::format("$ref must be a string, got {}", limited_str(*x)));
          const std::string uri = resolve_uri(ctx.base, x->as_string());
          if (result.kind == K::Any) {
            VANTRO_TRY(define_ref(ctx, uri));
            result = Schema::of(K::Ref);
            result.text = uri;
          } else {
            VANTRO_TRY_ASSIGN(result, intersect_ref(ctx, uri, std::move(result), false, 0));
          }
        } else if (k == "const") {
          VANTRO_TRY_ASSIGN(result, intersect(ctx, std::move(result), compile_const(*x), 0));
        } else if (k == "enum") {
          if (x->kind() != JsonValue::Kind::Array) return fail("enum must be an array");
          // enum becomes anyOf over const schemas; an empty enum normalizes to Unsatisfiable.
          Schema any = Schema::of(K::AnyOf);
          for (const JsonValue& e : x->as_array()) any.options.push_back(compile_const(e));
          VANTRO_TRY_ASSIGN(result, intersect(ctx, std::move(result), std::move(any), 0));
        } else if (k == "allOf") {
          if (x->kind() != JsonValue::Kind::Array) return fail("allOf must be an array");
          for (const JsonValue& e : x->as_array()) {
            VANTRO_TRY_ASSIGN(Schema s, compile_resource(ctx, e));
            VANTRO_TRY_ASSIGN(result, intersect(ctx, std::move(result), std::move(s), 0));
          }
        } else {
          if (x->kind() != JsonValue::Kind::Array) return fail(fmt::format("{} must be an array", k));
          Schema any = Schema::of(k == "anyOf" ? K::AnyOf : K::OneOf);
          for (const JsonValue& e : x->as_array()) {
            VANTRO_TRY_ASSIGN(Schema s, compile_resource(ctx, e));
            any.options.push_back(std::move(s));
          }
          VANTRO_TRY_ASSIGN(result, intersect(ctx, std::move(result), std::move(any), 0));
        }
        continue;
      }
      put(current, k, x);
      // {"properties":{"a":…}, "allOf":[…], "additionalProperties":false} places
      // additionalProperties in a later group. The placeholder keeps "a" allowed there.
      if (k == "additionalProperties" && !get(current, "properties") && props_placeholder)
        put(current, "properties", &*props_placeholder);
      if (k == "items" && !get(current, "prefixItems") && prefix_placeholder)
        put(current, "prefixItems", &*prefix_placeholder);
    }
    VANTRO_TRY(flush());
    return result;
  }

  // Without "type", the keywords are read once under each of the six type names and unioned.
  // {"minimum":1} yields anyOf[null, boolean, number≥1, string, array, object], since other types
  // ignore minimum.
  Result<Schema> compile_contents_simple(const Context& ctx, const Keywords& kw) {
    if (kw.empty()) return Schema::any();
    const JsonValue* t = get(kw, "type");
    std::vector<std::string> names;
    if (!t) names = {"null", "boolean", "number", "string", "array", "object"};
    else if (t->kind() == JsonValue::Kind::String) names = {t->as_string()};
    else if (t->kind() == JsonValue::Kind::Array) {
      for (const JsonValue& e : t->as_array()) {
        if (e.kind() != JsonValue::Kind::String) return fail("type must be a string");
        names.push_back(e.as_string());
      }
    } else {
      return fail("type must be a string or array of strings");
    }
    std::vector<Schema> out;
    for (const auto& n : names) {
      VANTRO_TRY_ASSIGN(Schema s, compile_type(ctx, n, kw));
      out.push_back(std::move(s));
    }
    // A single type is returned without a union wrapper.
    if (out.size() == 1) return std::move(out[0]);
    Schema any = Schema::of(K::AnyOf);
    any.options = std::move(out);
    return normalize_schema(std::move(any), sc_);
  }

  Result<Schema> compile_type(const Context& ctx, const std::string& name, const Keywords& kw) {
    // Each type compiled counts toward the size cap.
    VANTRO_TRY(ctx.count());
    if (name == "null") return Schema::of(K::Null);
    if (name == "boolean") return Schema::of(K::Boolean);
    if (name == "number" || name == "integer") {
      Schema s = Schema::of(K::Number);
      NumberSchema& n = s.number;
      n.integer = name == "integer";
      // minimum and maximum are read before the exclusive keywords, which the draft 4 boolean form
      // depends on.
      for (std::string_view k : {"minimum", "maximum"}) {
        if (const JsonValue* v = get(kw, k)) {
          auto d = schema_number(*v);
          if (!d) return fail(fmt::format("Expected f64 for '{}', got {}", k, limited_str(*v)));
          (k == "minimum" ? n.minimum : n.maximum) = *d;
        }
      }
      for (std::string_view k : {"exclusiveMinimum", "exclusiveMaximum"}) {
        if (const JsonValue* v = get(kw, k)) {
          const bool lo = k == "exclusiveMinimum";
          if (auto d = schema_number(*v)) (lo ? n.exclusive_minimum : n.exclusive_maximum) = *d;
          else if (v->kind() == JsonValue::Kind::Bool) {
            // In the draft 4 boolean form, true copies the inclusive bound into the exclusive one.
            // {"minimum":3,"exclusiveMinimum":true} sets exclusive_minimum to 3, and false changes
            // nothing.
            if (v->as_bool() && (lo ? n.minimum : n.maximum)) (lo ? n.exclusive_minimum : n.exclusive_maximum) = lo ? n.minimum : n.maximum;
          } else {
            return fail(fmt::format("Expected f64 for '{}', got {}", k, limited_str(*v)));
          }
        }
      }
      if (const JsonValue* v = get(kw, "multipleOf")) {
        auto d = as_number(*v);
        if (!d) return fail(fmt::format("Expected f64 for 'multipleOf', got {}", limited_str(*v)));
        // The sign of multipleOf is dropped before read_multiple_of checks and stores it.
        VANTRO_TRY_ASSIGN(n.multiple_of, read_multiple_of(std::fabs(*d)));
      }
      return s;
    }
    if (name == "string") return compile_string(kw);
    if (name == "array") {
      Schema s = Schema::of(K::Array);
      ArraySchema& a = s.array;
      VANTRO_TRY_ASSIGN(auto mn, read_count(kw, "minItems"));
      VANTRO_TRY_ASSIGN(a.max_items, read_count(kw, "maxItems"));
      a.min_items = mn.value_or(0);
      const JsonValue* items = get(kw, "items");
      const JsonValue* additional = get(kw, "additionalItems");
      const JsonValue* prefix = get(kw, "prefixItems");
      const bool items_array = items && items->kind() == JsonValue::Kind::Array;
      const JsonValue::Array* prefix_list = nullptr;
      const JsonValue* item_schema = nullptr;
      // With additionalItems, an array-form items is the tuple and additionalItems the rest. A
      // single items schema applies to every element.
      if (additional) {
        if (items_array) prefix_list = &items->as_array(), item_schema = additional;
        else item_schema = items;
      } else if (ctx.draft == Draft2020) {
        if (items_array) prefix_list = &items->as_array();
        else if (!prefix) item_schema = items;
        else if (prefix->kind() != JsonValue::Kind::Array)
          return fail(fmt::format("Expected array for 'prefixItems', got {}", limited_str(*prefix)));
        else prefix_list = &prefix->as_array(), item_schema = items;
      } else {
        // In other drafts, an array-form items is a tuple with no schema for the remaining
        // elements.
        if (items_array) prefix_list = &items->as_array();
        else item_schema = items;
      }
      if (prefix_list)
        for (const JsonValue& e : *prefix_list) {
          VANTRO_TRY_ASSIGN(Schema p, compile_resource(ctx, e));
          a.prefix_items.push_back(std::move(p));
        }
      if (item_schema) {
        VANTRO_TRY_ASSIGN(Schema i, compile_resource(ctx, *item_schema));
        a.items = std::move(i);
      }
      return s;
    }
    if (name == "object") {
      ObjectSchema o;
      VANTRO_TRY_ASSIGN(auto mn, read_count(kw, "minProperties"));
      VANTRO_TRY_ASSIGN(o.max_properties, read_count(kw, "maxProperties"));
      o.min_properties = mn.value_or(0);
      VANTRO_TRY_ASSIGN(o.properties, property_map(ctx, "properties", get(kw, "properties")));
      VANTRO_TRY_ASSIGN(o.pattern_properties, property_map(ctx, "patternProperties", get(kw, "patternProperties")));
      std::vector<std::string> pats;
      for (const auto& [p, s] : o.pattern_properties) pats.push_back(p);
      VANTRO_TRY(sc_.check_disjoint_patterns(pats));
      // Each named property is also intersected with every pattern its name matches, so its own
      // schema states everything that applies to it.
      if (!o.properties.empty() && !o.pattern_properties.empty())
        for (auto& [name2, s] : o.properties)
          for (const auto& [p, ps] : o.pattern_properties) {
            VANTRO_TRY_ASSIGN(bool m, sc_.regex_is_match(p, name2));
            if (m) {
              VANTRO_TRY_ASSIGN(s, intersect(ctx, std::move(s), ps, 0));
            }
          }
      if (const JsonValue* ap = get(kw, "additionalProperties")) {
        VANTRO_TRY_ASSIGN(Schema s, compile_resource(ctx, *ap));
        o.additional_properties = std::move(s);
      }
      if (const JsonValue* r = get(kw, "required")) {
        if (r->kind() != JsonValue::Kind::Array) return fail(fmt::format("Expected array for 'required', got {}", limited_str(*r)));
        for (const JsonValue& e : r->as_array()) {
          if (e.kind() != JsonValue::Kind::String)
            return fail(fmt::format("Expected string for 'required' item, got {}", limited_str(e)));
          // Duplicate required names are kept once, so the count check in check_object_bounds sees
          // distinct names.
          if (std::find(o.required.begin(), o.required.end(), e.as_string()) == o.required.end()) o.required.push_back(e.as_string());
        }
      }
      return check_object_bounds(std::move(o));
    }
    // Unknown type names such as "int" fail.
    return fail(fmt::format("Invalid type: {}", name));
  }

  // Document order is preserved. Absent input gives an empty map, and a non-object is an error.
  Result<SchemaMap> property_map(const Context& ctx, std::string_view key, const JsonValue* v) {
    SchemaMap out;
    if (!v) return out;
    if (v->kind() != JsonValue::Kind::Object) return fail(fmt::format("Expected object for '{}', got {}", key, limited_str(*v)));
    for (const auto& [k, x] : v->as_object()) {
      VANTRO_TRY_ASSIGN(Schema s, compile_resource(ctx, x));
      out.emplace_back(k, std::move(s));
    }
    return out;
  }

  Result<Schema> compile_string(const Keywords& kw) {
    Schema s = Schema::of(K::String);
    StringSchema& st = s.string;
    VANTRO_TRY_ASSIGN(auto mn, read_count(kw, "minLength"));
    VANTRO_TRY_ASSIGN(st.max_length, read_count(kw, "maxLength"));
    st.min_length = mn.value_or(0);
    std::optional<StrRegex> pattern, format;
    if (const JsonValue* p = get(kw, "pattern")) {
      if (p->kind() != JsonValue::Kind::String) return fail(fmt::format("Expected string for 'pattern', got {}", limited_str(*p)));
      // A pattern is a search regex, matching anywhere in the string.
      pattern = StrRegex{StrRegex::Kind::SearchRegex, regex_rewrite(p->as_string(), "dw"), {}};
    }
    if (const JsonValue* f = get(kw, "format")) {
      if (f->kind() != JsonValue::Kind::String) return fail(fmt::format("Expected string for 'format', got {}", limited_str(*f)));
      // Formats without a regex fail, or in lenient mode add a warning and leave the string
      // unconstrained.
      if (auto rx = format_regex(f->as_string())) {
        format = StrRegex{StrRegex::Kind::Regex, std::string(*rx), {}};
      } else {
        const std::string msg = fmt::format("Unknown format: {}", f->as_string());
        if (!lenient_) return fail(msg);
        sc_.warnings.push_back(msg);
      }
    }
    // When both are present, a string must satisfy the pattern and the format.
    if (pattern && format) {
      StrRegex both{StrRegex::Kind::And, "", {}};
      both.members.push_back(std::move(*pattern));
      both.members.push_back(std::move(*format));
      st.regex = std::move(both);
    } else if (pattern) {
      st.regex = std::move(pattern);
    } else if (format) {
      st.regex = std::move(format);
    }
    return s;
  }

  // This state is shared with every Context of the build; it holds warnings, definitions, the seen
  // set, the regex cache and the node counter.
  SharedContext& sc_;
  const Resolver& resolver_;
  bool lenient_;
};

}  // namespace

Result<SchemaReadOutput> build_schema(const JsonValue& doc, const JsonCompileOptions& options) {
  // A boolean document needs no resolver or draft.
  if (doc.kind() == JsonValue::Kind::Bool) {
    SchemaReadOutput out;
    out.root = doc.as_bool() ? Schema::any() : Schema::false_schema();
    return out;
  }
  // Without a recognised "$schema" on the root, the draft defaults to 2020-12.
  const int draft = draft_of(doc, Draft2020);
  // Identifiers are indexed before reading starts, so references may point forward in the
  // document.
  Resolver resolver(doc, draft);
  auto shared = std::make_shared<SharedContext>();
  Context ctx{resolver.base(), draft, 0, shared};
  Reader reader(*shared, resolver, options.lenient);
  VANTRO_TRY_ASSIGN(Schema root, reader.compile_resource(ctx, doc));
  SchemaReadOutput out;
  out.root = std::move(root);
  out.warnings = std::move(shared->warnings);
  // The root may be a Ref whose body is found in these definitions, keyed by resolved URI.
  out.definitions = std::move(shared->definitions);
  return out;
}

}  // namespace quadrel::json
