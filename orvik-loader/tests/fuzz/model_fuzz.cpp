// ONNX model bytes: decoding must fail cleanly on any input, the interface read must agree with it,
// and whatever decodes must pass the external-data check and load (or be refused with an error)
// without crashing, hanging or reading outside the model.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto model = orvik::loader::read_model_file(bytes);
  // The interface read walks the bytes on its own and decodes exactly what the whole decode does.
  if (orvik::loader::read_model_interface(bytes).has_value() != model.has_value()) __builtin_trap();
  if (!model) return 0;
  for (const auto rule : {orvik::loader::LocationRule::Joined, orvik::loader::LocationRule::Runtime})
    (void)orvik::loader::check_external_data(*model, "/nonexistent-model-dir", rule);
  (void)orvik::loader::load_model(bytes, "/nonexistent-model-dir");
  return 0;
}
