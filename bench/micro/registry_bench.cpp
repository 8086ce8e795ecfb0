// The room registry: member lists for the log, and joins and leaves under the
// one registry lock, alone and with other threads contending for it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "relay/outbox.h"
#include "relay/room_registry.h"

namespace {

using pendra::Identity;

// Argument: members in the room; every other one has announced an identity.
void BM_MemberList(benchmark::State& state) {
  std::vector<std::unique_ptr<pendra::Outbox>> outboxes;
  pendra::Room room;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    outboxes.push_back(std::make_unique<pendra::Outbox>());
    std::optional<Identity> identity;
    if (i % 2 == 1) {
      identity = Identity{};
      (*identity)[0] = static_cast<std::uint8_t>(i);
      (*identity)[3] = 0xA1;
    }
    // Scattered connection numbers, as after some comings and goings.
    room.members.emplace(static_cast<std::uint64_t>(i * 7919 % 1000 + 1), pendra::Member{outboxes.back()->sender(), identity});
  }
  for (auto _ : state) benchmark::DoNotOptimize(room.member_list());
}
BENCHMARK(BM_MemberList)->Arg(2)->Arg(10)->Arg(100)->ArgName("members");

// One join and one leave per iteration, each under its own lock holding, as a
// connection's join and teardown do. Each thread works in rooms of its own,
// so the threads meet only at the lock. Half of the joins find the room
// present (a resident member keeps it), half create and remove it.
void BM_RegistryJoinLeave(benchmark::State& state) {
  static pendra::RoomRegistry registry;
  pendra::Outbox outbox;
  const int t = state.thread_index();
  const std::uint64_t base_id = static_cast<std::uint64_t>(t + 1) << 32;
  std::vector<std::string> codes;
  for (int i = 0; i < 16; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%04d", t * 100 + i);
    codes.emplace_back(code);
  }
  {
    auto reg = registry.lock();
    for (int i = 0; i < 16; i += 2) reg.join_room(codes[i], base_id + 1000 + i, outbox.sender());
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string& code = codes[n % codes.size()];
    std::uint64_t id = base_id + n % 1000;
    {
      auto reg = registry.lock();
      benchmark::DoNotOptimize(reg.join_room(code, id, outbox.sender()));
    }
    {
      auto reg = registry.lock();
      benchmark::DoNotOptimize(reg.leave_room(code, id));
    }
    ++n;
  }
  {
    auto reg = registry.lock();
    for (int i = 0; i < 16; i += 2) reg.leave_room(codes[i], base_id + 1000 + i);
  }
}
BENCHMARK(BM_RegistryJoinLeave)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
