// Portable metadata of graph ports: port descriptions with their refusals.
#include <gtest/gtest.h>

#include "engine/portable_ports.hpp"

namespace vantro::engine {
namespace {

namespace ir = orvik::ir;

// Each value below exercises one outcome of portable_port_shape: a named port is described, a
// known scalar keeps an empty shape, an unnamed value yields no port, an undefined element type is
// still described, and an unknown shape is refused.
TEST(PortablePorts, Descriptions) {
  ir::Graph g;
  const auto batch = g.intern_symbol("batch");
  const auto seq = g.intern_symbol("sequence");
  const auto logits = g.add_value(ir::DataType::Float16, {ir::Dim::symbolic(batch), ir::Dim::symbolic(seq), ir::Dim::known(32000)});
  g.value(logits).name = "logits";
  const auto scalar = g.add_value(ir::DataType::Int64, {});
  g.value(scalar).name = "step";
  const auto unknown = g.add_value(ir::DataType::Float32, {});
  g.value(unknown).name = "hidden";
  // Only this mark separates "hidden" from the known scalar "step"; both were added with an empty
  // dimension list.
  g.mark_shape_unknown(unknown);
  const auto unnamed = g.add_value(ir::DataType::Float32, {ir::Dim::known(1)});
  const auto undefined = g.add_value(ir::DataType::Undefined, {ir::Dim::known(2)});
  g.value(undefined).name = "odd";

  auto r = portable_ports::portable_port_shape(g, "decoder", "output", logits);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (portable_ports::PortablePort{"logits", "float16",
                                               {ir::Dim::symbolic(batch), ir::Dim::symbolic(seq), ir::Dim::known(32000)}}));
  r = portable_ports::portable_port_shape(g, "decoder", "input", scalar);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->shape.empty());
  EXPECT_EQ((*r)->element_type, "int64");
  // An unnamed value is not an error: the call succeeds with an empty optional, so a caller can
  // skip that port.
  r = portable_ports::portable_port_shape(g, "decoder", "input", unnamed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = portable_ports::portable_port_shape(g, "decoder", "input", undefined);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->element_type, "undefined");
  // The refusal names the model, the port direction passed in ("output" gives "graph output port")
  // and the value's name.
  r = portable_ports::portable_port_shape(g, "decoder", "output", unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Cannot derive portable metadata from ONNX model 'decoder': graph output port 'hidden' has unknown "
            "rank/shape. Portable metadata requires an explicit shape/rank; `shape: []` is reserved for a known "
            "scalar.");
}

}  // namespace
}  // namespace vantro::engine
