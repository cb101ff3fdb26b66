#include "owner_state.hpp"

#include <thread>

#include "cpython.hpp"
#include "vantro/base/try.hpp"

namespace vantro::python::binding {
namespace {

// An engine whose owner thread has a thread state of its own, which goes with the engine.
class WithThreadState final : public EngineBackend {
 public:
  WithThreadState(std::unique_ptr<EngineBackend> engine, std::shared_ptr<OwnerThreadState> python)
      : engine_(std::move(engine)), python_(std::move(python)) {}

  ~WithThreadState() override {
    engine_.reset();
    // The release cleared the state and now waits for this thread holding the lock, so the
    // interpreter cannot be finalizing while the state is deleted.
    if (python_->cleared.load(std::memory_order_acquire)) PyThreadState_Delete(python_->state);
    python_->released.store(true, std::memory_order_release);
  }

  std::expected<engine::GenerateResult, engine::EngineError> generate(engine::GenerateRequest request) override {
    return engine_->generate(std::move(request));
  }
  std::expected<engine::GenerateResult, engine::EngineError> generate_stream(
      engine::GenerateRequest request, const engine::TokenCallback& callback) override {
    return engine_->generate_stream(std::move(request), callback);
  }
  std::expected<std::vector<engine::TokenId>, engine::EngineError> tokenize(std::string_view text) override {
    return engine_->tokenize(text);
  }

 private:
  std::unique_ptr<EngineBackend> engine_;
  std::shared_ptr<OwnerThreadState> python_;
};

}  // namespace

EngineFactory with_owner_thread_state(EngineFactory factory, std::shared_ptr<OwnerThreadState> python) {
  return [factory = std::move(factory), python = std::move(python)](
             const std::filesystem::path& model_dir,
             engine::EngineConfig config) -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
    VANTRO_TRY_ASSIGN(auto engine, factory(model_dir, std::move(config)));
    // Needs no lock; the waiting from_dir holds it. Binds the state to this thread.
    python->state = PyThreadState_New(python->interpreter);
    if (!python->state) return std::unexpected(engine::EngineError::out_of_memory());
    return std::make_unique<WithThreadState>(std::move(engine), python);
  };
}

void release_owner(std::unique_ptr<EngineOwner> owner, OwnerThreadState& python) {
  if (!owner) return;
  const bool ends_state = python.state != nullptr && !python.released.load(std::memory_order_acquire) &&
                          !owner->forked_away() && Py_IsInitialized() &&
                          owner->thread_id() != std::this_thread::get_id();
  if (ends_state) {
    PyThreadState_Clear(python.state);
    python.cleared.store(true, std::memory_order_release);
  }
  owner.reset();
}

OwnerLock::OwnerLock(PyThreadState* state) {
  // The owner thread never finalizes the interpreter: once finalization has begun it may not take
  // the lock, and waits for the process to exit instead of asking.
  if (!Py_IsInitialized()) wait_for_process_exit();
  unless_thread_ended([state] { PyEval_RestoreThread(state); });
}

OwnerLock::~OwnerLock() { PyEval_SaveThread(); }

}  // namespace vantro::python::binding
