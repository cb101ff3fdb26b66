/*
 * Covers two helpers. One group checks how portable_ports turns ONNX element type numbers and IR
 * graph values into portable port descriptions. The other checks how GovernorLedgerAuthority
 * routes leases and charges to a device ledger or a host ledger by memory tier.
 */
#include <gtest/gtest.h>

#include "engine/governor/ledger_authority.hpp"
#include "engine/portable_ports.hpp"

namespace vantro::engine {
namespace {

namespace ir = orvik::ir;
using memory::MemoryKind;
using memory::MemoryTier;

// Numbers 1 to 22 each have a word; 0, and numbers past the table such as 23, 26 and 1000, give
// "undefined".
TEST(PortablePorts, ElementTypeWords) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "undefined"},        {1, "float32"},          {2, "uint8"},        {3, "int8"},
      {4, "uint16"},           {5, "int16"},            {6, "int32"},        {7, "int64"},
      {8, "string"},           {9, "bool"},             {10, "float16"},     {11, "float64"},
      {12, "uint32"},          {13, "uint64"},          {14, "complex64"},   {15, "complex128"},
      {16, "bfloat16"},        {17, "float8_e4m3fn"},   {18, "float8_e4m3fnuz"}, {19, "float8_e5m2"},
      {20, "float8_e5m2fnuz"}, {21, "uint4"},           {22, "int4"},        {23, "undefined"},
      {26, "undefined"},       {1000, "undefined"},
  };
  for (const auto& [number, word] : cases) EXPECT_EQ(portable_ports::portable_element_type(number), word) << number;
}

// portable_port_shape returns an expected of an optional: an error for an unknown shape, an empty
// optional for an unnamed value, and a port otherwise.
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
  // Marked unknown so it differs from `step`, whose empty dims mean a known scalar.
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
  // A value with no name is skipped without an error.
  r = portable_ports::portable_port_shape(g, "decoder", "input", unnamed);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = portable_ports::portable_port_shape(g, "decoder", "input", undefined);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->element_type, "undefined");
  r = portable_ports::portable_port_shape(g, "decoder", "output", unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Cannot derive portable metadata from ONNX model 'decoder': graph output port 'hidden' has unknown "
            "rank/shape. Portable metadata requires an explicit shape/rank; `shape: []` is reserved for a known "
            "scalar.");
}

TEST(GovernorLedgerAuthority, ForwardsByTier) {
  // Limits are given per tier as device, host, disk, as the available counts below show: 500 - 200
  // = 300 on Host and 300 - 100 = 200 on Disk.
  auto device = memory::LeaseLedger::create({1000, 0, 0});
  auto host = memory::LeaseLedger::create({0, 500, 300});
  governor::GovernorLedgerAuthority authority(device, host);
  // The authority takes its id from the device ledger.
  EXPECT_EQ(authority.authority_id(), device->authority_id());
  EXPECT_NE(authority.authority_id(), host->authority_id());

  struct Case {
    MemoryTier tier;
    std::uint64_t bytes;
    memory::LeaseLedger* served_by;
    std::uint64_t available_after;
  };
  // Device is served by the device ledger, while Host and Disk both go to the host ledger; for
  // example 1000 - 400 leaves 600 on Device.
  const std::vector<Case> cases = {
      {MemoryTier::Device, 400, device.get(), 600},
      {MemoryTier::Host, 200, host.get(), 300},
      {MemoryTier::Disk, 100, host.get(), 200},
  };
  std::vector<memory::Lease> leases;
  for (const auto& c : cases) {
    auto lease = authority.lease(c.tier, c.bytes, MemoryKind::kv_cache(), 1);
    ASSERT_TRUE(lease) << static_cast<int>(c.tier);
    EXPECT_EQ(c.served_by->used(c.tier), c.bytes);
    EXPECT_EQ(authority.used(c.tier), c.bytes);
    EXPECT_EQ(authority.available(c.tier), c.available_after);
    EXPECT_EQ(&authority.ledger(c.tier), c.served_by);
    leases.push_back(std::move(*lease));
  }
  // The other ledger saw nothing of these tiers.
  EXPECT_EQ(host->used(MemoryTier::Device), 0u);
  EXPECT_EQ(device->used(MemoryTier::Host), 0u);
  EXPECT_EQ(device->used(MemoryTier::Disk), 0u);

  // Reserving beyond the limit fails in the chosen ledger; charging ignores the limit.
  EXPECT_FALSE(authority.lease(MemoryTier::Device, 700, MemoryKind::weights(), 2));
  auto charged = authority.charge(MemoryTier::Device, 700, MemoryKind::weights(), 2);
  ASSERT_TRUE(charged);
  EXPECT_EQ(authority.used(MemoryTier::Device), 1100u);
  EXPECT_EQ(authority.overcommit(MemoryTier::Device), device->overcommit(MemoryTier::Device));
  EXPECT_EQ(authority.overcommit(MemoryTier::Device), 100u);
  // Destroying the leases releases their bytes, so Host usage drops back to 0.
  leases.clear();
  EXPECT_EQ(authority.used(MemoryTier::Host), 0u);
}

}  // namespace
}  // namespace vantro::engine
