// Token-mask time per token on the GPT-2 vocabulary for realistic API schemas whose strings are
// bounded (maxLength), with enums, numbers and nested objects, each beside the same schema with
// its maxLength bounds removed (the unbounded-string baseline, measured in the same run).
//
//   quadrel-schema-mask-bench ENCODER_JSON [REPEATS]
//
// Both ways of computing masks are measured: the whole-trie walk (the generation engine's
// constraints) and the walk over the default vocabulary slices (the C interface's).
// ENCODER_JSON is GPT-2's encoder.json (token text in the byte-level alphabet -> id);
// run_schema_mask.py beside this file finds one. Each schema is walked along a fixed valid
// document, tokenized greedily over the vocabulary; every step computes the mask (timed) and then
// commits the document's next token, which the mask must allow. Each document is walked REPEATS
// times (at least 2, default 5): first by a fresh matcher, which also builds the lexer states (a
// request that compiles its grammar: the `cold_*` fields), then by the same matcher reset (a
// grammar kept between requests). Value: the median per token of the reset walks; fields: their
// p99, the baseline's median and p99, the ratios, the fresh walk's quantiles, and a hash of every
// mask along the walk (equal before and after a change that keeps the masks).
#include <algorithm>
#include <ctime>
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
#include "quadrel/slicer.hpp"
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

struct Walk {
  std::vector<double> wall_us, cpu_us;  // the walks of the reset matcher
  std::vector<double> cold_us;          // the fresh matcher's walk
  std::uint64_t mask_hash = 1469598103934665603ull;
  std::size_t tokens = 0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

Walk walk(const lattix::TokEnvHandle& env, ParserContext& ctx, const std::string& schema, const std::string& document,
          int repeats, const char* name) {
  Walk w;
  auto req = top_level_from_constraint_type("json", schema);
  if (!req) {
    std::cerr << name << ": " << req.error().display() << "\n";
    std::exit(1);
  }
  const std::vector<TokenId> doc = env->tokenize_bytes(document);
  w.tokens = doc.size();
  const TokenId vocab = env->trie().vocab_size();
  // Walk 0 runs a fresh matcher; the others reset one matcher (its lexer states kept).
  Matcher m(TokenParser::from_grammar_with_context(ctx, *req));
  if (m.is_error()) {
    std::cerr << name << ": " << m.error_text() << "\n";
    std::exit(1);
  }
  for (int rep = 0; rep < repeats; ++rep) {
    if (rep > 0 && !m.reset()) {
      std::cerr << name << ": reset failed\n";
      std::exit(1);
    }
    for (std::size_t step = 0; step <= doc.size(); ++step) {
      const double k0 = vantro::bench::thread_cpu_us();
      const auto s0 = vantro::bench::Clock::now();
      auto mask = m.compute_mask();
      const double us = vantro::bench::seconds_since(s0) * 1e6;
      const double cpu = vantro::bench::thread_cpu_us() - k0;
      if (!mask) {
        std::cerr << name << ": step " << step << ": " << mask.error().display() << "\n";
        std::exit(1);
      }
      if (rep == 0) {
        w.cold_us.push_back(us);
      } else {
        w.wall_us.push_back(us);
        w.cpu_us.push_back(cpu);
      }
      if (rep == 0) {
        const auto words = mask->words();
        for (std::size_t k = 0; k * 32 < vocab && k < words.size(); ++k) {
          const std::uint32_t bits = (k + 1) * 32 <= vocab ? words[k] : words[k] & ((1u << (vocab % 32)) - 1);
          w.mask_hash = (w.mask_hash ^ bits) * 1099511628211ull;
        }
      }
      if (step == doc.size()) {
        if (!mask->contains(env->trie().info().eos_id)) {
          std::cerr << name << ": the end of the document is not accepted\n";
          std::exit(1);
        }
        break;
      }
      if (!mask->contains(doc[step])) {
        std::cerr << name << ": token " << step << " of the document is not allowed\n";
        std::exit(1);
      }
      if (!m.consume_tokens(std::span<const TokenId>(&doc[step], 1))) {
        std::cerr << name << ": token " << step << " not consumed\n";
        std::exit(1);
      }
    }
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quadrel-schema-mask-bench ENCODER_JSON [REPEATS]\n";
    return 2;
  }
  const int repeats = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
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
    std::vector<double> all_bounded, all_unbounded, all_cold, all_cold_unbounded;
    for (const Case& c : kCases) {
      const std::string bounded = c.schema;
      const std::string unbounded = std::regex_replace(bounded, max_length, "");
      const Walk b = walk(env, **ctx, bounded, c.document, repeats, c.name);
      const Walk u = walk(env, **ctx, unbounded, c.document, repeats, c.name);
      all_bounded.insert(all_bounded.end(), b.wall_us.begin(), b.wall_us.end());
      all_unbounded.insert(all_unbounded.end(), u.wall_us.begin(), u.wall_us.end());
      all_cold.insert(all_cold.end(), b.cold_us.begin(), b.cold_us.end());
      all_cold_unbounded.insert(all_cold_unbounded.end(), u.cold_us.begin(), u.cold_us.end());
      const double p99 = quantile(b.wall_us, 0.99), up99 = quantile(u.wall_us, 0.99);
      vantro::bench::Report("quadrel-schema-mask", fmt::format("{}/{}", config, c.name), quantile(b.wall_us, 0.5), "us")
          .baseline("unbounded_strings", quantile(u.wall_us, 0.5))
          .field("p99_us", p99)
          .field("baseline_p99_us", up99)
          .field("p99_ratio", p99 / up99)
          .field("max_us", quantile(b.wall_us, 1.0))
          .field("cpu_p50_us", quantile(b.cpu_us, 0.5))
          .field("cpu_p99_us", quantile(b.cpu_us, 0.99))
          .field("cold_p50_us", quantile(b.cold_us, 0.5))
          .field("cold_p99_us", quantile(b.cold_us, 0.99))
          .field("baseline_cold_p99_us", quantile(u.cold_us, 0.99))
          .field("tokens", static_cast<double>(b.tokens))
          .field("mask_hash", fmt::format("{:016x}", b.mask_hash))
          .print();
    }
    const double p99 = quantile(all_bounded, 0.99), up99 = quantile(all_unbounded, 0.99);
    vantro::bench::Report("quadrel-schema-mask", fmt::format("{}/all_schemas", config), quantile(all_bounded, 0.5), "us")
        .baseline("unbounded_strings", quantile(all_unbounded, 0.5))
        .field("p99_us", p99)
        .field("baseline_p99_us", up99)
        .field("p99_ratio", p99 / up99)
        .field("cold_p50_us", quantile(all_cold, 0.5))
        .field("cold_p99_us", quantile(all_cold, 0.99))
        .field("baseline_cold_p50_us", quantile(all_cold_unbounded, 0.5))
        .field("baseline_cold_p99_us", quantile(all_cold_unbounded, 0.99))
        .print();
  }
  return 0;
}
