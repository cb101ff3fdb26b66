// Shared pieces of the JSON Schema reader and compiler.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "json/json_schema.hpp"
#include "vexil/builder.hpp"
#include "vexil/regex.hpp"

namespace quadrel::json {

namespace doc = vantro::document;

// Every schema resource of one document by absolute URI, with its anchors.
class Resolver {
 public:
  // The value is a non-owning pointer, so whatever it points at must outlive every Target that
  // lookup hands out.
  struct Target {
    const doc::JsonValue* value;
    std::string base;
    int draft;
  };
  Resolver(const doc::JsonValue& root, int draft);
  const std::string& base() const { return base_; }
  Result<Target> lookup(const std::string& uri) const;

 private:
  void index(const doc::JsonValue& v, const std::string& base, int draft, unsigned depth);
  std::string base_;
  std::map<std::string, Target> resources_, anchors_;
};

// Every Context reaches one instance through its shared pointer, so warnings, definitions and
// node_count gathered at any depth of a reading are seen by all of it.
struct SharedContext {
  std::vector<std::string> warnings;
  std::map<std::string, Schema> definitions;
  std::set<std::string> seen;
  std::map<std::string, vexil::Regex> regex_cache;
  std::size_t node_count = 0;

  Result<bool> regex_is_match(const std::string& pattern, const std::string& text);
  Result<void> check_disjoint_patterns(const std::vector<std::string>& patterns);
  Result<Schema> property_schema(const ObjectSchema& o, const std::string& name);
};

// Copied from one nesting level to the next: base, draft and depth can differ per level, while
// copies of shared keep pointing at the same SharedContext.
struct Context {
  std::string base;
  int draft;
  unsigned depth;
  std::shared_ptr<SharedContext> shared;
  Result<void> count() const;
};

// Takes the schema by value and returns the result, leaving the caller's copy untouched.
Schema normalize_schema(Schema s, SharedContext& sc);
Schema compile_const(const doc::JsonValue& v);
std::string limited_str(const doc::JsonValue& v);
void write_json_string(std::string& out, std::string_view s);

}  // namespace quadrel::json
