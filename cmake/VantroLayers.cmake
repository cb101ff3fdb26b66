# The layers of the house's libraries. Every configure checks the build against these lists
# (vantro_check_layering, cmake/VantroLayerCheck.cmake); the include probes in tests/layering/ are
# generated from them.

# Every library the build defines, with its layer, a short name and one of its public headers.
# layer  target  short name  header
set(VANTRO_LAYERING_TABLE
  "1|vantro-base|base|vantro/base/try.hpp"
  "2|vantro-document|document|vantro/document/json.hpp"
  "2|vantro-runtime-config|runtime_config|vantro/runtime_config/runtime_config.hpp"
  "2|lexmint|lexmint|lexmint/tokenizer.hpp"
  "2|vexil|vexil|vexil/regex.hpp"
  "2|lattix|lattix|lattix/token_trie.hpp"
  "2|lattix_bridge|lattix_bridge|lattix_bridge/bridge.hpp"
  "2|quadrel|quadrel|quadrel/driver.hpp"
  "2|strake|strake|strake/model_file.hpp"
  "2|orvik-tracer|tracer|orvik/tracer/tracer.hpp"
  "2|orvik-ir|ir|orvik/ir/graph.hpp"
  "2|orvik-shape-inference|shape|orvik/shape/infer.hpp"
  "2|orvik-loader|loader|orvik/loader/model.hpp"
  "2|orvik-onnx-records|onnx_records|onnx.proto3.pb.h"
  "3|vantro-ort|ort|vantro/ort/session.hpp"
  "3|vantro-ort-decode|ort_decode|vantro/ort/decode_session.hpp"
  "3|vantro-ort-model|ort_model|vantro/ort/model_loader.hpp"
  "3|vantro-model-package|package|vantro/package/package.hpp"
  "3|vantro-memory-ledger|ledger|vantro/memory_ledger/ledger.hpp"
  "3|vantro-kv|kv|vantro/kv/paged_cache.hpp"
  "3|vantro-kv-config|kv_config|vantro/kv/local_tiered_config.hpp"
  "3|vantro-scheduler|scheduler|vantro/scheduler/scheduler.hpp"
  "3|vantro-metadata|metadata|vantro/metadata/types.hpp"
  "3|vantro-genai-config|genai_config|vantro/genai_config/import.hpp"
  "3|vantro-preprocess|preprocess|vantro/preprocess/grouped.hpp"
  "4|vantro-decode|decode|vantro/engine/decode/sampling.hpp"
  "4|vantro-pipeline-adapters|pipeline_adapters|vantro/pipeline/adapter_bundle.hpp"
  "4|vantro-engine-error|engine_error|vantro/engine/error.hpp"
  "4|vantro-engine-requests|engine_requests|vantro/engine/generate.hpp"
  "4|vantro-engine-errors|engine_errors|engine/errors/component_errors.hpp"
  "4|vantro-engine-governor|governor|engine/governor/governor.hpp"
  "5|vantro-engine-workflow|workflow|pipeline/workflow/host.hpp"
  "6|vantro-engine-core|core|engine/decode_core/decode_core.hpp"
  "7|vantro-engine-speculative|speculative|speculative/proposers.hpp"
  "8|vantro-engine|engine|vantro/engine/engine.hpp"
  "9|python-module|python|vantro/python/owner.hpp")

# Cases the layer order alone does not give: libraries of one layer that stand in an order, and
# headers of libraries a library does not declare. "known-leak" marks a header that still reaches
# the library through a public header of a dependency; the probe is kept, disabled, until it fails.
# library  short name  header short name  header  expectation
set(VANTRO_LAYERING_CASES
  "vantro-document|document|lexmint|lexmint/tokenizer.hpp|fails"
  "vantro-kv|kv|ort|vantro/ort/session.hpp|fails"
  "vantro-kv|kv|ort_decode|vantro/ort/decode_session.hpp|fails"
  "vantro-ort|ort|ort_decode|vantro/ort/decode_session.hpp|fails"
  "vantro-ort|ort|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-ort-decode|ort_decode|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-ort-model|ort_model|ort_decode|vantro/ort/decode_session.hpp|fails"
  "vantro-model-package|package|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-metadata|metadata|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-genai-config|genai_config|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-genai-config|genai_config|shape|orvik/shape/types.hpp|fails"
  "strake|strake|tracer|orvik/tracer/tracer.hpp|fails"
  "python-module|python|ort|vantro/ort/session.hpp|fails"
  "python-module|python|metadata|vantro/metadata/types.hpp|fails"
  "python-module|python|kv|vantro/kv/paged_cache.hpp|fails"
  "python-module|python|ort_decode|vantro/ort/decode_session.hpp|fails"
  "python-module|python|ort_model|vantro/ort/model_loader.hpp|fails"
  "vantro-engine-error|engine_error|ort|vantro/ort/session.hpp|fails"
  "vantro-engine-error|engine_error|kv|vantro/kv/error.hpp|fails"
  "vantro-engine-error|engine_error|decode|vantro/engine/decode/types.hpp|fails"
  "vantro-kv-config|kv_config|kv|vantro/kv/paged_cache.hpp|fails"
  "vantro-engine-error|engine_error|engine_errors|engine/errors/component_errors.hpp|fails"
  "python-module|python|engine_errors|engine/errors/component_errors.hpp|fails"
  "python-module|python|workflow|pipeline/workflow/host.hpp|fails"
  "python-module|python|core|engine/decode_core/decode_core.hpp|fails")

# Libraries outside the layers: what ships over the whole house, and test and benchmark helpers.
# No library of the table links one.
# target  what it is
set(VANTRO_LAYERING_OUTSIDE
  "_vantro|the extension module"
  "_vantro_testing|the test extension module"
  "quadrel-shared|quadrel's C interface as a shared library"
  "vantro-base-test-support|the heap probe the tests of vantro-base and of the engine share"
  "vantro-engine-test-support|the helpers the engine's test executables share"
  "vantro-ort-fake-runtime|a stand-in runtime library of the loader tests"
  "vantro-ort-not-runtime|a library without the runtime's entry point, for the loader tests"
  "vantro-bench-harness|the benchmarks' harness")
