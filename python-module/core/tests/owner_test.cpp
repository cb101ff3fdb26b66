/*
 * Exercises EngineOwner with a backend that records its own destruction. It checks commands on the
 * named owner thread, start-up failures, configuration reaching the factory, Busy for a concurrent
 * call, the owner gone after a crash or shutdown, forked children, and the exit guard. Thread
 * counts come from Linux's per-thread comm files, so tests can see that no owner thread outlives
 * its owner.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "vantro/base/thread.hpp"
#include "vantro/python/owner.hpp"

using namespace vantro;
using namespace vantro::python;

namespace {

// Counts the threads of this process whose comm name under /proc/self/task equals name exactly.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

// Linux keeps at most 15 characters of a thread name, so the OS sees only the start of
// "vantro-python-engine".
const std::string kOsName = "vantro-python-e";

// The shared released flag is set in the destructor, so a test can see when the owner thread let
// go of the engine.
struct FakeBackend final : EngineBackend {
  std::shared_ptr<std::atomic<bool>> released;
  explicit FakeBackend(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
  ~FakeBackend() override { released->store(true); }
  std::expected<engine::GenerateResult, engine::EngineError> generate(engine::GenerateRequest) override {
    return engine::GenerateResult{};
  }
  std::expected<engine::GenerateResult, engine::EngineError> generate_stream(
      engine::GenerateRequest, const engine::TokenCallback&) override {
    return engine::GenerateResult{};
  }
  std::expected<std::vector<engine::TokenId>, engine::EngineError> tokenize(std::string_view) override {
    return std::vector<engine::TokenId>{};
  }
};

EngineFactory fake_factory(std::shared_ptr<std::atomic<bool>> released) {
  return [released](const std::filesystem::path&, engine::EngineConfig)
             -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
    return std::make_unique<FakeBackend>(released);
  };
}

// Records a failed start without aborting the caller and returns null. Callers that dereference
// the owner assert on it first.
std::unique_ptr<EngineOwner> start_fake(std::shared_ptr<std::atomic<bool>> released) {
  auto owner = EngineOwner::start(fake_factory(std::move(released)), "/models/x", engine::EngineConfig{});
  EXPECT_TRUE(owner.has_value());
  return owner ? std::move(*owner) : nullptr;
}

}  // namespace

TEST(EngineOwner, RunsCommandsOnItsNamedThreadAndReleasesTheEngineOnShutdown) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto owner = start_fake(released);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->thread_name(), "vantro-python-engine");
  auto seen = owner->call<std::pair<std::string, std::thread::id>>(
      [](EngineBackend&) { return std::pair(base::this_thread_name(), std::this_thread::get_id()); });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, kOsName);
  EXPECT_EQ(seen->second, owner->thread_id());
  EXPECT_NE(seen->second, std::this_thread::get_id());
  EXPECT_EQ(threads_named(kOsName), 1);
  // The destructor joins the owner thread, so by the next line the engine is destroyed and the
  // thread has left /proc.
  owner.reset();
  EXPECT_TRUE(released->load());
  EXPECT_EQ(threads_named(kOsName), 0);
}

TEST(EngineOwner, StartUpFailuresEndTheThread) {
  struct Case {
    const char* name;
    EngineFactory factory;
    std::string inner;
  };
  // A load error's own text is returned unchanged. Any exception from the factory, std::bad_alloc
  // included, yields the initialization-panic text instead.
  const Case cases[] = {
      {"load error",
       [](const std::filesystem::path& dir, engine::EngineConfig)
           -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
         return std::unexpected(engine::EngineError::message("cannot load " + dir.string()));
       },
       "cannot load /models/x"},
      {"load throws",
       [](const std::filesystem::path&, engine::EngineConfig)
           -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
         throw std::runtime_error("boom");
       },
       "Python engine owner panicked during initialization"},
      {"load runs out of memory",
       [](const std::filesystem::path&, engine::EngineConfig)
           -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> { throw std::bad_alloc(); },
       "Python engine owner panicked during initialization"},
  };
  for (const auto& c : cases) {
    auto owner = EngineOwner::start(c.factory, "/models/x", engine::EngineConfig{});
    ASSERT_FALSE(owner.has_value()) << c.name;
    EXPECT_EQ(owner.error(), c.inner) << c.name;
    EXPECT_EQ(threads_named(kOsName), 0) << c.name;
  }
}

TEST(EngineOwner, ConfigurationReachesTheFactory) {
  std::uint64_t seen_page_size = 0;
  std::string seen_dir;
  engine::EngineConfig config;
  config.page_size = 64;
  auto owner = EngineOwner::start(
      [&](const std::filesystem::path& dir, engine::EngineConfig c)
          -> std::expected<std::unique_ptr<EngineBackend>, engine::EngineError> {
        seen_page_size = c.page_size;
        seen_dir = dir.string();
        return std::make_unique<FakeBackend>(std::make_shared<std::atomic<bool>>());
      },
      "/models/é", config);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(seen_page_size, 64u);
  EXPECT_EQ(seen_dir, "/models/é");
}

TEST(EngineOwner, SecondConcurrentCallFailsAtOnceInsteadOfQueueing) {
  auto owner = start_fake(std::make_shared<std::atomic<bool>>());
  std::promise<void> started, proceed;
  auto proceed_future = proceed.get_future().share();
  // This call holds the owner inside a command until proceed is set. The second call is then made
  // while the owner is claimed.
  auto first = std::async(std::launch::async, [&] {
    return owner->call<int>([&](EngineBackend&) {
      started.set_value();
      proceed_future.wait();
      return 7;
    });
  });
  started.get_future().wait();
  auto second = owner->call<int>([](EngineBackend&) { return 8; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), CallFailure::Busy);
  proceed.set_value();
  auto result = first.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  // The flag is free again once the reply is in.
  auto third = owner->call<int>([](EngineBackend&) { return 9; });
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, 9);
}

TEST(EngineOwner, CrashInACommandLeavesTheOwnerGoneNowAndLater) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto owner = start_fake(released);
  // The exception ends the owner thread, which releases the engine. This call and every later one
  // report OwnerGone.
  auto crashed = owner->call<int>([](EngineBackend&) -> int { throw std::runtime_error("fatal"); });
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error(), CallFailure::OwnerGone);
  auto later = owner->call<int>([](EngineBackend&) { return 1; });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), CallFailure::OwnerGone);
  // The crash released the engine; shutting down afterwards does not fail.
  owner.reset();
  EXPECT_TRUE(released->load());
  EXPECT_EQ(threads_named(kOsName), 0);
}

TEST(EngineOwner, ShutdownIsIdempotentAndLaterCallsSeeTheOwnerGone) {
  auto owner = start_fake(std::make_shared<std::atomic<bool>>());
  // The second shutdown finds the thread joined and the sender dropped, so it does nothing.
  owner->shutdown();
  owner->shutdown();
  auto after = owner->call<int>([](EngineBackend&) { return 1; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), CallFailure::OwnerGone);
}

// A child forked after the owner started has no owner thread: its calls fail at once with the owner
// gone (never Busy, never a wait), and releasing the owner there neither joins nor locks. Forking
// while another thread's call is inside the owner covers a claimed flag and a busy channel.
TEST(EngineOwner, AForkedChildSeesTheOwnerGoneAndTheParentKeepsIt) {
  for (const bool mid_call : {false, true}) {
    SCOPED_TRACE(mid_call ? "forked during a call" : "forked between calls");
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto owner = start_fake(released);
    ASSERT_TRUE(owner);
    // A completed call first shows that the owner thread serves before the fork.
    ASSERT_TRUE(owner->call<int>([](EngineBackend&) { return 1; }).has_value());
    std::promise<void> started, proceed;
    auto proceed_future = proceed.get_future().share();
    std::future<std::expected<int, CallFailure>> busy;
    if (mid_call) {
      busy = std::async(std::launch::async, [&] {
        return owner->call<int>([&](EngineBackend&) {
          started.set_value();
          proceed_future.wait();
          return 2;
        });
      });
      started.get_future().wait();
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);  // a child that waits instead is ended by the alarm, which the parent sees
      auto in_child = owner->call<int>([](EngineBackend&) { return 3; });
      const bool gone = !in_child && in_child.error() == CallFailure::OwnerGone;
      // In the child, reset reaches shutdown's forked-away branch, which must neither join nor
      // lock.
      owner.reset();
      ::_exit(gone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    if (mid_call) {
      // The parent's held call finishes only after the child has ended, which shows the parent's
      // owner was untouched by the fork.
      proceed.set_value();
      EXPECT_EQ(busy.get(), 2);
    }
    EXPECT_EQ(owner->call<int>([](EngineBackend&) { return 4; }), 4);
    owner.reset();
    EXPECT_TRUE(released->load());
  }
}

// exit() after guard_process_exit: at once with its status, before the exit handlers registered
// earlier, while an owner thread lives or in a child forked after an owner started; as usual once
// every owner thread has ended. Each case runs in a fresh process (no fork has happened there yet).
TEST(EngineOwnerDeathTest, ExitSkipsEarlierHandlersOnlyWhileTheRuntimeIsUnattended) {
  // The threadsafe style re-executes the test binary for each death test, so each case starts with
  // no fork counted and no owner thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Case { OwnerAlive, OwnersEnded, ForkedAfterOwnersEnded };
  // Exit status 7 means the guard's handler ended exit first. Status 9 means the earlier atexit
  // handler ran.
  for (const auto [situation, status] : {std::pair{Case::OwnerAlive, 7}, std::pair{Case::OwnersEnded, 9},
                                         std::pair{Case::ForkedAfterOwnersEnded, 7}}) {
    SCOPED_TRACE(static_cast<int>(situation));
    EXPECT_EXIT(
        {
          std::atexit([] { std::_Exit(9); });  // an earlier handler: status 9 shows that it ran
          auto owner = start_fake(std::make_shared<std::atomic<bool>>(false));
          if (situation != Case::OwnerAlive) owner.reset();
          if (situation == Case::ForkedAfterOwnersEnded) {
            // The parent waits and exits with the child's status, so EXPECT_EXIT judges the child.
            // Status 100 marks a child ended by a signal.
            const pid_t pid = ::fork();
            if (pid != 0) {
              int child = 0;
              ::waitpid(pid, &child, 0);
              std::_Exit(WIFEXITED(child) ? WEXITSTATUS(child) : 100);
            }
          }
          guard_process_exit();
          std::exit(7);
        },
        testing::ExitedWithCode(status), "");
  }
}

TEST(EngineOwner, TwoOwnersAreIndependent) {
  auto a = start_fake(std::make_shared<std::atomic<bool>>());
  auto b = start_fake(std::make_shared<std::atomic<bool>>());
  EXPECT_NE(a->thread_id(), b->thread_id());
  EXPECT_EQ(threads_named(kOsName), 2);
  // Shutting down one owner must leave the other's thread and engine serving.
  a.reset();
  auto still = b->call<int>([](EngineBackend&) { return 3; });
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(threads_named(kOsName), 1);
}
