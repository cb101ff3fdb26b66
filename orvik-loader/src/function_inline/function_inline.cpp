/*
 * Builds a new ModelProto in which calls of model-local functions are replaced by their bodies.
 * Inliner first indexes the functions by (domain, name, overload), merges the operator-set imports
 * and records every tensor name already in use; without a filter it also sizes the whole expansion
 * up front. It then copies the graph node by node. A call becomes a copy of the body: formals are
 * bound to the call's names, other internal names get a per-call "__fn<counter>_" prefix, ref
 * attributes are filled from the call, and Identity nodes carry outputs that only forward an
 * input. The expanded nodes pass through inline_node again, so nested calls expand too; a stack of
 * active functions catches recursion. Used names, the counter and the budget persist for the whole
 * run, so one Inliner serves one model.
 */
#include "orvik/loader/function_inline.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/graph_builder.hpp"
#include "vantro/base/hash.hpp"
#include "vantro/base/try.hpp"

namespace orvik::loader {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;  // domain, name, overload
using Binding = std::unordered_map<std::string, std::string>;

// Hashes the three strings in tuple order through the base hasher; the standard library has no
// hash for std::tuple, so the function table needs this.
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    const auto& [domain, name, overload] = k;
    return vantro::base::Hasher().add_bytes(domain).add_bytes(name).add_bytes(overload).finish();
  }
};

// An empty domain is shown as "ai.onnx", and the overload follows a colon only when it is set:
// ("", "F", "") gives "ai.onnx::F", and ("custom", "F", "beta") gives "custom::F:beta".
std::string display(const std::string& domain, const std::string& name, const std::string& overload) {
  std::string d = domain.empty() ? std::string("ai.onnx") : domain;
  return overload.empty() ? fmt::format("{}::{}", d, name) : fmt::format("{}::{}:{}", d, name, overload);
}

// An unnamed call shows its raw domain, so a default-domain call of Foo reads "<::Foo (unnamed)>".
std::string call_display(const onnx::NodeProto& n) {
  return n.name().empty() ? fmt::format("<{}::{} (unnamed)>", n.domain(), n.op_type()) : n.name();
}

// Collects every name the graph and its nested graphs already use, so that rename() can pick
// prefixed names that collide with none of them. Nesting deeper than 4 × kMaxSubgraphDepth (40
// levels) is not walked.
void collect_names(const onnx::GraphProto& g, std::unordered_set<std::string>& out, std::size_t depth) {
  if (depth > kMaxSubgraphDepth * 4) return;
  for (const auto& v : g.input()) out.insert(v.name());
  for (const auto& v : g.output()) out.insert(v.name());
  for (const auto& v : g.value_info()) out.insert(v.name());
  for (const auto& t : g.initializer()) out.insert(t.name());
  for (const auto& s : g.sparse_initializer()) out.insert(s.values().name());
  for (const auto& n : g.node()) {
    for (const auto& s : n.input())
      if (!s.empty()) out.insert(s);
    for (const auto& s : n.output())
      if (!s.empty()) out.insert(s);
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collect_names(a.g(), out, depth + 1);
      for (const auto& sub : a.graphs()) collect_names(sub, out, depth + 1);
    }
  }
}

class Inliner {
 public:
  Inliner(const onnx::ModelProto& model, const InlineFilter* filter) : model_(model), filter_(filter) {}

  std::expected<onnx::ModelProto, LoaderError> run() {
    // A later function with the same key replaces an earlier one. The stored pointers point into
    // model_, so they live as long as the model does.
    for (const auto& f : model_.functions()) table_.insert_or_assign(Key{f.domain(), f.name(), f.overload()}, &f);
    if (!model_.has_graph()) return std::unexpected(LoaderError::graph_build("ModelProto has no graph"));
    // merged_ must exist before build_filter_context, which reads it into imports_, and before
    // run() copies it into the output.
    merged_ = merge_opset_imports(model_);
    if (filter_) build_filter_context();
    // used_ is filled before any expansion, so no generated name can equal a name in the original
    // model.
    collect_names(model_.graph(), used_, 0);
    // With a filter, calls may be kept, and this up-front estimate is skipped; the running
    // inlined_nodes_ count in inline_node is then the only bound.
    if (!filter_) {
      // Refuse exponential expansions before doing any of the work.
      const std::uint64_t expanded = graph_size(model_.graph(), 0);
      if (expanded > kMaxInlinedNodes)
        return std::unexpected(LoaderError::graph_build(fmt::format(
            "expanding the model-local functions would produce more than {0} nodes, which exceeds the budget of {0} "
            "inlined nodes; the functions expand too far (for example a function that calls another several times "
            "per level); restructure them or keep the calls as operators",
            kMaxInlinedNodes)));
    }
    VANTRO_TRY_ASSIGN(auto graph, inline_graph_nodes(model_.graph(), 0));
    onnx::ModelProto out;
    // Every field but the graph, the imports and the functions is copied unchanged.
    out.set_ir_version(model_.ir_version());
    out.set_producer_name(model_.producer_name());
    out.set_producer_version(model_.producer_version());
    out.set_domain(model_.domain());
    out.set_model_version(model_.model_version());
    out.set_doc_string(model_.doc_string());
    *out.mutable_metadata_props() = model_.metadata_props();
    *out.mutable_training_info() = model_.training_info();
    *out.mutable_configuration() = model_.configuration();
    *out.mutable_graph() = std::move(graph);
    *out.mutable_opset_import() = merged_;
    // Identity nodes belong to the default domain. If the merged imports have no default-domain
    // entry, one is added with version 17 so that the alias nodes have an operator set.
    if (identity_emitted_) {
      bool has_default = std::any_of(merged_.begin(), merged_.end(), [](const onnx::OperatorSetIdProto& o) {
        return o.domain().empty() || o.domain() == "ai.onnx";
      });
      if (!has_default) {
        auto* e = out.add_opset_import();
        e->set_domain("");
        e->set_version(17);
      }
    }
    return out;
  }

 private:
  // Nodes a graph holds once every call in it (and in its nested graphs) is expanded, saturating
  // above the budget; a call that recurses counts as one node (the expansion reports it).
  std::uint64_t graph_size(const onnx::GraphProto& g, std::size_t depth) {
    // Stops summing as soon as the total passes the budget; saturate() keeps every partial sum at
    // or below kMaxInlinedNodes + 1.
    std::uint64_t total = 0;
    for (const auto& n : g.node()) {
      total = saturate(total + node_size(n, depth));
      if (total > kMaxInlinedNodes) break;
    }
    return total;
  }

  // A plain node counts as 1 plus the sizes of its attribute graphs. A call counts as its
  // function's size plus those graphs, since the call node itself is replaced. Example: F has two
  // plain body nodes and one output, so its size is 1 + 1 + 1 = 3. G calls F twice and has one
  // output, so its size is 1 + 3 + 3 = 7. Beyond kMaxSubgraphDepth a node counts as 1.
  std::uint64_t node_size(const onnx::NodeProto& n, std::size_t depth) {
    if (depth > kMaxSubgraphDepth) return 1;
    std::uint64_t nested = 0;
    for (const auto& a : n.attribute()) {
      if (a.has_g()) nested = saturate(nested + graph_size(a.g(), depth + 1));
      for (const auto& sub : a.graphs()) nested = saturate(nested + graph_size(sub, depth + 1));
    }
    auto it = table_.find(Key{n.domain(), n.op_type(), n.overload()});
    if (it == table_.end()) return saturate(1 + nested);
    const onnx::FunctionProto* f = it->second;
    // Function sizes are cached per FunctionProto, and a cached size is reused whatever the depth
    // of the call.
    if (auto m = sizes_.find(f); m != sizes_.end()) return saturate(m->second + nested);
    // sizing_ holds the functions that are being sized right now. Meeting one of them again means
    // recursion, which counts as 1 here; inline_node reports it as an error.
    if (!sizing_.insert(f).second) return 1;
    std::uint64_t size = static_cast<std::uint64_t>(f->output_size());  // room for alias nodes
    for (const auto& body : f->node()) {
      size = saturate(size + node_size(body, depth));
      if (size > kMaxInlinedNodes) break;
    }
    sizing_.erase(f);
    sizes_[f] = size;
    return saturate(size + nested);
  }

  // Caps at kMaxInlinedNodes + 1 (1,000,001). Sums of capped values cannot overflow, and every
  // total above the budget compares as over it.
  static std::uint64_t saturate(std::uint64_t v) { return std::min<std::uint64_t>(v, kMaxInlinedNodes + 1); }

  // Element types come only from the main graph: value_info first, then inputs, then outputs, each
  // overwriting the one before. Initializers only fill names that are still missing. Names inside
  // nested graphs and generated "__fn" names therefore stay unknown (0). Imports with a version of
  // zero or below are left out, so keep_call sees 1 for that domain.
  void build_filter_context() {
    const auto& g = model_.graph();
    auto take = [&](const onnx::ValueInfoProto& vi) {
      if (vi.type().value_case() == onnx::TypeProto::kTensorType && ir::is_model_data_type(vi.type().tensor_type().elem_type()))
        declared_[vi.name()] = static_cast<std::uint8_t>(vi.type().tensor_type().elem_type());
    };
    for (const auto& vi : g.value_info()) take(vi);
    for (const auto& vi : g.input()) take(vi);
    for (const auto& vi : g.output()) take(vi);
    for (const auto& t : g.initializer())
      if (ir::is_model_data_type(t.data_type()) && !declared_.contains(t.name()))
        declared_[t.name()] = static_cast<std::uint8_t>(t.data_type());
    for (const auto& o : merged_)
      if (o.version() > 0) imports_[normalize_domain(o.domain())] = o.version();
  }

  // Copies everything but the nodes; each node goes through inline_node, which may append many
  // nodes for one call.
  std::expected<onnx::GraphProto, LoaderError> inline_graph_nodes(const onnx::GraphProto& g, std::size_t depth) {
    if (depth > kMaxSubgraphDepth)
      return std::unexpected(LoaderError::graph_build(
          fmt::format("graphs nested in attributes exceed {} levels; flatten the control flow of the model", kMaxSubgraphDepth)));
    onnx::GraphProto out;
    // Copy all fields but the nodes.
    out.set_name(g.name());
    out.set_doc_string(g.doc_string());
    *out.mutable_initializer() = g.initializer();
    *out.mutable_sparse_initializer() = g.sparse_initializer();
    *out.mutable_input() = g.input();
    *out.mutable_output() = g.output();
    *out.mutable_value_info() = g.value_info();
    *out.mutable_quantization_annotation() = g.quantization_annotation();
    *out.mutable_metadata_props() = g.metadata_props();
    for (const auto& n : g.node()) {
      VANTRO_TRY(inline_node(n, *out.mutable_node(), depth));
    }
    return out;
  }

  // Used for nodes that are not expanded: their attribute graphs are still processed at depth + 1,
  // so calls inside control-flow bodies are expanded as well.
  std::expected<onnx::NodeProto, LoaderError> keep_node(const onnx::NodeProto& n, std::size_t depth) {
    onnx::NodeProto copy = n;
    for (auto& a : *copy.mutable_attribute()) {
      if (a.has_g()) {
        VANTRO_TRY_ASSIGN(auto g, inline_graph_nodes(a.g(), depth + 1));
        *a.mutable_g() = std::move(g);
      }
      for (auto& sub : *a.mutable_graphs()) {
        VANTRO_TRY_ASSIGN(auto g, inline_graph_nodes(sub, depth + 1));
        sub = std::move(g);
      }
    }
    return copy;
  }

  // Only FLOAT, INT, STRING and their list forms are converted for the filter, through a throwaway
  // graph. An attribute that fails to convert, or converts to nothing, is silently left out.
  bool filter_keeps(const onnx::NodeProto& n) {
    ir::Node node;
    node.op_type = n.op_type();
    node.name = n.name();
    node.domain = normalize_domain(n.domain());
    ir::Graph scratch;
    for (const auto& a : n.attribute()) {
      switch (a.type()) {
        case onnx::AttributeProto::FLOAT: case onnx::AttributeProto::INT: case onnx::AttributeProto::STRING:
        case onnx::AttributeProto::FLOATS: case onnx::AttributeProto::INTS: case onnx::AttributeProto::STRINGS: {
          auto c = convert_attribute(scratch, a);
          if (c && *c) node.attributes.insert_or_assign(a.name(), std::move(**c));
          break;
        }
        default:
          break;
      }
    }
    auto it = imports_.find(node.domain);
    const std::int64_t version = it == imports_.end() ? 1 : it->second;
    // One entry per call input, empty input names included; names without a known type get 0.
    std::vector<std::uint8_t> types;
    for (const auto& in : n.input()) {
      auto d = declared_.find(in);
      types.push_back(d == declared_.end() ? 0 : d->second);
    }
    return filter_->keep_call(node, version, types);
  }

  // The checks run in this order: keep the node (no matching function, or the filter keeps it),
  // recursion, input arity, output arity, call depth, then the node budget. The filter is asked
  // only about calls that name a model function.
  std::expected<void, LoaderError> inline_node(const onnx::NodeProto& call,
                                               google::protobuf::RepeatedPtrField<onnx::NodeProto>& out,
                                               std::size_t depth) {
    auto it = table_.find(Key{call.domain(), call.op_type(), call.overload()});
    if (it == table_.end() || (filter_ && filter_keeps(call))) {
      VANTRO_TRY_ASSIGN(auto kept, keep_node(call, depth));
      *out.Add() = std::move(kept);
      return {};
    }
    const onnx::FunctionProto& f = *it->second;
    const Key key{f.domain(), f.name(), f.overload()};
    const std::string fname = display(f.domain(), f.name(), f.overload());
    // The chain lists the active stack and then the repeated function. With A and B active and B
    // calling A, it reads "ai.onnx::A -> ai.onnx::B -> ai.onnx::A".
    if (std::find(stack_.begin(), stack_.end(), key) != stack_.end()) {
      std::string chain;
      for (const auto& k : stack_) chain += display(std::get<0>(k), std::get<1>(k), std::get<2>(k)) + " -> ";
      chain += fname;
      return std::unexpected(LoaderError::recursive_function(fname, chain));
    }
    // Only calls with too many names are refused. Formals without a matching actual are bound to
    // "", which marks an absent optional value.
    if (call.input_size() > f.input_size())
      return std::unexpected(LoaderError::function_arity_mismatch(fname, call_display(call), "input",
                                                                  call.input_size(), f.input_size()));
    if (call.output_size() > f.output_size())
      return std::unexpected(LoaderError::function_arity_mismatch(fname, call_display(call), "output",
                                                                  call.output_size(), f.output_size()));
    if (stack_.size() >= kMaxFunctionCallDepth)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "calls of model-local functions nest deeper than {} levels at {}; flatten the functions",
          kMaxFunctionCallDepth, fname)));
    // Counts body nodes only, not alias nodes, and accumulates over the whole run, across all
    // calls.
    inlined_nodes_ += static_cast<std::uint64_t>(f.node_size());
    if (inlined_nodes_ > kMaxInlinedNodes)
      return std::unexpected(LoaderError::graph_build(fmt::format(
          "expanding model-local function {} at node {} exceeds the budget of {} inlined nodes; the model's "
          "functions expand too far (for example a function that calls another several times per level); "
          "restructure them or keep the calls as operators",
          fname, call_display(call), kMaxInlinedNodes)));
    // Each expansion gets its own number, so two calls of the same function produce different
    // names.
    const std::uint64_t ci = counter_++;

    std::unordered_set<std::string> produced;
    for (const auto& n : f.node())
      for (const auto& o : n.output())
        if (!o.empty()) produced.insert(o);
    Binding bind;
    // Formal inputs bind by position to the call's inputs. Empty formals are skipped, so they are
    // neither bound nor renamed.
    for (int i = 0; i < f.input_size(); ++i) {
      if (f.input(i).empty()) continue;
      bind[f.input(i)] = i < call.input_size() ? call.input(i) : std::string();
    }
    std::vector<std::pair<std::string, std::string>> aliases;
    // A formal output written by a body node binds to the call's output. An output that is really
    // a formal input needs an Identity from the input's actual name to the output's actual name;
    // for inputs [X] and outputs [X] called as (a) -> (b), the alias is a -> b. No alias is made
    // when the output is dropped or is the same name. Any other output binds directly.
    for (int j = 0; j < f.output_size(); ++j) {
      const std::string& formal = f.output(j);
      if (formal.empty()) continue;
      std::string actual = j < call.output_size() ? call.output(j) : std::string();
      if (produced.contains(formal)) {
        bind[formal] = actual;
      } else if (auto b = bind.find(formal); b != bind.end()) {
        if (!actual.empty() && actual != b->second) aliases.emplace_back(b->second, actual);
      } else {
        bind[formal] = actual;
      }
    }
    // Unbound internal names become "__fn<ci>_<name>", with "__<k>" appended until the name is
    // unused; for ci 3, "t" becomes "__fn3_t", or "__fn3_t__1" if that is taken. Registering the
    // name in used_ keeps later expansions from picking it.
    auto rename = [&](const std::string& name) {
      if (name.empty() || bind.contains(name)) return;
      std::string candidate = fmt::format("__fn{}_{}", ci, name);
      for (std::uint64_t k = 1; used_.contains(candidate); ++k) candidate = fmt::format("__fn{}_{}__{}", ci, name, k);
      used_.insert(candidate);
      bind[name] = candidate;
    };
    for (const auto& n : f.node()) {
      for (const auto& s : n.input()) rename(s);
      for (const auto& s : n.output()) rename(s);
    }
    // Pushed only after every check has passed, so the early error returns above leave the stack
    // as it was.
    stack_.push_back(key);
    std::vector<onnx::NodeProto> expansion;
    expansion.reserve(static_cast<std::size_t>(f.node_size()) + aliases.size());
    for (int j = 0; j < f.node_size(); ++j) {
      onnx::NodeProto n = f.node(j);
      // Unnamed body nodes get their position, as in "__fn3_n2"; named ones get the prefix.
      n.set_name(n.name().empty() ? fmt::format("__fn{}_n{}", ci, j) : fmt::format("__fn{}_{}", ci, n.name()));
      // Ref attributes are resolved before renaming, so graphs copied from the call's attributes
      // are renamed with the body.
      VANTRO_TRY(resolve_attributes(n, call, f, fname, 0));
      for (auto& s : *n.mutable_input())
        if (auto b = bind.find(s); b != bind.end()) s = b->second;
      for (auto& s : *n.mutable_output())
        if (auto b = bind.find(s); b != bind.end()) s = b->second;
      for (auto& a : *n.mutable_attribute()) {
        if (a.has_g()) rename_in_graph(*a.mutable_g(), bind, 0);
        for (auto& sub : *a.mutable_graphs()) rename_in_graph(sub, bind, 0);
      }
      expansion.push_back(std::move(n));
    }
    for (std::size_t k = 0; k < aliases.size(); ++k) {
      onnx::NodeProto id;
      id.set_op_type("Identity");
      id.add_input(aliases[k].first);
      id.add_output(aliases[k].second);
      id.set_name(fmt::format("__fn{}_alias{}", ci, k));
      expansion.push_back(std::move(id));
      identity_emitted_ = true;
    }
    // Fed back at the same graph depth: depth counts attribute nesting, while stack_ counts call
    // nesting. This key stays on the stack, so a body that calls this function again is reported
    // as recursion.
    for (const auto& n : expansion) {
      auto r = inline_node(n, out, depth);
      if (!r) return r;
    }
    stack_.pop_back();
    return {};
  }

  // A ref attribute takes the call's attribute of that name (the last match if there are several),
  // or else the function's default from attribute_proto, renamed to the referencing attribute's
  // name. With neither, it is an error when the name is listed in f.attribute(); otherwise the
  // attribute is dropped. Nodes in the resulting attribute graphs are then resolved at depth + 1.
  std::expected<void, LoaderError> resolve_attributes(onnx::NodeProto& n, const onnx::NodeProto& call,
                                                      const onnx::FunctionProto& f, const std::string& fname,
                                                      std::size_t depth) {
    if (depth > kMaxSubgraphDepth)
      return std::unexpected(LoaderError::graph_build(
          fmt::format("graphs nested in attributes exceed {} levels; flatten the control flow of the model", kMaxSubgraphDepth)));
    google::protobuf::RepeatedPtrField<onnx::AttributeProto> out;
    for (const auto& a : n.attribute()) {
      if (a.ref_attr_name().empty()) {
        *out.Add() = a;
        continue;
      }
      const std::string& r = a.ref_attr_name();
      const onnx::AttributeProto* source = nullptr;
      for (const auto& c : call.attribute())
        if (c.name() == r) source = &c;
      if (!source)
        for (const auto& d : f.attribute_proto())
          if (d.name() == r) source = &d;
      if (source) {
        onnx::AttributeProto copy = *source;
        copy.set_name(a.name());
        copy.clear_ref_attr_name();
        *out.Add() = std::move(copy);
        continue;
      }
      if (std::find(f.attribute().begin(), f.attribute().end(), r) != f.attribute().end())
        return std::unexpected(LoaderError::missing_required_function_attribute(fname, call_display(call), r));
    }
    *n.mutable_attribute() = std::move(out);
    for (auto& a : *n.mutable_attribute()) {
      auto walk = [&](onnx::GraphProto& g) -> std::expected<void, LoaderError> {
        for (auto& inner : *g.mutable_node()) {
          auto r = resolve_attributes(inner, call, f, fname, depth + 1);
          if (!r) return r;
        }
        return {};
      };
      if (a.has_g()) {
        auto r = walk(*a.mutable_g());
        if (!r) return r;
      }
      for (auto& sub : *a.mutable_graphs()) {
        auto r = walk(sub);
        if (!r) return r;
      }
    }
    return {};
  }

  // Names defined inside the subgraph (its inputs, initializers and node outputs) shadow the outer
  // binding and are removed before going deeper. If outer "t" maps to "__fn3_t" and the subgraph
  // has an input "t", the inner "t" stays as it is. The remaining names are rewritten in node
  // inputs, node outputs and graph outputs.
  void rename_in_graph(onnx::GraphProto& g, const Binding& m, std::size_t depth) {
    if (depth > kMaxSubgraphDepth) return;
    std::unordered_set<std::string> locals;
    for (const auto& v : g.input()) locals.insert(v.name());
    for (const auto& t : g.initializer()) locals.insert(t.name());
    for (const auto& s : g.sparse_initializer()) locals.insert(s.values().name());
    for (const auto& n : g.node())
      for (const auto& o : n.output())
        if (!o.empty()) locals.insert(o);
    Binding inner;
    for (const auto& [k, v] : m)
      if (!locals.contains(k)) inner.emplace(k, v);
    for (auto& n : *g.mutable_node()) {
      for (auto& s : *n.mutable_input())
        if (auto b = inner.find(s); b != inner.end()) s = b->second;
      for (auto& s : *n.mutable_output())
        if (auto b = inner.find(s); b != inner.end()) s = b->second;
      for (auto& a : *n.mutable_attribute()) {
        if (a.has_g()) rename_in_graph(*a.mutable_g(), inner, depth + 1);
        for (auto& sub : *a.mutable_graphs()) rename_in_graph(sub, inner, depth + 1);
      }
    }
    for (auto& o : *g.mutable_output())
      if (auto b = inner.find(o.name()); b != inner.end()) o.set_name(b->second);
  }

  // The model must outlive the Inliner, since table_ and the size caches hold pointers into its
  // functions.
  const onnx::ModelProto& model_;
  const InlineFilter* filter_;
  std::unordered_map<Key, const onnx::FunctionProto*, KeyHash> table_;
  // Every name taken so far, original or generated, for the whole run.
  std::unordered_set<std::string> used_;
  std::uint64_t counter_ = 0;
  std::uint64_t inlined_nodes_ = 0;
  // Keys of the functions being expanded right now, outermost first.
  std::vector<Key> stack_;
  bool identity_emitted_ = false;
  google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto> merged_;
  // declared_ and imports_ are filled and read only when a filter is set.
  std::unordered_map<std::string, std::uint8_t> declared_;
  std::unordered_map<std::string, std::int64_t> imports_;
  std::unordered_map<const onnx::FunctionProto*, std::uint64_t> sizes_;
  std::unordered_set<const onnx::FunctionProto*> sizing_;
};

}  // namespace

std::string function_display_name(const onnx::FunctionProto& f) { return display(f.domain(), f.name(), f.overload()); }

// Domains are normalized, so "" and "ai.onnx" form one entry. Entries keep the order in which
// their domain first appears, the model's imports before the functions', and keep the largest
// version. The default domain keeps the spelling of the first model import for it. A model import
// {"ai.onnx", 13} and a function import {"", 15} give {"ai.onnx", 15}.
google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto> merge_opset_imports(const onnx::ModelProto& model) {
  struct Entry {
    std::string written;
    std::int64_t version;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Entry> entries;
  auto add = [&](const onnx::OperatorSetIdProto& o) {
    const std::string key = normalize_domain(o.domain());
    auto it = entries.find(key);
    if (it == entries.end()) {
      order.push_back(key);
      entries.emplace(key, Entry{key.empty() ? std::string() : o.domain(), o.version()});
      return false;
    }
    it->second.version = std::max(it->second.version, o.version());
    return true;
  };
  bool default_written = false;
  for (const auto& o : model.opset_import()) {
    add(o);
    if (normalize_domain(o.domain()).empty() && !default_written) {
      entries[""].written = o.domain();
      default_written = true;
    }
  }
  for (const auto& f : model.functions())
    for (const auto& o : f.opset_import()) add(o);
  google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto> out;
  for (const auto& key : order) {
    auto* e = out.Add();
    e->set_domain(entries[key].written);
    e->set_version(entries[key].version);
  }
  return out;
}

std::expected<std::optional<onnx::ModelProto>, LoaderError> inline_model_functions(const onnx::ModelProto& model,
                                                                                   const InlineFilter* filter) {
  // No Inliner is built without functions, so a model that has neither functions nor a graph gets
  // no error here.
  if (model.functions_size() == 0) return std::optional<onnx::ModelProto>();
  Inliner inliner(model, filter);
  VANTRO_TRY_ASSIGN(auto r, inliner.run());
  return std::optional<onnx::ModelProto>(std::move(r));
}

}  // namespace orvik::loader
