// The per-frame work of the relay outside the sockets: classifying a frame,
// choosing its recipients by walking the room's members (as relay_frame does
// under the registry lock), pushing it onto their outboxes, and the text of
// its log line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/display.h"
#include "relay/frame.h"
#include "relay/outbox.h"
#include "relay/room_registry.h"

namespace {

using pendra::FrameInfo;
using pendra::FrameKind;
using pendra::Identity;

Identity make_identity(std::uint8_t seed) {
  Identity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return id;
}

const Identity TARGET = make_identity(7);

std::string broadcast_frame(std::size_t size) {
  std::string f(size, 'x');
  f[0] = 0x02;
  return f;
}

std::string directed_frame(std::size_t size) {
  std::string f(size, 'x');
  f[0] = 0x03;
  for (std::size_t i = 0; i < TARGET.size(); ++i) f[1 + i] = static_cast<char>(TARGET[i]);
  return f;
}

void BM_ClassifyFrame_Key(benchmark::State& state) {
  std::string frame(1024, 'k');
  frame[0] = 0x01;
  for (auto _ : state) benchmark::DoNotOptimize(pendra::classify_frame(frame));
}
BENCHMARK(BM_ClassifyFrame_Key);

void BM_ClassifyFrame_Broadcast(benchmark::State& state) {
  const std::string frame = broadcast_frame(1024);
  for (auto _ : state) benchmark::DoNotOptimize(pendra::classify_frame(frame));
}
BENCHMARK(BM_ClassifyFrame_Broadcast);

void BM_ClassifyFrame_DirectedWithTarget(benchmark::State& state) {
  const std::string frame = directed_frame(1024);
  for (auto _ : state) benchmark::DoNotOptimize(pendra::classify_frame(frame));
}
BENCHMARK(BM_ClassifyFrame_DirectedWithTarget);

// A room of `members` members: conn_id 1 is the sender. Of the others, every
// fourth has no identity yet, every fourth carries the target identity and
// the rest carry other identities.
struct RoomFixture {
  std::vector<std::unique_ptr<pendra::Outbox>> outboxes;
  pendra::Room room;
  std::uint64_t sender = 1;

  explicit RoomFixture(std::size_t members) {
    for (std::size_t i = 0; i < members; ++i) {
      outboxes.push_back(std::make_unique<pendra::Outbox>());
      std::optional<Identity> identity;
      switch (i % 4) {
        case 0: break;
        case 1: identity = TARGET; break;
        default: identity = make_identity(static_cast<std::uint8_t>(100 + i)); break;
      }
      room.members.emplace(i + 1, pendra::Member{outboxes.back()->sender(), identity});
    }
  }
};

// The recipient choice of relay_frame, without the pushes.
std::size_t choose_recipients(const pendra::Room& room, std::uint64_t sender, const FrameInfo& info,
                              std::vector<std::uint64_t>& recipients) {
  std::size_t unconfirmed = 0;
  recipients.clear();
  for (const auto& [id, member] : room.members) {
    if (id == sender) continue;
    if (info.target) {
      if (member.identity && *member.identity != *info.target) continue;
      if (!member.identity) ++unconfirmed;
    }
    recipients.push_back(id);
  }
  return unconfirmed;
}

// Arguments: room size, and 1 for a directed frame with a target identity
// (0 for a broadcast frame).
void BM_ChooseRecipients(benchmark::State& state) {
  RoomFixture fx(static_cast<std::size_t>(state.range(0)));
  const std::string frame = state.range(1) ? directed_frame(1024) : broadcast_frame(1024);
  const FrameInfo info = pendra::classify_frame(frame);
  std::vector<std::uint64_t> recipients;
  recipients.reserve(fx.room.members.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(choose_recipients(fx.room, fx.sender, info, recipients));
    benchmark::DoNotOptimize(recipients.data());
  }
}
BENCHMARK(BM_ChooseRecipients)->ArgsProduct({{2, 10, 100}, {0, 1}})->ArgNames({"members", "target"});

// The same walk with the pushes onto the recipients' outboxes, which the
// owners then drain (the drain belongs to the writers' cost, but without it
// the queues would grow without end).
void BM_ChooseAndPush(benchmark::State& state) {
  RoomFixture fx(static_cast<std::size_t>(state.range(0)));
  auto frame = std::make_shared<const std::string>(state.range(1) ? directed_frame(1024) : broadcast_frame(1024));
  const FrameInfo info = pendra::classify_frame(*frame);
  std::vector<pendra::OutMessage> drained;
  for (auto _ : state) {
    for (const auto& [id, member] : fx.room.members) {
      if (id == fx.sender) continue;
      if (info.target && member.identity && *member.identity != *info.target) continue;
      member.outbox.push(pendra::OutMessage{frame, true});
    }
    for (auto& box : fx.outboxes) {
      box->take_all(drained);
      drained.clear();
    }
  }
}
BENCHMARK(BM_ChooseAndPush)->ArgsProduct({{2, 10, 100}, {0, 1}})->ArgNames({"members", "target"});

// The log text of one relayed frame, recipients sorted and listed.
void BM_FrameLogText(benchmark::State& state) {
  RoomFixture fx(static_cast<std::size_t>(state.range(0)));
  const std::string frame = broadcast_frame(1024);
  const FrameInfo info = pendra::classify_frame(frame);
  std::vector<std::uint64_t> recipients;
  for (auto _ : state) {
    choose_recipients(fx.room, fx.sender, info, recipients);
    std::string text = pendra::frame_log_text(info, pendra::mask_room_code("4821"), frame.size(), recipients, 0);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FrameLogText)->Arg(2)->Arg(10)->Arg(100)->ArgName("members");

}  // namespace
