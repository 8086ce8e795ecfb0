#include "relay/outbox.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

using pendra::OutMessage;
using namespace std::chrono_literals;

OutMessage message(const std::string& s, bool binary = false) {
  return OutMessage{std::make_shared<const std::string>(s), binary};
}

std::vector<std::string> texts(const std::vector<OutMessage>& items) {
  std::vector<std::string> out;
  for (const auto& m : items) out.push_back(m.data ? *m.data : "<null>");
  return out;
}

TEST(Outbox, KeepsPushOrderAndKind) {
  pendra::Outbox box;
  pendra::OutboxSender sender = box.sender();
  pendra::OutboxSender copy = sender;
  EXPECT_TRUE(sender.valid());
  EXPECT_TRUE(sender.push(message("one")));
  EXPECT_TRUE(copy.push(message("\x01two", true)));
  EXPECT_TRUE(sender.push(message("three")));

  std::vector<OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  EXPECT_EQ(texts(items), (std::vector<std::string>{"one", "\x01two", "three"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(items[0].binary);
  EXPECT_TRUE(items[1].binary);
  EXPECT_FALSE(items[2].binary);

  // Taken items are gone; new ones are appended after what the caller holds.
  EXPECT_TRUE(sender.push(message("four")));
  ASSERT_TRUE(box.take_all(items));
  EXPECT_EQ(texts(items), (std::vector<std::string>{"one", "\x01two", "three", "four"}));
  std::vector<OutMessage> none;
  ASSERT_TRUE(box.take_all(none));
  EXPECT_TRUE(none.empty());
}

TEST(Outbox, PushFailsOnceClosed) {
  pendra::Outbox box;
  pendra::OutboxSender sender = box.sender();
  EXPECT_TRUE(sender.push(message("queued")));
  box.close();
  EXPECT_FALSE(sender.push(message("late")));
  EXPECT_FALSE(box.sender().push(message("later")));
  std::vector<OutMessage> items;
  EXPECT_FALSE(box.take_all(items));
  EXPECT_TRUE(items.empty());  // queued items are dropped
  EXPECT_EQ(box.queued_bytes(), 0u);
  box.close();  // closing twice is harmless
  EXPECT_FALSE(sender.push(message("still late")));
}

TEST(Outbox, PushFailsOnceDestroyed) {
  auto box = std::make_unique<pendra::Outbox>();
  pendra::OutboxSender sender = box->sender();
  EXPECT_TRUE(sender.push(message("x")));
  box.reset();
  EXPECT_FALSE(sender.push(message("y")));
  pendra::OutboxSender copy = sender;
  EXPECT_FALSE(copy.push(message("z")));

  pendra::OutboxSender unbound;
  EXPECT_FALSE(unbound.valid());
  EXPECT_FALSE(unbound.push(message("nowhere")));
}

TEST(Outbox, CountsQueuedBytes) {
  pendra::Outbox box;
  EXPECT_EQ(box.queued_bytes(), 0u);
  box.sender().push(message("hello"));
  box.sender().push(message(std::string(1000, '\0'), true));
  box.sender().push(message(""));
  EXPECT_EQ(box.queued_bytes(), 1005u);

  std::vector<OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  // Taking is not writing: the bytes count until reported written.
  EXPECT_EQ(box.queued_bytes(), 1005u);
  box.written(5);
  EXPECT_EQ(box.queued_bytes(), 1000u);
  box.sender().push(message("abc"));
  EXPECT_EQ(box.queued_bytes(), 1003u);
  box.written(1000);
  EXPECT_EQ(box.queued_bytes(), 3u);
}

// Runs `ioc` until `done` or a time bound; returns whether `done` was reached.
bool run_until(boost::asio::io_context& ioc, const std::atomic<bool>& done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(10ms);
    if (ioc.stopped()) ioc.restart();
  }
  return done;
}

TEST(Outbox, AsyncWaitWakesOnPushFromAnotherThread) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  pendra::Outbox box;
  std::atomic<bool> woke{false};
  std::thread::id woke_on;
  box.async_wait(boost::asio::bind_executor(ioc, [&] {
    woke_on = std::this_thread::get_id();
    woke = true;
  }));
  // Nothing queued yet: the wait stays pending.
  ioc.run_for(20ms);
  EXPECT_FALSE(woke);

  std::thread producer([sender = box.sender()] {
    std::this_thread::sleep_for(20ms);
    sender.push(message("from afar"));
  });
  bool reached = run_until(ioc, woke);
  producer.join();
  ASSERT_TRUE(reached);
  // The completion runs on the waiter's executor, not inside the push.
  EXPECT_EQ(woke_on, std::this_thread::get_id());

  std::vector<OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  EXPECT_EQ(texts(items), std::vector<std::string>{"from afar"});
}

TEST(Outbox, AsyncWaitCompletesAtOnceWhenItemsWait) {
  boost::asio::io_context ioc;
  pendra::Outbox box;
  box.sender().push(message("ready"));
  std::atomic<bool> woke{false};
  box.async_wait(boost::asio::bind_executor(ioc, [&] { woke = true; }));
  EXPECT_FALSE(woke) << "completion must not run inside the initiating call";
  EXPECT_TRUE(run_until(ioc, woke));
}

TEST(Outbox, AsyncWaitCompletesOnClose) {
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  pendra::Outbox box;
  std::atomic<bool> woke{false};
  box.async_wait(boost::asio::bind_executor(ioc, [&] { woke = true; }));
  std::thread closer([&box] {
    std::this_thread::sleep_for(20ms);
    box.close();
  });
  bool reached = run_until(ioc, woke);
  closer.join();
  EXPECT_TRUE(reached);

  // A wait on a closed outbox completes too.
  std::atomic<bool> again{false};
  box.async_wait(boost::asio::bind_executor(ioc, [&] { again = true; }));
  EXPECT_TRUE(run_until(ioc, again));
}

TEST(Outbox, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  pendra::Outbox box;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = box.sender(), p] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(sender.push(message(std::to_string(p) + ":" + std::to_string(i))));
      }
    });
  }
  // Take while the producers run, so pushes and takes overlap.
  std::vector<OutMessage> items;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (items.size() < static_cast<std::size_t>(kProducers * kEach) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(box.take_all(items));
    std::this_thread::yield();
  }
  for (auto& th : producers) th.join();
  ASSERT_TRUE(box.take_all(items));
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kProducers * kEach));

  std::vector<int> next(kProducers, 0);
  for (const auto& m : items) {
    std::size_t colon = m.data->find(':');
    int p = std::stoi(m.data->substr(0, colon));
    int i = std::stoi(m.data->substr(colon + 1));
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
}

}  // namespace

namespace {

// Wake-ups caused inside a batch wait for its flush, which runs them in the
// flushing handler when their executor allows; a batch that ends without a
// flush (an exception, say) still delivers them, later.
TEST(WakeupBatch, HoldsWakeupsUntilFlushThenRunsThemInline) {
  boost::asio::io_context ioc;
  pendra::Outbox a, b;
  std::vector<std::string> order;
  a.async_wait(boost::asio::bind_executor(ioc, [&] { order.push_back("a woke"); }));
  b.async_wait(boost::asio::bind_executor(ioc, [&] { order.push_back("b woke"); }));
  boost::asio::post(ioc, [&] {
    pendra::WakeupBatch batch;
    a.sender().push(message("1"));
    b.sender().push(message("2"));
    order.push_back("pushed");
    batch.flush();
    order.push_back("flushed");
  });
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"pushed", "a woke", "b woke", "flushed"}));

  order.clear();
  pendra::Outbox c;
  c.async_wait(boost::asio::bind_executor(ioc, [&] { order.push_back("c woke"); }));
  boost::asio::post(ioc, [&] {
    {
      pendra::WakeupBatch batch;
      c.sender().push(message("3"));
    }
    order.push_back("batch gone");
  });
  ioc.restart();
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"batch gone", "c woke"}));
}

}  // namespace
