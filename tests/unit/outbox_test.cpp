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

TEST(Outbox, CountsEachMessageAtItsPayloadPlusAFixedCharge) {
  constexpr std::uint64_t kCharge = pendra::OUTBOX_MESSAGE_OVERHEAD;
  pendra::Outbox box;
  EXPECT_EQ(box.queued_bytes(), 0u);
  box.sender().push(message("hello"));
  box.sender().push(message(std::string(1000, '\0'), true));
  box.sender().push(message(""));
  EXPECT_EQ(box.queued_bytes(), 1005u + 3 * kCharge);

  std::vector<OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  // Taking is not writing: the cost counts until reported written.
  EXPECT_EQ(box.queued_bytes(), 1005u + 3 * kCharge);
  box.written(pendra::message_cost(items[0]));
  EXPECT_EQ(box.queued_bytes(), 1000u + 2 * kCharge);
  box.sender().push(message("abc"));
  EXPECT_EQ(box.queued_bytes(), 1003u + 3 * kCharge);
  box.written(pendra::message_cost(items[1]) + pendra::message_cost(items[2]));
  EXPECT_EQ(box.queued_bytes(), 3u + kCharge);
}

// Empty messages cost memory too: a flood of them reaches the bound like
// large ones do, instead of piling up for ever at a count of zero.
TEST(Outbox, AFloodOfEmptyMessagesReachesTheBound) {
  constexpr std::uint64_t kLimit = 64u << 10;
  pendra::Outbox box(kLimit);
  pendra::OutboxSender sender = box.sender();
  const auto empty = std::make_shared<const std::string>();
  std::uint64_t taken = 0;
  while (taken < 1'000'000 && sender.push(OutMessage{empty, true})) ++taken;
  EXPECT_TRUE(box.overflowed());
  EXPECT_EQ(box.overflow_reason(), pendra::OverflowReason::connection_bound);
  EXPECT_EQ(taken, kLimit / pendra::OUTBOX_MESSAGE_OVERHEAD);
  EXPECT_EQ(box.queued_bytes(), 0u);  // what was queued has been let go
}

// Each ping gets its own pong while few wait, in order; past
// MAX_QUEUED_PONGS a newer answer takes the place of the latest queued one,
// keeping its position behind earlier messages. Once the writer has taken
// them, pongs queue one by one anew.
TEST(Outbox, PongsQueueOneByOneUpToABoundThenTheLatestIsReplaced) {
  constexpr std::size_t kBound = pendra::MAX_QUEUED_PONGS;
  pendra::Outbox box;
  pendra::OutboxSender sender = box.sender();
  auto pong = [](std::string payload) { return OutMessage{std::make_shared<const std::string>(payload), false, true}; };
  sender.push(message("before"));
  for (int i = 0; i < 100000; ++i) sender.push(pong("ping " + std::to_string(i)));
  sender.push(message("after"));
  std::vector<std::string> expected{"before"};
  std::uint64_t expected_bytes = 6 + 5;
  for (std::size_t i = 0; i + 1 < kBound; ++i) expected.push_back("ping " + std::to_string(i));
  expected.push_back("ping 99999");
  expected.push_back("after");
  for (std::size_t i = 1; i + 1 < expected.size(); ++i) expected_bytes += expected[i].size();
  EXPECT_EQ(box.queued_bytes(), expected_bytes + expected.size() * pendra::OUTBOX_MESSAGE_OVERHEAD);

  std::vector<OutMessage> items;
  ASSERT_TRUE(box.take_all(items));
  EXPECT_EQ(texts(items), expected);
  EXPECT_TRUE(items[kBound].pong);
  EXPECT_FALSE(items.back().pong);

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(std::string(125, static_cast<char>('a' + i)));
    sender.push(pong(ten.back()));
  }
  std::vector<OutMessage> more;
  ASSERT_TRUE(box.take_all(more));
  EXPECT_EQ(texts(more), ten);
}

// Many outboxes, each under its own bound, together past the process's
// budget: the one with the largest backlog is overflowed (and only it), its
// owner is told, and the total drops back. The push that tipped the total
// over goes through when it went elsewhere.
TEST(OutboxBudget, PassingTheBudgetEndsTheLargestBacklogOnly) {
  constexpr std::uint64_t kCharge = pendra::OUTBOX_MESSAGE_OVERHEAD;
  const std::string kb(1000, 'x');
  pendra::OutboxBudget budget(10 * (1000 + kCharge));
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<pendra::Outbox>> boxes;
  std::vector<int> told(3, 0);
  for (int i = 0; i < 3; ++i) {
    boxes.push_back(std::make_unique<pendra::Outbox>(pendra::OUTBOX_LIMIT_BYTES, budget));
    boxes[i]->set_overflow_handler(ioc.get_executor(), [&told, i] { ++told[i]; });
  }
  // Backlogs of 2, 5 and 3 messages: the total is at the budget.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(boxes[0]->sender().push(message(kb)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(boxes[1]->sender().push(message(kb)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(boxes[2]->sender().push(message(kb)));
  EXPECT_EQ(budget.total_bytes(), budget.limit_bytes());
  EXPECT_FALSE(boxes[1]->overflowed());

  // One more, to the smallest backlog: the largest one goes.
  EXPECT_TRUE(boxes[0]->sender().push(message(kb)));
  EXPECT_TRUE(boxes[1]->overflowed());
  EXPECT_EQ(boxes[1]->overflow_reason(), pendra::OverflowReason::process_budget);
  EXPECT_FALSE(boxes[0]->overflowed());
  EXPECT_FALSE(boxes[2]->overflowed());
  EXPECT_FALSE(boxes[1]->sender().push(message(kb)));
  EXPECT_EQ(budget.total_bytes(), 6 * (1000 + kCharge));
  ioc.run();
  EXPECT_EQ(told, (std::vector<int>{0, 1, 0}));

  // Written and closed outboxes leave the account.
  std::vector<OutMessage> items;
  ASSERT_TRUE(boxes[0]->take_all(items));
  boxes[0]->written(pendra::message_cost(items[0]));
  EXPECT_EQ(budget.total_bytes(), 5 * (1000 + kCharge));
  boxes[2].reset();
  EXPECT_EQ(budget.total_bytes(), 2 * (1000 + kCharge));
  boxes.clear();
  EXPECT_EQ(budget.total_bytes(), 0u);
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

namespace {

// Pushers on two threads and a writer that takes each message and reports
// it written at once, on a third: a million rounds, each pusher keeping a
// few messages in flight, far below the budget. The account must never
// count less than is queued (an unsigned total below zero wraps to nearly
// 2^64, and the next push then sheds whoever holds a backlog), so nobody is
// overflowed and the total never leaves [queued, limit].
TEST(OutboxBudget, ConcurrentPushesAndWritesNeverMakeTheTotalWrap) {
  constexpr int kPushers = 2;
  constexpr int kRounds = 1'000'000;
  constexpr int kWindow = 64;
  pendra::OutboxBudget budget(1u << 20);
  pendra::Outbox busy(pendra::OUTBOX_LIMIT_BYTES, budget);
  // A quiet backlog beside the busy one, smaller than one message: a total
  // that wraps sheds one of the two.
  pendra::Outbox quiet(pendra::OUTBOX_LIMIT_BYTES, budget);
  ASSERT_TRUE(quiet.sender().push(message("q")));
  const std::uint64_t quiet_cost = quiet.queued_bytes();

  // Each pusher's messages share one payload, which tells the writer whose
  // they are.
  std::vector<std::shared_ptr<const std::string>> payloads;
  std::vector<std::atomic<int>> done(kPushers);
  for (int p = 0; p < kPushers; ++p) payloads.push_back(std::make_shared<const std::string>(1000, char('a' + p)));
  std::atomic<int> pushed{0};
  std::atomic<int> refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p, sender = busy.sender()] {
      for (int i = 0; i < kRounds / kPushers && !stop; ++i) {
        while (i - done[p].load() >= kWindow && !stop) std::this_thread::yield();
        if (!sender.push(OutMessage{payloads[p], true})) ++refused;
        ++pushed;
      }
    });
  }
  std::uint64_t written = 0, lowest = UINT64_MAX, highest = 0;
  std::vector<OutMessage> items;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (written < static_cast<std::uint64_t>(kRounds) && std::chrono::steady_clock::now() < deadline) {
    // Read before taking: once every push has returned, one more take
    // finds whatever is left.
    const bool all_pushed = pushed == kRounds;
    items.clear();
    if (!busy.take_all(items)) break;
    for (const auto& m : items) {
      busy.written(pendra::message_cost(m));
      ++done[m.data == payloads[0] ? 0 : 1];
      const std::uint64_t total = budget.total_bytes();
      lowest = std::min(lowest, total);
      highest = std::max(highest, total);
      ++written;
    }
    if (all_pushed && items.empty()) break;
  }
  stop = true;
  for (auto& t : pushers) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(busy.overflowed());
  EXPECT_FALSE(quiet.overflowed());
  EXPECT_EQ(written, static_cast<std::uint64_t>(kRounds));
  EXPECT_GE(lowest, quiet_cost);
  EXPECT_LE(highest, budget.limit_bytes());
  EXPECT_EQ(budget.total_bytes(), quiet_cost);
}

}  // namespace

namespace {

// What a connection still holds after its outbox has closed (messages its
// writer took and has not written, the message it was reading) stays in the
// account until it is reported freed, or the outbox goes.
TEST(OutboxBudget, AClosedOutboxCountsWhatItsOwnerStillHolds) {
  const std::string kb(1000, 'x');
  const std::uint64_t cost = 1000 + pendra::OUTBOX_MESSAGE_OVERHEAD;
  pendra::OutboxBudget budget(1u << 30);
  auto box = std::make_unique<pendra::Outbox>(pendra::OUTBOX_LIMIT_BYTES, budget);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(box->sender().push(message(kb)));
  std::vector<OutMessage> taken;
  ASSERT_TRUE(box->take_all(taken));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(box->sender().push(message(kb)));
  box->set_incoming_bytes(5000);
  EXPECT_EQ(budget.total_bytes(), 5 * cost + 5000);

  box->close();  // the two queued go; the three taken and the buffer stay
  EXPECT_EQ(budget.total_bytes(), 3 * cost + 5000);
  EXPECT_EQ(box->retained_bytes(), 3 * cost);
  box->set_incoming_bytes(6000);  // an ended owner only lets go
  EXPECT_EQ(budget.total_bytes(), 3 * cost + 5000);
  box->written(cost);
  box->set_incoming_bytes(0);
  EXPECT_EQ(budget.total_bytes(), 2 * cost);
  box.reset();
  EXPECT_EQ(budget.total_bytes(), 0u);
  EXPECT_EQ(budget.releasing_bytes(), 0u);
}

// Unfinished inbound messages count with the backlogs: the holder of the
// most, backlog and inbound buffer together, is ended when the total passes
// the budget; a device sending small messages is not. The bytes the ended
// one still holds count until let go, without ending anyone else for them.
TEST(OutboxBudget, TheLargestHolderIsEndedWhetherItHoldsQueuedOrInboundBytes) {
  const std::uint64_t cost = 100 + pendra::OUTBOX_MESSAGE_OVERHEAD;
  pendra::OutboxBudget budget(10'000);
  boost::asio::io_context ioc;
  pendra::Outbox reading_a(pendra::OUTBOX_LIMIT_BYTES, budget);
  pendra::Outbox small(pendra::OUTBOX_LIMIT_BYTES, budget);
  pendra::Outbox reading_b(pendra::OUTBOX_LIMIT_BYTES, budget);
  int told = 0;
  reading_b.set_overflow_handler(ioc.get_executor(), [&told] { ++told; });
  reading_a.set_incoming_bytes(4000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(small.sender().push(message(std::string(100, 's'))));
  reading_b.set_incoming_bytes(4500);
  EXPECT_FALSE(reading_b.overflowed());

  reading_b.set_incoming_bytes(6000);  // 4000 + 684 + 6000 passes 10 000
  EXPECT_TRUE(reading_b.overflowed());
  EXPECT_EQ(reading_b.overflow_reason(), pendra::OverflowReason::process_budget_incoming);
  EXPECT_FALSE(reading_a.overflowed());
  EXPECT_FALSE(small.overflowed());
  EXPECT_EQ(budget.total_bytes(), 4000 + 3 * cost + 6000);
  EXPECT_EQ(budget.releasing_bytes(), 6000u);
  // Still counted, but on its way out: the small sender goes on.
  EXPECT_TRUE(small.sender().push(message(std::string(100, 's'))));
  EXPECT_FALSE(reading_a.overflowed());
  reading_b.set_incoming_bytes(0);
  EXPECT_EQ(budget.total_bytes(), 4000 + 4 * cost);
  EXPECT_EQ(budget.releasing_bytes(), 0u);
  ioc.run();
  EXPECT_EQ(told, 1);

  // A backlog that passes the inbound holder is the one ended.
  pendra::Outbox stalled(pendra::OUTBOX_LIMIT_BYTES, budget);
  while (!stalled.overflowed() && stalled.queued_bytes() < 20'000) {
    stalled.sender().push(message(std::string(100, 'z')));
  }
  EXPECT_TRUE(stalled.overflowed());
  EXPECT_EQ(stalled.overflow_reason(), pendra::OverflowReason::process_budget);
  EXPECT_FALSE(reading_a.overflowed());
  EXPECT_FALSE(small.overflowed());
}

// An inbound buffer is counted at its capacity but ranks its connection by
// the bytes that have arrived in it: a buffer grows ahead of its contents,
// so of two devices with buffers of the same size, the one that has sent
// more is ended. Each case's holders are made in order (the last made is
// the first the account walks, and wins a tie), the budget is set to what
// they hold, and a small push then passes it.
TEST(OutboxBudget, HoldersAreRankedByTheBytesTheyHoldNotTheirBuffersCapacity) {
  struct Holder {
    std::uint64_t queued;    // bytes of backlog, a message's cost included
    std::uint64_t capacity;  // the inbound buffer's
    std::uint64_t filled;    // of it
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    std::size_t ended;
    pendra::OverflowReason reason;
  };
  const std::uint64_t KiB = 1024;
  const std::vector<Case> cases = {
      {"buffers of one size, the fuller one ended",
       {{0, 64 * KiB, 60 * KiB}, {0, 64 * KiB, 36 * KiB}},
       0,
       pendra::OverflowReason::process_budget_incoming},
      {"a fuller smaller buffer before an emptier larger one",
       {{0, 40 * KiB, 38 * KiB}, {0, 64 * KiB, 33 * KiB}},
       0,
       pendra::OverflowReason::process_budget_incoming},
      {"a backlog before a buffer counted for more than it holds",
       {{50 * KiB, 0, 0}, {0, 64 * KiB, 36 * KiB}},
       0,
       pendra::OverflowReason::process_budget},
      {"a holder mostly of backlog by what it holds, though its buffer is larger",
       {{30 * KiB, 64 * KiB, 25 * KiB}, {0, 64 * KiB, 50 * KiB}},
       0,
       pendra::OverflowReason::process_budget},
      {"equal holdings: the one counted for more",
       {{0, 64 * KiB, 40 * KiB}, {0, 48 * KiB, 40 * KiB}},
       0,
       pendra::OverflowReason::process_budget_incoming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pendra::OutboxBudget budget(UINT64_MAX);
    pendra::Outbox small(pendra::OUTBOX_LIMIT_BYTES, budget);
    std::vector<std::unique_ptr<pendra::Outbox>> boxes;
    for (const Holder& h : c.holders) {
      boxes.push_back(std::make_unique<pendra::Outbox>(pendra::OUTBOX_LIMIT_BYTES, budget));
      if (h.queued > 0) {
        ASSERT_TRUE(boxes.back()->sender().push(message(std::string(h.queued - pendra::OUTBOX_MESSAGE_OVERHEAD, 'q'))));
      }
      boxes.back()->set_incoming_bytes(h.capacity, h.filled);
    }
    budget.set_limit_bytes(budget.total_bytes());
    for (const auto& box : boxes) ASSERT_FALSE(box->overflowed());

    ASSERT_TRUE(small.sender().push(message("past the budget")));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i]->overflowed(), i == c.ended) << "holder " << i;
    }
    EXPECT_EQ(boxes[c.ended]->overflow_reason(), c.reason);
    EXPECT_FALSE(small.overflowed());
    EXPECT_LE(budget.total_bytes() - budget.releasing_bytes(), budget.limit_bytes());
  }
}

}  // namespace
