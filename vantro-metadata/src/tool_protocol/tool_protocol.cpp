/*
 * Turns model output text into validated tool calls for two envelope formats: JSON inside
 * tool_call tags, or kelo invoke elements whose parameter children become an arguments object.
 * Callers either parse a whole text at once or feed chunks through a ToolOutputBuffer. The buffer
 * holds back plain text only while it could still start an opening tag, then keeps everything from
 * the first opening tag on and parses it again on each chunk. Both paths share the byte limit
 * check in parse_envelopes and end in validate_tool_calls, which assigns ids and compacts the
 * arguments. Results are Incomplete while a tag or envelope may still be arriving, and an error
 * stored in the buffer is returned again on every later chunk.
 */
#include "vantro/metadata/tool_protocol.hpp"

#include <fmt/format.h>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/text.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/json.hpp"
#include "vantro/document/writer.hpp"
#include "vantro/metadata/extension_registry.hpp"

namespace vantro::metadata {
namespace {

using Outcome = ToolParseOutcome;
using document::JsonValue;

// The JSON opening tag is complete, while the kelo opening texts stop before '>' because a name
// attribute follows them.
constexpr std::string_view kJsonOpen = "<tool_call>";
constexpr std::string_view kJsonClose = "</tool_call>";
constexpr std::string_view kXmlOpen = "<kelo:invoke";
constexpr std::string_view kXmlClose = "</kelo:invoke>";
constexpr std::string_view kParamOpen = "<kelo:parameter";
constexpr std::string_view kParamClose = "</kelo:parameter>";

// Any format other than TaggedJson is searched for by the kelo invoke opening.
std::string_view opening(ToolEnvelopeFormat f) { return f == ToolEnvelopeFormat::TaggedJson ? kJsonOpen : kXmlOpen; }

// Skips leading Unicode white space one decoded code point at a time, and stops at the first
// invalid UTF-8 sequence, leaving those bytes in place.
std::string_view ltrim(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const auto d = utf8::decode(t, i, utf8::Policy::Strict);
    if (!d.valid || !text::is_white_space(d.c)) break;
    i += d.len;
  }
  return t.substr(i);
}
bool blank(std::string_view t) { return strings::trim_unicode(t).empty(); }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether `t` is a non-empty proper leading part of `tag`.
bool is_tag_prefix(std::string_view t, std::string_view tag) {
  return !t.empty() && t.size() < tag.size() && starts_with(tag, t);
}
// The length of the longest tail of `t` that is a proper leading part of `tag`.
std::size_t tag_prefix_tail(std::string_view t, std::string_view tag) {
  // Tries tails from the longest candidate down, capped at one byte shorter than the tag. Example:
  // for 'hi <tool' and the JSON opening tag, tails of 8, 7 and 6 bytes fail and '<tool' matches,
  // so the result is 5.
  for (std::size_t n = std::min(t.size(), tag.size() - 1); n > 0; --n) {
    if (is_tag_prefix(t.substr(t.size() - n), tag)) return n;
  }
  return 0;
}

// Serialises an argument object into compact JSON text; a writer error becomes the unexpected
// value so the caller can name the failing call.
std::expected<std::string, std::string> compact(const JsonValue& v) {
  document::JsonWriter w;
  w.value(document::to_buffered(v));
  if (!w.error().empty()) return std::unexpected(w.error());
  return w.take();
}

// Tagged JSON from its first opening tag on.
Outcome parse_tagged_json(std::string_view t) {
  std::vector<JsonValue> calls;
  // The text is known to start with the opening tag, so scanning begins just past it.
  std::size_t pos = kJsonOpen.size();
  for (;;) {
    const std::size_t close = t.find(kJsonClose, pos);
    // A missing closing tag means the envelope may still be streaming, not that it is malformed.
    if (close == std::string_view::npos) return Outcome::incomplete();
    // The trimmed body between the tags must be one JSON document; each body becomes one call, in
    // order.
    auto parsed = document::parse_json(strings::trim_unicode(t.substr(pos, close - pos)));
    if (!parsed) {
      return Outcome::error(
          fmt::format("tagged-json@v1 tool_call envelope contains invalid JSON: {}", parsed.error().reader_text()));
    }
    calls.push_back(document::to_value_tree(*parsed));
    pos = close + kJsonClose.size();
    const std::size_t next = t.find(kJsonOpen, pos);
    if (next == std::string_view::npos) break;
    const std::string_view between = t.substr(pos, next - pos);
    // Only white space may separate envelopes: two envelopes joined by a newline give two calls,
    // while a word between them is an error.
    if (!blank(between)) {
      return Outcome::error(fmt::format("tagged-json@v1 has non-whitespace text between tool_call envelopes: {}",
                                        display::quoted(between)));
    }
    pos = next + kJsonOpen.size();
  }
  // After the last envelope only white space may follow, except a partial opening tag such as
  // '<tool_', which may still grow into another envelope.
  const std::string_view rest = ltrim(t.substr(pos));
  if (rest.empty()) return validate_tool_calls("tagged-json@v1", calls);
  if (is_tag_prefix(rest, kJsonOpen)) return Outcome::incomplete();
  return Outcome::error("tagged-json@v1 has trailing text after a tool_call envelope");
}

// Kelo XML from its first opening prefix on.
Outcome parse_kelo_xml(std::string_view t) {
  std::vector<JsonValue> calls;
  // pos stays on the start of an invoke opening rather than past it, because the attribute text
  // after the opening must be read up to '>'.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t attr_start = pos + kXmlOpen.size();
    const std::size_t gt = t.find('>', attr_start);
    if (gt == std::string_view::npos) return Outcome::incomplete();
    // The attribute text between the opening and '>' must carry a quoted name, which becomes the
    // call name.
    auto name = parse_quoted_name(t.substr(attr_start, gt - attr_start));
    if (!name) return Outcome::error("kelo-xml@v1 invoke envelope is missing its quoted name attribute");
    const std::size_t close = t.find(kXmlClose, gt + 1);
    if (close == std::string_view::npos) return Outcome::incomplete();
    const std::string_view body = t.substr(gt + 1, close - gt - 1);
    JsonValue::Object params;
    std::size_t b = 0;
    for (;;) {
      // Each pass skips white space, then b is turned back into an offset in body by subtracting
      // the length that is left.
      const std::string_view rest = ltrim(body.substr(b));
      if (rest.empty()) break;
      b = body.size() - rest.size();
      if (!starts_with(rest, kParamOpen)) {
        return Outcome::error("kelo-xml@v1 invoke envelope contains text outside parameter envelopes");
      }
      const std::size_t pattr = b + kParamOpen.size();
      const std::size_t pgt = body.find('>', pattr);
      if (pgt == std::string_view::npos) return Outcome::incomplete();
      auto pname = parse_quoted_name(body.substr(pattr, pgt - pattr));
      if (!pname) return Outcome::error("kelo-xml@v1 parameter envelope is missing its quoted name attribute");
      const std::size_t pclose = body.find(kParamClose, pgt + 1);
      if (pclose == std::string_view::npos) return Outcome::incomplete();
      const std::string_view raw = body.substr(pgt + 1, pclose - pgt - 1);
      // The raw value is searched before unescaping, so only a literal nested opening counts, not
      // an escaped one.
      if (raw.find(kParamOpen) != std::string_view::npos) {
        return Outcome::error("kelo-xml@v1 does not permit nested parameter envelopes");
      }
      std::string decoded = xml_unescape(raw);
      JsonValue value;
      // A value is JSON when its trimmed, unescaped text parses: 42 becomes a number and {"a":1}
      // an object, while hello falls back to the untrimmed decoded string.
      auto parsed = document::parse_json(strings::trim_unicode(decoded));
      if (parsed) {
        value = document::to_value_tree(*parsed);
      } else {
        value = JsonValue::string(decoded);
      }
      // Duplicate names are found by a linear scan of the parameters already read for this invoke.
      for (const auto& [k, v] : params) {
        if (k == *pname) return Outcome::error("kelo-xml@v1 invoke envelope has duplicate parameter names");
      }
      params.emplace_back(std::move(*pname), std::move(value));
      b = pclose + kParamClose.size();
    }
    // Each invoke becomes an object with name and arguments, the shape validate_tool_calls reads
    // for both formats.
    calls.push_back(JsonValue::object(
        {{"name", JsonValue::string(std::move(*name))}, {"arguments", JsonValue::object(std::move(params))}}));
    pos = close + kXmlClose.size();
    const std::size_t next = t.find(kXmlOpen, pos);
    if (next == std::string_view::npos) break;
    const std::string_view between = t.substr(pos, next - pos);
    if (!blank(between)) {
      return Outcome::error(fmt::format("kelo-xml@v1 has non-whitespace text between invoke envelopes: {}",
                                        display::quoted(between)));
    }
    // pos is set on the next opening itself, not past it, because the loop head adds the opening
    // length.
    pos = next;
  }
  // As in tagged JSON, only white space or a partial invoke opening may follow the last envelope.
  const std::string_view rest = ltrim(t.substr(pos));
  if (rest.empty()) return validate_tool_calls("kelo-xml@v1", calls);
  if (is_tag_prefix(rest, kXmlOpen)) return Outcome::incomplete();
  return Outcome::error(fmt::format("kelo-xml@v1 has non-whitespace trailing text after an invoke envelope: {}",
                                    display::quoted(rest)));
}

std::string limit_message() {
  return fmt::format("tool output exceeds the {}-byte protocol limit; reduce the model envelope", kToolOutputLimit);
}

Outcome parse_envelopes(ToolEnvelopeFormat f, std::string_view envelopes) {
  // Callers pass text that begins at the first opening tag, so plain text before it never counts
  // toward the limit.
  if (envelopes.size() > kToolOutputLimit) return Outcome::error(limit_message());
  return f == ToolEnvelopeFormat::TaggedJson ? parse_tagged_json(envelopes) : parse_kelo_xml(envelopes);
}

// Maps a failure caught by base::guard to an error outcome; out-of-memory gets a fixed message
// without the failure text.
Outcome on_failure(base::Failure f) {
  return Outcome::error(f.kind == base::Failure::Kind::OutOfMemory
                            ? std::string("out of memory while parsing tool calls")
                            : fmt::format("internal error while parsing tool calls: {}", f.what));
}

}  // namespace

// Any format other than TaggedJson is labelled kelo-xml@v1; the labels match the prefixes of the
// parse error messages.
std::string_view tool_protocol_label(ToolEnvelopeFormat f) {
  return f == ToolEnvelopeFormat::TaggedJson ? "tagged-json@v1" : "kelo-xml@v1";
}

namespace tool_protocol {
// Runs the registry lookup under base::guard, so a caught failure becomes an error string. Only
// the two registered pairs that have a parser map to a format; any other registered pair is
// reported as an internal error.
std::expected<ToolEnvelopeFormat, std::string> resolve(const ToolProtocolDeclaration& d, std::string_view subject) {
  return base::guard(
      [](base::Failure f) { return std::unexpected(fmt::format("failed to resolve the tool protocol: {}", f.what)); },
      [&]() -> std::expected<ToolEnvelopeFormat, std::string> {
        // The subject names where the declaration sits; for subject pkg this gives
        // pkg.package.tool_protocol, passed to the lookup as the declaration's location.
        const std::string path = fmt::format("{}.package.tool_protocol", subject);
        auto r = resolve_registered_extension(
            ExtensionSurface::ToolProtocol, d.identity, d.version, path,
            ConsumerCapability{"transport-neutral incremental parsing and request rendering", std::nullopt},
            "Use a registered tool protocol exact pair implemented by this runtime; do not add "
            "required_capabilities or a core capability flag.");
        if (!r) return std::unexpected(r.error().text());
        if (r->row->identity == "kelo-xml" && r->row->version == "v1") return ToolEnvelopeFormat::KeloXml;
        if (r->row->identity == "tagged-json" && r->row->version == "v1") return ToolEnvelopeFormat::TaggedJson;
        return std::unexpected(fmt::format("internal error: tool protocol '{}@{}' is registered but has no parser",
                                           d.identity, d.version));
      });
}
}  // namespace tool_protocol

std::expected<ToolEnvelopeFormat, std::string> resolve_supplied_tool_protocol(const ToolProtocolDeclaration& d) {
  return tool_protocol::resolve(d, "the supplied tool protocol declaration");
}

// One-shot parse: text before the first opening tag is dropped and only the rest is parsed.
ToolParseOutcome parse_tool_call_envelopes(ToolEnvelopeFormat f, std::string_view text) {
  return base::guard(on_failure, [&] {
    const std::string_view open = opening(f);
    const std::size_t first = text.find(open);
    if (first == std::string_view::npos) {
      // Plain text, unless it ends in what may become an opening tag.
      return tag_prefix_tail(text, open) > 0 ? Outcome::incomplete() : Outcome::none();
    }
    return parse_envelopes(f, text.substr(first));
  });
}

// Streaming parse: a stored error is returned at once, so one failure ends the stream.
ToolParseOutcome check_tool_output_limit(ToolOutputBuffer& b, ToolEnvelopeFormat f, std::string_view chunk) {
  return base::guard(on_failure, [&] {
    if (b.error_) return Outcome::error(*b.error_);
    const std::string_view open = opening(f);
    if (!b.in_envelopes_) {
      // Only the held-back tail of plain text is kept; find where the envelopes begin, if yet.
      std::string joined = b.text_;
      joined.append(chunk);
      const std::size_t first = joined.find(open);
      if (first == std::string::npos) {
        // Example: an empty held text plus chunk 'hi <tool_' keeps '<tool_' and reports
        // Incomplete; a next chunk 'call>' then completes the tag in joined.
        const std::size_t keep = tag_prefix_tail(joined, open);
        b.text_ = joined.substr(joined.size() - keep);
        return keep > 0 ? Outcome::incomplete() : Outcome::none();
      }
      if (joined.size() - first > kToolOutputLimit) {
        b.error_ = limit_message();
        return Outcome::error(*b.error_);
      }
      b.text_ = joined.substr(first);
      b.in_envelopes_ = true;
    } else {
      // Comparing the chunk with the room left avoids overflow in the sum; text_ never exceeds the
      // limit here, since each earlier append passed this check or the one above.
      if (chunk.size() > kToolOutputLimit - b.text_.size()) {
        b.error_ = limit_message();
        return Outcome::error(*b.error_);
      }
      b.text_.append(chunk);
    }
    // The whole buffered text is parsed again on each chunk; an Error is stored so later calls
    // return it without parsing.
    Outcome o = parse_envelopes(f, b.text_);
    if (o.kind == Outcome::Kind::Error) b.error_ = o.message;
    return o;
  });
}

// Takes the buffer by move, so it cannot be fed again. A buffer that never saw an opening tag
// yields None and drops any held partial tag; Calls becomes FinalCalls, and other kinds,
// Incomplete included, pass through unchanged.
ToolParseOutcome parse_tool_calls_final(ToolOutputBuffer&& b, ToolEnvelopeFormat f) {
  ToolOutputBuffer owned = std::move(b);
  return base::guard(on_failure, [&] {
    if (owned.error_) return Outcome::error(*owned.error_);
    if (!owned.in_envelopes_) return Outcome::none();
    Outcome o = parse_envelopes(f, owned.text_);
    if (o.kind == Outcome::Kind::Calls) o.kind = Outcome::Kind::FinalCalls;
    return o;
  });
}

ToolParseOutcome validate_tool_calls(std::string_view label, const std::vector<JsonValue>& calls) {
  return base::guard(on_failure, [&] {
    if (calls.empty() || calls.size() > kMaxToolCalls) {
      return Outcome::error(fmt::format("{} must contain from 1 to {} calls", label, kMaxToolCalls));
    }
    Outcome out;
    out.kind = Outcome::Kind::Calls;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const JsonValue& v = calls[i];
      const JsonValue* name = v.find("name");
      if (!name || name->kind() != JsonValue::Kind::String) {
        return Outcome::error(fmt::format("{} call {} is missing a string name", label, i));
      }
      const std::string& n = name->as_string();
      if (n.empty() || n.size() > kMaxToolNameBytes) {
        return Outcome::error(fmt::format("{} call {} name must contain 1 to {} bytes", label, i, kMaxToolNameBytes));
      }
      const JsonValue* idv = v.find("id");
      // A string id is kept as given; otherwise the index supplies one, so the third call gets
      // call_2. A supplied id equal to a generated one is caught by the duplicate scan below.
      std::string id = idv && idv->kind() == JsonValue::Kind::String ? idv->as_string() : fmt::format("call_{}", i);
      bool dup = false;
      for (const auto& c : out.calls) dup = dup || c.id == id;
      if (id.empty() || id.size() > kMaxToolIdBytes || dup) {
        return Outcome::error(fmt::format("{} call {} has an empty, oversized, or duplicate id", label, i));
      }
      // arguments is preferred over parameters when both keys are present; whichever is used must
      // hold an object.
      const JsonValue* args = v.find("arguments");
      if (!args) args = v.find("parameters");
      if (!args) {
        return Outcome::error(fmt::format("{} call {} is missing required arguments or parameters", label, i));
      }
      if (args->kind() != JsonValue::Kind::Object) {
        return Outcome::error(fmt::format("{} call {} arguments or parameters must be a JSON object", label, i));
      }
      // The byte limit applies to the compact encoding, not to the text as the model wrote it.
      auto text = compact(*args);
      if (!text) return Outcome::error(fmt::format("{} call {} arguments cannot be encoded: {}", label, i, text.error()));
      if (text->size() > kMaxToolArgumentBytes) {
        return Outcome::error(
            fmt::format("{} call {} arguments exceed the {}-byte limit", label, i, kMaxToolArgumentBytes));
      }
      out.calls.push_back(ToolCall{std::move(id), n, std::move(*text)});
    }
    return out;
  });
}

// Finds the name attribute at the start or after ASCII white space, so in ' data-name="x"
// name="y"' the first hit is skipped and y is returned. The value ends at the next double quote,
// is unescaped, and must be 1 to kMaxToolNameBytes bytes.
std::optional<std::string> parse_quoted_name(std::string_view a) {
  constexpr std::string_view key = "name=\"";
  std::size_t at = 0;
  for (;;) {
    at = a.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // The attribute itself, not the tail of another one (`xname=`, `data-name=`).
    if (at == 0 || text::is_ascii_white_space(static_cast<unsigned char>(a[at - 1]))) break;
    ++at;
  }
  const std::size_t start = at + key.size();
  const std::size_t end = a.find('"', start);
  // An unterminated value gives no name.
  if (end == std::string_view::npos) return std::nullopt;
  std::string name = xml_unescape(a.substr(start, end - start));
  if (name.empty() || name.size() > kMaxToolNameBytes) return std::nullopt;
  return name;
}

// Only these five named entities are decoded, each in one pass over the whole string; &amp; goes
// last, so '&amp;lt;' becomes '&lt;' rather than '<'.
std::string xml_unescape(std::string_view text) {
  std::string s(text);
  auto replace_all = [&s](std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    for (;;) {
      const std::size_t j = s.find(from, i);
      if (j == std::string::npos) break;
      out.append(s, i, j - i);
      out.append(to);
      i = j + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
  };
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&amp;", "&");
  return s;
}

}  // namespace vantro::metadata
