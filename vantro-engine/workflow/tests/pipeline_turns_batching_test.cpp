/*
 * Exercises the request-count logic of batching: workflow_request_count over a map of input
 * contracts, admit_component_batch for per-component admission, and check_batched_outputs for a
 * component's results. Each table-driven test binds tensors by name into a Values map and hands
 * its lookup closure to the function under test. It then compares the rendered outcome against one
 * expected string: a count, a count with measurements, or an error's display text. Packed cases
 * bind their offsets and owner companions under the names declared in the TokenPacked levels, so
 * one Values map serves both the payload and its companions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "pipeline/turns/batching.hpp"
#include "must.hpp"

using vantro::test::must;

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;
using vantro::ort::OrtTensor;

// Runs during static initialization, before any test body, so the runtime library directory is set
// before any tensor is built; the 0 overwrite flag keeps a value the environment already holds.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Builds a zero-filled float tensor whose element count is the product of the shape; an empty
// shape gives a scalar with one element, and any zero extent gives no elements.
OrtTensor zeros(std::vector<std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto e : shape) n *= e;
  return must(OrtTensor::from_vec_f32(std::vector<float>(static_cast<std::size_t>(n)), std::move(shape)));
}
// Builds a rank-1 Int64 tensor whose single extent is the vector length, which is the form the
// offsets and owners companions are bound in.
OrtTensor ids(std::vector<std::int64_t> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return must(OrtTensor::from_vec_i64(std::move(v), {n}));
}

// Name-to-tensor store for one case; put replaces any entry of the same name and returns the store
// so binds can chain.
struct Values {
  std::map<std::string, OrtTensor> map;
  Values& put(const std::string& name, OrtTensor t) {
    map.insert_or_assign(name, std::move(t));
    return *this;
  }
  // The returned lookup captures this, so it must not outlive the Values it came from; an unbound
  // name yields nullptr, which the batching code treats as an absent input.
  ValueLookup lookup() const {
    return [this](const std::string& name) -> const OrtTensor* {
      auto it = map.find(name);
      return it == map.end() ? nullptr : &it->second;
    };
  }
};

// Contract with a fixed float32 dtype; shape holds the dimension entries (the admission cases use
// symbol names) and optional marks a port that may be absent.
TensorContract contract(BatchLayout layout, std::vector<TensorDimension> shape = {}, bool optional = false) {
  TensorContract c;
  c.dtype = "float32";
  c.shape = std::move(shape);
  c.batch_layout = std::move(layout);
  c.optional = optional;
  return c;
}

// Each pair becomes one ownership level naming its offsets companion and then its owners
// companion, outermost level first; axis defaults to zero, the only axis the runtime accepts.
TokenPacked packed(std::vector<std::pair<std::string, std::string>> levels, std::uint64_t axis = 0) {
  TokenPacked p;
  p.axis = axis;
  for (auto& [o, w] : levels) p.levels.push_back(OwnershipLevel{o, w, std::nullopt});
  return p;
}

// Renders a count as decimal text and a failure as its display message, so both compare against
// one expected string.
std::string outcome(const BatchResult<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error().display();
}

// Worked counts: expanded 6 by 3 gives 6 / 3 = 2, while 6 by 4 and 6 by 0 leave no whole quotient
// and surface as an unresolved shape symbol. In packed depth 1, offsets {0,3,5} give two spans
// over five units, and owners 0,0,0,1,1 keep each owner's units contiguous. An unbound aligned
// input is skipped, leaving y's count of 3.
TEST(Batching, WorkflowRequestCounts) {
  const struct {
    const char* name;
    std::map<std::string, TensorContract> inputs;
    std::function<void(Values&)> bind;
    std::string result;
  } cases[] = {
      {"all shared", {{"a", contract(SharedLayout{})}, {"b", contract(RuntimeSequenceState{})}},
       [](Values& v) { v.put("a", zeros({4, 2})).put("b", zeros({3})); }, "1"},
      {"expanded 6 by 3", {{"x", contract(RequestExpanded{0, 3})}}, [](Values& v) { v.put("x", zeros({6, 2})); }, "2"},
      {"expanded 6 by 4", {{"x", contract(RequestExpanded{0, 4})}}, [](Values& v) { v.put("x", zeros({6, 2})); },
       "component '<workflow>' capacity references shape symbol 'x[axis 0] / expansion 4', but no typed input "
       "dimension resolves it for runtime admission"},
      {"expanded by 0", {{"x", contract(RequestExpanded{0, 0})}}, [](Values& v) { v.put("x", zeros({6, 2})); },
       "component '<workflow>' capacity references shape symbol 'x[axis 0] / expansion 0', but no typed input "
       "dimension resolves it for runtime admission"},
      {"aligned axis at the rank", {{"x", contract(RequestAligned{2})}}, [](Values& v) { v.put("x", zeros({6, 2})); },
       "component '<workflow>' capacity references shape symbol 'x[axis 2]', but no typed input dimension resolves it "
       "for runtime admission"},
      {"unbound inputs are skipped", {{"x", contract(RequestAligned{0})}, {"y", contract(RequestAligned{0})}},
       [](Values& v) { v.put("y", zeros({3})); }, "3"},
      {"two counts disagree", {{"a", contract(RequestAligned{0})}, {"b", contract(RequestAligned{1})}},
       [](Values& v) { v.put("a", zeros({2, 3})).put("b", zeros({2, 3})); },
       "component '<workflow>' inputs disagree on logical request count: 'a' carries 2, while 'b' carries 3; refusing "
       "a batch that could leak one request's values into another"},
      {"packed depth 1", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5, 4})).put("off", ids({0, 3, 5})).put("own", ids({0, 0, 0, 1, 1})); }, "2"},
      {"packed owner order", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5, 4})).put("off", ids({0, 3, 5})).put("own", ids({0, 1, 0, 1, 1})); },
       "<workflow> value 'p' ownership level 0 unit 1 names owner 1, but the offset spans require owner 0; owners must "
       "preserve contiguous item order"},
      {"packed owner outside", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5, 4})).put("off", ids({0, 3, 5})).put("own", ids({0, 0, 2, 1, 1})); },
       "<workflow> value 'p' ownership level 0 unit 2 names owner 2, but this level has 2 parents"},
      {"packed terminal extent", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5})).put("off", ids({0, 3, 6})).put("own", ids({0, 0, 0, 1, 1})); },
       "<workflow> value 'p' ownership level 0 terminal offset is 6, expected 5 from the level's unit extent"},
      {"packed first offset", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5})).put("off", ids({1, 5})).put("own", ids({0, 0, 0, 0, 0})); },
       "<workflow> value 'p' ownership level 0 offset 0 is 1; offsets must be non-negative, start at zero, and be "
       "monotonically non-decreasing"},
      {"packed empty offsets", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({0})).put("off", ids({})).put("own", ids({})); },
       "<workflow> value 'p' ownership level 0 offset 0 is -1; offsets must be non-negative, start at zero, and be "
       "monotonically non-decreasing"},
      {"packed owner extent", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5})).put("off", ids({0, 5})).put("own", ids({0, 0, 0})); },
       "<workflow> value 'p' ownership level 0 owner extent is 3, expected 5"},
      {"packed depth 2", {{"p", contract(packed({{"o0", "w0"}, {"o1", "w1"}}))}},
       [](Values& v) {
         // Level 0 splits the five units into three spans with {0,2,3,5}; level 1 then groups
         // those three spans into two with {0,1,3}, so the chain ends in 2 requests.
         v.put("p", zeros({5})).put("o0", ids({0, 2, 3, 5})).put("w0", ids({0, 0, 1, 2, 2}));
         v.put("o1", ids({0, 1, 3})).put("w1", ids({0, 1, 1}));
       },
       "2"},
      {"packed depth 2 terminal", {{"p", contract(packed({{"o0", "w0"}, {"o1", "w1"}}))}},
       [](Values& v) {
         // Level 1 offsets end at 2 while level 0 produced three spans, so the terminal check
         // expects 3.
         v.put("p", zeros({5})).put("o0", ids({0, 2, 3, 5})).put("w0", ids({0, 0, 1, 2, 2}));
         v.put("o1", ids({0, 1, 2})).put("w1", ids({0, 1}));
       },
       "<workflow> value 'p' ownership level 1 terminal offset is 2, expected 3 from the level's unit extent"},
      {"three levels before reading", {{"p", contract(packed({{"a", "b"}, {"c", "d"}, {"e", "f"}}))}},
       [](Values& v) { v.put("p", zeros({5})); }, "<workflow> value 'p' has ownership depth 3; supported depth is 1..=2"},
      {"packed axis 1", {{"p", contract(packed({{"off", "own"}}, 1))}}, [](Values& v) { v.put("p", zeros({5})); },
       "<workflow> value 'p' declares packed axis 1; this runtime only accepts axis zero so every request span is one "
       "contiguous no-copy window"},
      {"missing owner", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5})).put("off", ids({0, 5})); },
       "<workflow> value 'p' ownership level 0 references missing owner companion 'own'"},
      {"companion of Int32", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) {
         // Eight raw bytes read as two Int32 values give an offsets companion of the right rank
         // but the wrong element type.
         v.put("p", zeros({5})).put("off", must(OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(8), {2},
                                                                           vantro::ort::TensorElementType::Int32)));
       },
       "<workflow> value 'p' ownership level 0 offsets companion 'off' must be a host-resident rank-1 Int64 tensor: "
       "got Int32 shape [2]"},
      {"companion of rank 2", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({5})).put("off", must(OrtTensor::from_vec_i64({0, 5}, {1, 2}))); },
       "<workflow> value 'p' ownership level 0 offsets companion 'off' must be a host-resident rank-1 Int64 tensor: "
       "got Int64 shape [1, 2]"},
      {"scalar payload", {{"p", contract(packed({{"off", "own"}}))}},
       [](Values& v) { v.put("p", zeros({})).put("off", ids({0})).put("own", ids({})); },
       "<workflow> value 'p' ownership level 0 payload companion 'p' must be a host-resident rank-1 Int64 tensor: "
       "packed value must have rank at least one"},
  };
  // A fresh Values per case keeps one case's bindings out of the next; the case name tags any
  // mismatch.
  for (const auto& c : cases) {
    Values v;
    c.bind(v);
    EXPECT_EQ(outcome(workflow_request_count(c.inputs, v.lookup())), c.result) << c.name;
  }
}

// Builds a component from its port contracts; as the admission cases show, leaving capacity unset
// permits exactly one request per invocation.
WorkflowComponent component(std::map<std::string, TensorContract> inputs,
                            std::optional<ComponentBatchCapacity> capacity = std::nullopt,
                            std::map<std::string, TensorContract> outputs = {}) {
  WorkflowComponent c;
  c.ports.inputs = std::move(inputs);
  c.ports.outputs = std::move(outputs);
  c.batch_capacity = std::move(capacity);
  return c;
}

// Success renders as the request count followed by each measured symbol as name=value, as in "2
// B=2 T=7".
std::string admitted(const BatchResult<ComponentBatch>& r) {
  if (!r) return r.error().display();
  std::string s = std::to_string(r->request_count);
  for (const auto& [k, v] : r->measurements) s += " " + k + "=" + std::to_string(v);
  return s;
}

// A missing optional port, or a missing aligned port on a component without capacity, still admits
// one request. Missing expanded or packed ports are refused, because their count cannot be checked
// before dispatch.
TEST(Batching, ComponentAdmissionBeforeDispatch) {
  // Capacity naming B, with one budget of 64 over B and T; the 2 by 7 input is admitted with B=2
  // and T=7 measured from x's shape, while 4 by 20 is refused before enqueue.
  const ComponentBatchCapacity capacity{{"B"}, {CapacityBudget{{"B", "T"}, 64}}};
  const struct {
    const char* name;
    WorkflowComponent component;
    std::function<void(Values&)> bind;
    std::map<std::string, std::int64_t> symbols;
    std::optional<std::uint64_t> expected;
    std::string result;
  } cases[] = {
      {"one request without capacity", component({{"x", contract(RequestAligned{0})}}),
       [](Values& v) { v.put("x", zeros({1, 4})); }, {}, {}, "1"},
      {"two requests without capacity", component({{"x", contract(RequestAligned{0})}}),
       [](Values& v) { v.put("x", zeros({2, 4})); }, {}, {},
       "component 'enc' carries 2 requests but declares no batch_capacity; absence permits exactly one request per "
       "invocation"},
      {"missing optional port", component({{"x", contract(RequestExpanded{0, 2}, {}, true)}}), [](Values&) {}, {}, {},
       "1"},
      {"missing aligned port, no capacity", component({{"x", contract(RequestAligned{0})}}), [](Values&) {}, {}, {},
       "1"},
      {"missing expanded port", component({{"x", contract(RequestExpanded{0, 2})}}), [](Values&) {}, {}, {},
       "component 'enc' cannot validate batching before dispatch because required batched input port 'x' is "
       "unavailable; expose the port to the generic runtime or execute this component without a batching contract"},
      {"missing packed port", component({{"x", contract(packed({{"o", "w"}}))}}), [](Values&) {}, {}, {},
       "component 'enc' cannot validate batching before dispatch because required batched input port 'x' is "
       "unavailable; expose the port to the generic runtime or execute this component without a batching contract"},
      {"expected count differs", component({{"x", contract(RequestAligned{0})}}),
       [](Values& v) { v.put("x", zeros({1, 4})); }, {}, 2,
       "component 'enc' inputs disagree on logical request count: 'x' carries 1, while '<workflow>' carries 2; "
       "refusing a batch that could leak one request's values into another"},
      {"measured within budget",
       component({{"x", contract(RequestAligned{0}, {std::string("B"), std::string("T")})}}, capacity),
       [](Values& v) { v.put("x", zeros({2, 7})); }, {{"B", 1}, {"T", 5}}, {}, "2 B=2 T=7"},
      {"over budget", component({{"x", contract(RequestAligned{0}, {std::string("B"), std::string("T")})}}, capacity),
       [](Values& v) { v.put("x", zeros({4, 20})); }, {{"B", 1}, {"T", 5}}, {},
       "component 'enc' batch admission failed before backend enqueue: "},
      {"unbound symbol", component({{"x", contract(RequestAligned{0}, {std::string("B"), std::string("T")})}}, capacity),
       [](Values& v) { v.put("x", zeros({2, 7})); }, {{"B", 1}}, {},
       "component 'enc' capacity references shape symbol 'T', but no typed input dimension resolves it for runtime "
       "admission"},
      {"symbol as count and extent",
       component({{"x", contract(RequestAligned{0}, {std::string("B"), std::string("T")})},
                  {"y", contract(SharedLayout{}, {std::string("B")})}},
                 capacity),
       [](Values& v) { v.put("x", zeros({2, 7})).put("y", zeros({2})); }, {{"B", 1}, {"T", 5}}, {},
       "component 'enc' shape symbol 'B' has incompatible materialization modes across typed inputs; do not use one "
       "symbol for both a packed/request count and a padded or invariant extent"},
      {"symbol nowhere", component({{"x", contract(RequestAligned{0}, {std::string("B")})}}, capacity),
       [](Values& v) { v.put("x", zeros({2})); }, {{"B", 1}, {"T", 5}}, {},
       "component 'enc' capacity references shape symbol 'T', but no typed input dimension resolves it for runtime "
       "admission"},
  };
  for (const auto& c : cases) {
    Values v;
    c.bind(v);
    // The expected count, when set, is compared as if it came from an input named '<workflow>', so
    // a lone 1-row x checked against 2 is refused.
    const std::string got = admitted(admit_component_batch("enc", c.component, v.lookup(), c.symbols, false, c.expected));
    // An expected result ending in ": " is only a prefix, which leaves the detail after it
    // unpinned; every other result must match exactly.
    EXPECT_TRUE(got.starts_with(c.result) && (c.result.ends_with(": ") || got == c.result)) << c.name << ": " << got;
  }
}

// Outputs are checked against the count the inputs already established (here 2), and a mismatch is
// reported against that count.
TEST(Batching, OutputsMustCarryTheInputsRequestCount) {
  // An empty but present capacity lets the component carry more than one request.
  const auto c = component({{"x", contract(RequestAligned{0})}}, ComponentBatchCapacity{},
                           {{"y", contract(RequestAligned{0})}, {"p", contract(packed({{"off", "own"}}))}});
  Values in;
  // The inputs bind the packed output's companions: offsets {0,1,3} split p's three units into two
  // spans, matching the two rows of x.
  in.put("x", zeros({2, 3})).put("off", ids({0, 1, 3})).put("own", ids({0, 1, 1}));
  Values out;
  out.put("y", zeros({2, 5})).put("p", zeros({3}));
  EXPECT_TRUE(check_batched_outputs("dec", c, in.lookup(), out.lookup(), 2));
  // Three rows in y against the inputs' 2 must be refused, with '<inputs>' reported as the other
  // side.
  out.put("y", zeros({3, 5}));
  auto r = check_batched_outputs("dec", c, in.lookup(), out.lookup(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "component 'dec' inputs disagree on logical request count: '<inputs>' carries 2, while 'y' carries 3; "
            "refusing a batch that could leak one request's values into another");
  // The packed output's chain must end in exactly the inputs' count; its companions come from the outputs first.
  out.put("y", zeros({2, 5})).put("off", ids({0, 3})).put("own", ids({0, 0, 0}));
  // With offsets {0,3} bound among the outputs, p forms a single span, so the chain ends in 1
  // rather than 2.
  r = check_batched_outputs("dec", c, in.lookup(), out.lookup(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dec value 'p' ownership chain ends in 1 request spans, expected 2");
}

}  // namespace
