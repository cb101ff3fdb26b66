// Graph cardinality of a workflow and the decoder interface derived from it.
#include <gtest/gtest.h>

#include "vantro/metadata/decoder_abi.hpp"

using namespace vantro::metadata;

namespace {

// One tensor contract shared by every port the helpers below declare, so the tests vary only
// roles, contracts and state groups, never tensor shapes or types.
const TensorContract kT{"float32", {std::string("b")}, false, SharedLayout{}, {}};

// Builds an ONNX component whose ports come from the role map: Logits and HiddenStates roles
// become outputs and every other role an input. A contract is attached only when an id is given,
// which lets tests check decoder detection that comes from state aliases alone.
WorkflowComponent onnx(std::map<std::string, PortRole> roles, std::string contract_id = {}) {
  WorkflowComponent c;
  c.implementation = OnnxImplementation{"m.onnx"};
  for (const auto& [port, role] : roles) {
    if (role == PortRole::Logits || role == PortRole::HiddenStates)
      c.ports.outputs[port] = kT;
    else
      c.ports.inputs[port] = kT;
  }
  // The role map is moved only after the loop has read it; moving it first would leave the loop
  // walking an emptied map and declare no ports.
  c.ports.roles = std::move(roles);
  // The contract version is fixed at "1" and the remaining contract fields are left empty.
  if (!contract_id.empty()) c.contract = ComponentContract{contract_id, "1", {}, {}, {}};
  return c;
}

// Aliases an input port to an optional output port; access defaults to ReadWrite and role to none,
// and the trailing field is always left unset.
StatePortAlias alias(std::string in, std::optional<std::string> out, std::optional<StatePortRole> role = {},
                     StatePortAccess access = StatePortAccess::ReadWrite) {
  return {std::move(in), std::move(out), access, role, std::nullopt};
}

// Creates the serving block on first use, then creates or reuses the named group, stamps its kind
// and returns it by reference so the caller can add layout, aliasing and ports.
StateGroupContract& group(WorkflowSpecWire& w, const std::string& name, StateKind kind) {
  if (!w.serving) w.serving.emplace();
  auto& g = w.serving->state_service.groups[name];
  g.kind = kind;
  return g;
}

}  // namespace

TEST(GraphCardinality, Table) {
  WorkflowSpecWire one;
  // A lone component carrying the autoregressive-decode contract yields One, and it is reported as
  // both decoder and autoregressive.
  one.components["dec"] = onnx({{"ids", PortRole::TokenIds}, {"logits", PortRole::Logits}}, "vantro.autoregressive-decode");
  auto g = single_component_invocation(one);
  EXPECT_EQ(g.cardinality, Cardinality::One);
  EXPECT_EQ(g.single_component, "dec");
  EXPECT_TRUE(g.single_component_is_decoder);
  EXPECT_TRUE(g.single_component_is_autoregressive);

  // Adding two adapters makes three components and cardinality Many; single_component is cleared,
  // but decoder_component still finds "dec".
  WorkflowSpecWire many = one;
  WorkflowComponent adapter;
  adapter.implementation = AdapterImplementation{"vantro.token-policy", "1", std::nullopt};
  many.components["a1"] = adapter;
  many.components["a2"] = adapter;
  g = single_component_invocation(many);
  EXPECT_EQ(g.cardinality, Cardinality::Many);
  EXPECT_EQ(g.component_count, 3u);
  EXPECT_EQ(g.decoder_component, "dec");
  EXPECT_FALSE(g.single_component);

  WorkflowSpecWire bindings;
  // A component with only a binding implementation is not counted, so the cardinality is None.
  bindings.components["b"].implementation = BindingImplementation{};
  EXPECT_EQ(single_component_invocation(bindings).cardinality, Cardinality::None);

  // Decoder-like through a key alias; index_key aliases alone do not count.
  for (auto [role, decoder] : {std::pair{StatePortRole::Key, true}, std::pair{StatePortRole::IndexKey, false}}) {
    WorkflowSpecWire w;
    w.components["dec"] = onnx({{"ids", PortRole::TokenIds}});
    // No contract is passed, so only the alias role decides decoder-likeness, and autoregressive
    // stays false in both cases.
    group(w, "kv", StateKind::FullAttention).ports["dec"]["k"] = alias("past", "present", role);
    g = single_component_invocation(w);
    EXPECT_EQ(g.decoder_component.has_value(), decoder);
    EXPECT_EQ(g.single_component_is_decoder, decoder);
    EXPECT_FALSE(g.single_component_is_autoregressive);
  }
}

TEST(GraphCardinality, UniquePortWithRole) {
  std::map<std::string, TensorContract> outputs{{"b", kT}};
  // Two ports share the role, so the output table breaks the tie: only "b" is declared there, so
  // "b" wins; once "a" is declared as well, the result is nullopt.
  EXPECT_EQ(unique_port_with_role({{"a", PortRole::Logits}, {"b", PortRole::Logits}}, PortRole::Logits, outputs), "b");
  outputs["a"] = kT;
  EXPECT_EQ(unique_port_with_role({{"a", PortRole::Logits}, {"b", PortRole::Logits}}, PortRole::Logits, outputs),
            std::nullopt);
  // A single port with the role counts even when the table does not declare it.
  EXPECT_EQ(unique_port_with_role({{"z", PortRole::Logits}}, PortRole::Logits, {}), "z");
}

TEST(DecoderAbi, DerivedFromRolesAndStateGroups) {
  WorkflowSpecWire w;
  w.components["dec"] = onnx({{"ids", PortRole::TokenIds}, {"mask", PortRole::AttentionMask}, {"logits", PortRole::Logits}});
  // Groups are named "a_kv" and "b_kv", and the expected kv lists take a_kv's ports before b_kv's.
  auto& kv = group(w, "a_kv", StateKind::FullAttention);
  kv.layout = "bsnh";
  kv.aliasing = StateAliasing::Required;
  // Port keys iterate as k0, k1, no_out, ro; "ro" is read-only and "no_out" has no output, so
  // neither reaches kv_inputs or kv_outputs.
  kv.ports["dec"] = {{"k0", alias("past_k", "present_k")},
                     {"k1", alias("past_v", "present_v")},
                     {"ro", alias("mask2", "x", std::nullopt, StatePortAccess::ReadOnly)},
                     {"no_out", alias("cache", std::nullopt)}};
  auto& later = group(w, "b_kv", StateKind::SlidingAttention);
  later.layout = "bnsh";
  later.aliasing = StateAliasing::Permitted;
  later.ports["dec"]["s"] = alias("past_s", "present_s");
  auto abi = derive_decoder_abi(w, "dec");
  ASSERT_TRUE(abi);
  EXPECT_EQ(abi->token_input, "ids");
  EXPECT_EQ(abi->sequence_source, SequenceInputKind::TokenIds);
  EXPECT_EQ(abi->attention_mask_input, "mask");
  EXPECT_EQ(abi->logits_output, "logits");
  EXPECT_EQ(abi->kv_inputs, (std::vector<std::string>{"past_k", "past_v", "past_s"}));
  EXPECT_EQ(abi->kv_outputs, (std::vector<std::string>{"present_k", "present_v", "present_s"}));
  // The layout comes from a_kv's "bsnh"; b_kv's "bnsh" does not change it.
  EXPECT_EQ(abi->kv_layout, KvCacheLayout{KvNamedLayout::SeqMajorBsnh});
  EXPECT_EQ(abi->kv_ownership, KvOwnership::Owned);
  // The result is Permitted even though the first group requires aliasing.
  EXPECT_EQ(abi->aliasing, StateAliasing::Permitted);
  EXPECT_FALSE(abi->state_pairs);
  // A component name absent from the workflow yields no ABI at all.
  EXPECT_EQ(derive_decoder_abi(w, "ghost"), std::nullopt);

  // A recurrent group alone: state pairs, shared KV, no aliasing.
  WorkflowSpecWire r;
  // An InputsEmbeds role, and no TokenIds role, makes the sequence source InputsEmbeds.
  r.components["dec"] = onnx({{"emb", PortRole::InputsEmbeds}});
  group(r, "rec", StateKind::Recurrent).ports["dec"]["h"] = alias("h_in", "h_out");
  abi = derive_decoder_abi(r, "dec");
  ASSERT_TRUE(abi);
  EXPECT_EQ(abi->sequence_source, SequenceInputKind::InputsEmbeds);
  EXPECT_EQ(abi->state_pairs, (std::vector<LoopStatePair>{{"h_in", "h_out", std::nullopt, std::nullopt}}));
  EXPECT_EQ(abi->kv_ownership, KvOwnership::Shared);
  EXPECT_FALSE(abi->aliasing);
  EXPECT_FALSE(abi->kv_inputs);
}

TEST(DecoderAbi, StaticCacheNeedsMatchingKeyAndValueAliases) {
  for (bool with_value : {false, true}) {
    WorkflowSpecWire w;
    w.components["dec"] = onnx({{"ids", PortRole::TokenIds}, {"logits", PortRole::Logits}});
    auto& g = group(w, "kv", StateKind::FullAttention);
    // The per-component maps name "dec"'s write-index port "write_idx" and its length port
    // "kv_len"; these are what the static cache spec picks up.
    g.update = IndexedScatterUpdate{"cursor", "cap", {{"dec", "write_idx"}}, {{"dec", "kv_len"}}};
    g.aliasing = StateAliasing::Forbidden;
    g.ports["dec"]["k"] = alias("k_in", "k_out", StatePortRole::Key);
    if (with_value) g.ports["dec"]["v"] = alias("v_in", "v_out", StatePortRole::Value);
    auto abi = derive_decoder_abi(w, "dec");
    ASSERT_TRUE(abi);
    EXPECT_EQ(abi->kv_ownership, KvOwnership::Owned);
    EXPECT_EQ(abi->aliasing, StateAliasing::Forbidden);
    EXPECT_FALSE(abi->kv_inputs);
    if (!with_value) {
      // With a Key alias but no Value alias, no static cache is derived, yet ownership and
      // aliasing are still reported and kv_inputs stays empty.
      EXPECT_FALSE(abi->static_cache);
      continue;
    }
    ASSERT_TRUE(abi->static_cache);
    // The spec lists the write-index and length ports, then key inputs, value inputs, key outputs
    // and value outputs, taken from the Key and Value aliases.
    EXPECT_EQ(*abi->static_cache,
              (StaticCacheIoSpec{"write_idx", "kv_len", {"k_in"}, {"v_in"}, {"k_out"}, {"v_out"}}));
  }
}
