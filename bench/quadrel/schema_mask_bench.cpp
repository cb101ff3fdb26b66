// Token-mask time per token on the GPT-2 vocabulary for realistic API schemas whose strings are
// bounded (maxLength), with enums, numbers and nested objects, each beside the same schema with
// its maxLength bounds removed (the unbounded-string baseline, measured in the same run).
//
//   quadrel-schema-mask-bench ENCODER_JSON [REPEATS] [all|cached|uncached]
//
// Both ways of computing masks are measured: the whole-trie walk (the generation engine's
// constraints) and the walk over the default vocabulary slices (the C interface's).
// ENCODER_JSON is GPT-2's encoder.json (token text in the byte-level alphabet -> id);
// run_schema_mask.py beside this file finds one. Each schema is walked along a fixed valid
// document, tokenized greedily over the vocabulary; every step computes the mask (timed) and then
// commits the document's next token, which the mask must allow. Requests are made as the product
// makes them, a new matcher from the parser context each: the first request of a grammar (the
// `first_*` fields), then REPEATS - 1 more (at least 2, default 5), whose walks give the value
// (median per token) and `p99_us`, first tokens included (`cpu_*`: their thread CPU time, which
// a loaded machine's preemptions leave out). Beside them: the walks of one matcher
// reset between walks (`steady_*`), requests that compile afresh with the grammar cache off
// (`uncached_*`), matcher creation times, and the unbounded-string baseline's figures. Every walk
// of a schema must give the same masks; `mask_hash` hashes them. The third argument limits the
// walks to the requests of one road, for instruction counts under a profiler: `cached` (the first
// and the fresh requests) or `uncached`.
#include <algorithm>
#include <optional>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_harness.hpp"
#include "trie_env.hpp"
#include "lattix/byte_level.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/driver.hpp"
#include "slicer.hpp"
#include "quadrel/token_parser.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/json.hpp"

using namespace quadrel;

namespace {

lattix::TokEnvHandle load_gpt2(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  auto parsed = vantro::document::parse_json(text);
  if (!parsed) {
    std::cerr << path << ": " << parsed.error().text() << "\n";
    std::exit(2);
  }
  const auto tree = vantro::document::to_value_tree(*parsed);
  std::vector<std::string> words(tree.as_object().size());
  for (const auto& [name, id] : tree.as_object()) {
    std::string bytes;
    for (std::size_t i = 0; i < name.size();) {
      const auto b = lattix::byte_level_byte(vantro::utf8::next(name, i));
      if (!b) {
        bytes.clear();
        break;
      }
      bytes.push_back(static_cast<char>(*b));
    }
    // The end-of-text marker is a special token, kept out of the byte trie's text.
    words.at(id.as_u64()) = name == "<|endoftext|>" || bytes.empty() ? "\xFF" + name : bytes;
  }
  return vantro::bench::trie_env(words, static_cast<TokenId>(std::find(words.begin(), words.end(), "\xFF<|endoftext|>") - words.begin()));
}

struct Case {
  const char* name;
  const char* schema;  // with maxLength bounds; the baseline drops them
  const char* document;
};

const Case kCases[] = {
    {"user_profile",
     R"({"type":"object","properties":{"name":{"type":"string","maxLength":40},"email":{"type":"string","maxLength":64},)"
     R"("age":{"type":"integer","minimum":0,"maximum":150},"role":{"enum":["admin","editor","viewer","guest"]},)"
     R"("address":{"type":"object","properties":{"street":{"type":"string","maxLength":80},"city":{"type":"string","maxLength":40},)"
     R"("country":{"enum":["US","DE","FR","JP","BR"]}},"required":["street","city","country"],"additionalProperties":false},)"
     R"("tags":{"type":"array","items":{"type":"string","maxLength":16},"maxItems":5}},)"
     R"("required":["name","email","age","role","address","tags"],"additionalProperties":false})",
     R"({"name":"Jane Marie Doe","email":"jane.doe@example.com","age":34,"role":"editor",)"
     R"("address":{"street":"1200 Market Street, Suite 400","city":"San Francisco","country":"US"},)"
     R"("tags":["design","frontend","mentor"]})"},
    {"tool_call",
     R"({"type":"object","properties":{"tool":{"enum":["web_search","get_weather","send_email","create_event"]},)"
     R"("arguments":{"type":"object","properties":{"query":{"type":"string","maxLength":200},)"
     R"("max_results":{"type":"integer","minimum":1,"maximum":50},"filters":{"type":"object","properties":{)"
     R"("language":{"enum":["en","de","fr","es"]},"site":{"type":"string","maxLength":64},"freshness":{"enum":["day","week","month","any"]}},)"
     R"("required":["language","freshness"],"additionalProperties":false}},"required":["query","max_results","filters"],)"
     R"("additionalProperties":false},"reason":{"type":"string","maxLength":300}},"required":["tool","arguments","reason"],)"
     R"("additionalProperties":false})",
     R"({"tool":"web_search","arguments":{"query":"best hiking trails near Lake Tahoe with waterfalls and easy access",)"
     R"("max_results":10,"filters":{"language":"en","site":"alltrails.com","freshness":"month"}},)"
     R"("reason":"The user asked for hiking recommendations, so a web search for recent trail reviews is the most useful next step."})"},
    {"product",
     R"({"type":"object","properties":{"sku":{"type":"string","maxLength":12},"title":{"type":"string","maxLength":120},)"
     R"("description":{"type":"string","maxLength":500},"price":{"type":"number","minimum":0,"maximum":100000},)"
     R"("currency":{"enum":["USD","EUR","GBP","JPY"]},"in_stock":{"type":"boolean"},"dimensions":{"type":"object","properties":{)"
     R"("width_cm":{"type":"number","minimum":0},"height_cm":{"type":"number","minimum":0},"depth_cm":{"type":"number","minimum":0}},)"
     R"("required":["width_cm","height_cm","depth_cm"],"additionalProperties":false},)"
     R"("category":{"enum":["electronics","home","garden","toys","books"]}},)"
     R"("required":["sku","title","description","price","currency","in_stock","dimensions","category"],"additionalProperties":false})",
     R"({"sku":"KX-2291-BLK","title":"Compact Espresso Machine with Milk Frother, 15 Bar Pump, Black",)"
     R"("description":"Brew cafe-quality espresso at home. The 15 bar pump extracts full flavour in under thirty seconds, )"
     R"(the steam wand froths milk for lattes and cappuccinos, and the removable 1.2 litre tank makes refilling easy. )"
     R"(Stainless steel trim, a cup warmer on top and an automatic shut-off after 25 minutes of inactivity.",)"
     R"("price":189.99,"currency":"USD","in_stock":true,"dimensions":{"width_cm":22.5,"height_cm":30,"depth_cm":28.25},)"
     R"("category":"home"})"},
    {"event_log",
     R"({"type":"object","properties":{"events":{"type":"array","maxItems":10,"items":{"type":"object","properties":{)"
     R"("level":{"enum":["debug","info","warning","error"]},"message":{"type":"string","maxLength":256},)"
     R"("source":{"type":"object","properties":{"service":{"type":"string","maxLength":32},"host":{"type":"string","maxLength":64}},)"
     R"("required":["service","host"],"additionalProperties":false},"code":{"type":"integer","minimum":0,"maximum":999}},)"
     R"("required":["level","message","source","code"],"additionalProperties":false}}},"required":["events"],"additionalProperties":false})",
     R"({"events":[{"level":"warning","message":"Disk usage on /var reached 87 percent; rotating logs early.",)"
     R"("source":{"service":"log-rotator","host":"web-03.eu-west.internal"},"code":412},)"
     R"({"level":"error","message":"Upstream payment gateway timed out after 30 seconds (attempt 3 of 3).",)"
     R"("source":{"service":"checkout","host":"api-11.us-east.internal"},"code":504},)"
     R"({"level":"info","message":"Retry queue drained.","source":{"service":"checkout","host":"api-11.us-east.internal"},"code":200}]})"},
    {"long_text",
     R"({"type":"object","properties":{"title":{"type":"string","maxLength":80},"body":{"type":"string","maxLength":1000}},)"
     R"("required":["title","body"],"additionalProperties":false})",
     R"({"title":"Notes from the quarterly planning meeting","body":"We agreed to ship the new onboarding flow before the )"
     R"(end of the month. Design will finalise the last three screens by Friday, and engineering will start the migration )"
     R"(of the legacy account settings next week. Support asked for a short FAQ covering the most common questions about )"
     R"(billing changes, and marketing will prepare an announcement email. Open risks: the localisation vendor has not )"
     R"(confirmed the delivery date, and the analytics dashboard still double-counts trial conversions."})"},
};

// The per-token times of one schema's walks, by kind of request.
struct Walk {
  std::vector<double> first_us;    // the first request of the grammar (compiles it, builds the lexer states)
  std::vector<double> fresh_us;    // later requests, each a new matcher from the parser context
  std::vector<double> fresh_cpu_us;  // the same steps' thread CPU time
  std::vector<double> steady_us;   // one matcher reset and walked again (its lexer states kept)
  std::vector<double> uncached_us; // new matchers that compile afresh (no grammar cache)
  std::vector<double> create_us, uncached_create_us;  // matcher creation per request
  std::uint64_t mask_hash = 1469598103934665603ull;
  std::size_t tokens = 0;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

[[noreturn]] void fail(const char* name, const std::string& what) {
  std::cerr << name << ": " << what << "\n";
  std::exit(1);
}

Matcher new_matcher(const ParserContext& ctx, const TopLevelGrammar& req, const char* name, std::vector<double>& create_us) {
  const auto s0 = vantro::bench::Clock::now();
  Matcher m(TokenParser::from_grammar_with_context(ctx, req));
  create_us.push_back(vantro::bench::seconds_since(s0) * 1e6);
  if (m.is_error()) fail(name, m.error_text());
  return m;
}

// Walks the document once with `m`, adding each step's mask time to `times`; the hash of the
// masks along the walk.
std::uint64_t walk_once(const lattix::TokEnvHandle& env, Matcher& m, const std::vector<TokenId>& doc, const char* name,
                        std::vector<double>& times, std::vector<double>* cpu_times = nullptr) {
  std::uint64_t hash = 1469598103934665603ull;
  const TokenId vocab = env->trie().vocab_size();
  for (std::size_t step = 0; step <= doc.size(); ++step) {
    const double k0 = vantro::bench::thread_cpu_us();
    const auto s0 = vantro::bench::Clock::now();
    auto mask = m.compute_mask();
    times.push_back(vantro::bench::seconds_since(s0) * 1e6);
    if (cpu_times) cpu_times->push_back(vantro::bench::thread_cpu_us() - k0);
    if (!mask) fail(name, fmt::format("step {}: {}", step, mask.error().display()));
    const auto words = mask->words();
    for (std::size_t k = 0; k * 32 < vocab && k < words.size(); ++k) {
      const std::uint32_t bits = (k + 1) * 32 <= vocab ? words[k] : words[k] & ((1u << (vocab % 32)) - 1);
      hash = (hash ^ bits) * 1099511628211ull;
    }
    if (step == doc.size()) {
      if (!mask->contains(env->trie().info().eos_id)) fail(name, "the end of the document is not accepted");
      break;
    }
    if (!mask->contains(doc[step])) fail(name, fmt::format("token {} of the document is not allowed", step));
    if (!m.consume_tokens(std::span<const TokenId>(&doc[step], 1))) fail(name, fmt::format("token {} not consumed", step));
  }
  return hash;
}

enum class Road { All, Cached, Uncached };

// The first request of the grammar on `ctx`, then REPEATS - 1 fresh requests, then as many walks
// of the last request's matcher reset; then REPEATS requests with the grammar cache off. Every
// walk must give the same masks.
Walk walk(const lattix::TokEnvHandle& env, const ParserContext& ctx, const std::string& schema, const std::string& document,
          int repeats, const char* name, Road road) {
  Walk w;
  auto req = top_level_from_constraint_type("json", schema);
  if (!req) fail(name, req.error().display());
  const std::vector<TokenId> doc = env->tokenize_bytes(document);
  w.tokens = doc.size();
  auto check = [&](std::uint64_t h) {
    if (h != w.mask_hash) fail(name, "the masks differ between walks");
  };
  ParserContext uncached = ctx;
  uncached.grammars = nullptr;
  if (road == Road::Uncached) {
    for (int rep = 0; rep < repeats; ++rep) {
      Matcher m = new_matcher(uncached, *req, name, w.uncached_create_us);
      const std::uint64_t h = walk_once(env, m, doc, name, w.uncached_us);
      if (rep == 0) w.mask_hash = h;
      check(h);
    }
    return w;
  }
  {
    Matcher m = new_matcher(ctx, *req, name, w.create_us);
    w.mask_hash = walk_once(env, m, doc, name, w.first_us);
  }
  std::optional<Matcher> last;
  for (int rep = 1; rep < repeats; ++rep) {
    last.reset();
    last.emplace(new_matcher(ctx, *req, name, w.create_us));
    check(walk_once(env, *last, doc, name, w.fresh_us, &w.fresh_cpu_us));
  }
  if (road == Road::Cached) return w;
  for (int rep = 1; rep < repeats; ++rep) {
    if (!last->reset()) fail(name, "reset failed");
    check(walk_once(env, *last, doc, name, w.steady_us));
  }
  for (int rep = 0; rep < repeats; ++rep) {
    Matcher m = new_matcher(uncached, *req, name, w.uncached_create_us);
    check(walk_once(env, m, doc, name, w.uncached_us));
  }
  return w;
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

void report(const std::string& case_name, const Walk& b, const Walk& u) {
  const double p99 = quantile(b.fresh_us, 0.99), up99 = quantile(u.fresh_us, 0.99);
  vantro::bench::Report r("quadrel-schema-mask", case_name, quantile(b.fresh_us, 0.5), "us");
  r.baseline("unbounded_strings", quantile(u.fresh_us, 0.5))
      .field("p99_us", p99)
      .field("baseline_p99_us", up99)
      .field("p99_ratio", p99 / up99)
      .field("max_us", quantile(b.fresh_us, 1.0))
      .field("cpu_p50_us", quantile(b.fresh_cpu_us, 0.5))
      .field("cpu_p99_us", quantile(b.fresh_cpu_us, 0.99))
      .field("cpu_max_us", quantile(b.fresh_cpu_us, 1.0))
      .field("steady_p50_us", quantile(b.steady_us, 0.5))
      .field("steady_p99_us", quantile(b.steady_us, 0.99))
      .field("baseline_steady_p99_us", quantile(u.steady_us, 0.99))
      .field("first_p50_us", quantile(b.first_us, 0.5))
      .field("first_p99_us", quantile(b.first_us, 0.99))
      .field("uncached_p50_us", quantile(b.uncached_us, 0.5))
      .field("uncached_p99_us", quantile(b.uncached_us, 0.99))
      .field("baseline_uncached_p99_us", quantile(u.uncached_us, 0.99))
      .field("create_p50_us", quantile(b.create_us, 0.5))
      .field("uncached_create_p50_us", quantile(b.uncached_create_us, 0.5));
  if (b.tokens) r.field("tokens", static_cast<double>(b.tokens)).field("mask_hash", fmt::format("{:016x}", b.mask_hash));
  r.print();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quadrel-schema-mask-bench ENCODER_JSON [REPEATS] [all|cached|uncached]\n";
    return 2;
  }
  const int repeats = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
  const std::string road_name = argc > 3 ? argv[3] : "all";
  const Road road = road_name == "cached" ? Road::Cached : road_name == "uncached" ? Road::Uncached : Road::All;
  if (road == Road::All && road_name != "all") {
    std::cerr << "the road is all, cached or uncached\n";
    return 2;
  }
  const auto env = load_gpt2(argv[1]);
  // The two ways masks are computed: the whole-trie walk (the generation engine's constraints)
  // and the walk over vocabulary slices (the C interface's default).
  auto slicer = Slicer::create(env, default_slices());
  if (!slicer) {
    std::cerr << slicer.error().display() << "\n";
    return 1;
  }
  const std::pair<const char*, Result<std::shared_ptr<ParserContext>>> configs[] = {
      {"walk", ParserContext::create(env, {})},
      {"sliced", ParserContext::create(env, {}, std::make_shared<const SlicerBiasComputer>(*slicer), (*slicer)->slices())},
  };
  const std::regex max_length(R"(,"maxLength":[0-9]+)");
  for (const auto& [config, ctx] : configs) {
    if (!ctx) {
      std::cerr << ctx.error().display() << "\n";
      return 1;
    }
    (*ctx)->stderr_log_level = 0;
    Walk all_b, all_u;
    for (const Case& c : kCases) {
      const std::string bounded = c.schema;
      const std::string unbounded = std::regex_replace(bounded, max_length, "");
      const Walk b = walk(env, **ctx, bounded, c.document, repeats, c.name, road);
      const Walk u = walk(env, **ctx, unbounded, c.document, repeats, c.name, road);
      report(fmt::format("{}/{}", config, c.name), b, u);
      for (auto [to, from] : {std::pair{&all_b, &b}, std::pair{&all_u, &u}}) {
        append(to->first_us, from->first_us);
        append(to->fresh_us, from->fresh_us);
        append(to->fresh_cpu_us, from->fresh_cpu_us);
        append(to->steady_us, from->steady_us);
        append(to->uncached_us, from->uncached_us);
        append(to->create_us, from->create_us);
        append(to->uncached_create_us, from->uncached_create_us);
      }
    }
    report(fmt::format("{}/all_schemas", config), all_b, all_u);
  }
  return 0;
}
