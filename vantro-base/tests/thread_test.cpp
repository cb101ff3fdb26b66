/*
 * Tests for thread naming and for the channel. Names longer than the OS keeps are cut to 15 bytes,
 * and a channel delivers values in send order, closes once every sender is gone, and drops queued
 * values when the receiver closes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "vantro/base/channel.hpp"
#include "vantro/base/thread.hpp"

using namespace vantro::base;

// The 15 bytes are the OS name limit of 16 bytes less the terminating zero.
TEST(ThreadName, TheOsKeepsTheFirst15Bytes) {
  struct Case {
    const char* name;
    const char* kept;
  };
  const Case cases[] = {
      {"worker", "worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"vantro-python-engine", "vantro-python-e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.kept) << c.name;
    std::string seen;
    std::thread([&] {
      name_this_thread(c.name);
      seen = this_thread_name();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.name;
  }
}

TEST(Channel, ReceiverSeesEveryValueInOrderThenTheClose) {
  auto [tx, rx] = make_channel<int>();
  // A copied sender is a second handle; the receiver sees the close only after both are reset.
  Sender<int> tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  tx.reset();
  EXPECT_TRUE(tx2.send(3));
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(5);
  EXPECT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  // Closing the receiver destroys the queued copy, seen as the use count falling back to 1.
  rx.close();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
}
