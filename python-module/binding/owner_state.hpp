// The owner thread's interpreter thread state: how an owner thread, which the interpreter did not
// create, takes the interpreter lock for stream callbacks.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

#include "vantro/python/owner.hpp"

namespace vantro::python::binding {

// Made on the owner thread once its engine has loaded, while Engine.from_dir waits holding the
// interpreter lock, so the interpreter cannot be finalizing meanwhile: a thread with no state of
// its own cannot tell that safely later. It belongs to the owner thread for the engine's life,
// and the owner thread takes the lock only through it, which stays safe once finalization has
// begun (the interpreter then ends the thread, and never reads the state to do so).
struct OwnerThreadState {
  PyInterpreterState* interpreter = nullptr;
  PyThreadState* state = nullptr;  // written by the owner thread before its start-up report
  // Set by the release after clearing the state (with the lock held) and before the stop message:
  // the owner thread then deletes it on its way out, which unbinds it from that thread.
  std::atomic<bool> cleared{false};
  // Set by the owner thread once it has released its engine, however the thread ended.
  std::atomic<bool> released{false};
};

// `factory` followed by making `python`'s state on the owner thread; the engine it returns
// deletes that state when it is released after `release_owner` cleared it.
EngineFactory with_owner_thread_state(EngineFactory factory, std::shared_ptr<OwnerThreadState> python);

// Stops and waits for the owner thread, and ends its thread state where that is safe: not in a
// forked child (the state went with the fork), not while the interpreter finalizes (it has already
// deleted the state), not from the owner thread itself (the state is in use). Elsewhere the state
// is left for the interpreter to delete at exit. Needs the lock.
void release_owner(std::unique_ptr<EngineOwner> owner, OwnerThreadState& python);

// Holds the interpreter lock on the owner thread for its lifetime. Once the interpreter finalizes,
// the owner thread waits for the process to exit instead (see unless_thread_ended).
class OwnerLock {
 public:
  explicit OwnerLock(PyThreadState* state);
  ~OwnerLock();
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
};

}  // namespace vantro::python::binding
