// The walk over a graph's listed ports that describes them for portable metadata.
#include <gtest/gtest.h>

#include "engine/portable_ports.hpp"

namespace vantro::engine {
namespace {

namespace ir = orvik::ir;

TEST(PortablePorts, WalkDescribesInputsThenOutputsAndStopsAtTheFirstFailure) {
  ir::Graph g;
  // Every helper value is Int64 of shape [1]; a null name leaves it unnamed and known=false marks
  // its shape unknown.
  const auto add = [&](const char* name, bool known) {
    const auto v = g.add_value(ir::DataType::Int64, {ir::Dim::known(1)});
    if (name) g.value(v).name = name;
    if (!known) g.mark_shape_unknown(v);
    return v;
  };
  // Inputs are ids (0), an unnamed value (1) and mask with unknown shape (2); outputs are logits
  // (0) and hidden with unknown shape (1).
  g.inputs = {add("ids", true), add(nullptr, true), add("mask", false)};
  g.outputs = {add("logits", true), add("hidden", false)};
  const auto names = [](const std::vector<portable_ports::PortablePort>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.name);
    return out;
  };
  struct Case {
    const char* name;
    // Indices into g.inputs and g.outputs; ports are described in this listed order, not graph
    // order.
    std::vector<std::uint32_t> inputs, outputs;
    std::vector<std::string> described;  // when `error` is empty
    std::string error;
  };
  // Input list {1, 0} skips the unnamed input 1 and then describes ids, giving ids, logits; index
  // 3 is past the three inputs, and the error reports that count.
  const Case cases[] = {
      {"list order, unnamed skipped", {1, 0}, {0}, {"ids", "logits"}, ""},
      {"outputs after inputs", {}, {0}, {"logits"}, ""},
      // The input fails before the failing output is looked at.
      {"input failure first", {0, 2}, {1}, {}, "graph input port 'mask'"},
      {"output failure", {0}, {0, 1}, {}, "graph output port 'hidden'"},
      {"index past the list", {3}, {}, {}, "ONNX model 'm' has no graph input port 3; it has 3"},
  };
  for (const auto& c : cases) {
    auto r = portable_ports::describe_portable_ports(g, "m", c.inputs, c.outputs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(names(*r), c.described) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Errors are matched by substring, so each case states only the part that identifies the
      // failing port.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace vantro::engine
