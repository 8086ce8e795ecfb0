#pragma once
// Test support for the cluster link: a real redis-server on a free loopback
// port (no persistence), stopped by its PID; a blocking client for looking at
// what the scripts stored; and a ClusterEvents that records every call.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>

#include "relay/cluster_link.h"

namespace pendra::test {

using namespace std::chrono_literals;
inline constexpr auto WAIT = 10s;  // upper bound for anything expected to happen

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = WAIT);

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

class RedisServer {
 public:
  // Starts redis-server on a free port with `extra_args` added, and waits
  // until it answers PING.
  explicit RedisServer(std::vector<std::string> extra_args = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Stops the server (SIGTERM, then SIGKILL) and waits for it to exit.
  void stop();
  // Starts it again on the same port, empty.
  void start();
  // SIGSTOP / SIGCONT: a server that stops answering without closing.
  void pause();
  void resume();

  // One command on a fresh blocking connection (AUTH first when a password
  // was given); argv form, so any bytes pass.
  ReplyPtr command(const std::vector<std::string>& argv, int db = 0);

 private:
  bool launch();

  std::vector<std::string> extra_args_;
  std::string password_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Records what a link tells its relay. Like the relay, it drops notices and
// frames for rooms it holds no member of: a member counts from the moment
// its join's `done` ran.
class FakeEvents : public ClusterEvents {
 public:
  struct Notice {
    bool joined;  // else left
    std::string room;
    std::size_t value;
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  // Notices meant for only some members are recorded like the others.
  void remote_peer_joined(const std::string& room, std::size_t members_after, const ClusterRecipients& to) override;
  void remote_peer_left(const std::string& room, std::size_t count, const ClusterRecipients& to) override;
  // Recorded as a peer_left of one device: what the devices here see.
  void peer_left_here(const std::string& room, std::uint64_t conn_id) override;
  void remote_frame(const std::string& room, std::shared_ptr<const std::string> frame,
                    const ClusterRecipients& to) override;
  void remote_frame_dropped(const std::string& room, std::shared_ptr<const std::string> frame) override;
  std::vector<std::pair<std::string, std::uint64_t>> local_members() override;

  // The relay's own table, which local_members() returns. A join adds the
  // member when its answer comes, as the relay does.
  void add_local(const std::string& room, std::uint64_t conn_id);
  void remove_local(const std::string& room, std::uint64_t conn_id);

  // The link's log lines.
  void log(std::string_view line);

  std::vector<Notice> notices();
  // For each notice, how many members the room held here when it came: the
  // devices it reached.
  std::vector<std::size_t> audiences();
  std::vector<std::pair<std::string, std::string>> frames();  // (room, bytes)
  std::vector<std::string> dropped_frame_rooms();  // remote_frame_dropped calls
  std::vector<std::string> log_lines();
  std::size_t log_count(std::string_view prefix);

  // Waits until `pred` holds, checking it after every call recorded (and
  // every few milliseconds); `pred` runs without the recorder's lock.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = WAIT);
  std::size_t notice_count();
  std::size_t frame_count();

 private:
  bool holds(const std::string& room) const;  // under mutex_
  std::size_t audience(const std::string& room) const;  // under mutex_

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Notice> notices_;
  std::vector<std::size_t> audiences_;
  std::vector<std::pair<std::string, std::string>> frames_;
  std::vector<std::string> dropped_;
  std::vector<std::pair<std::string, std::uint64_t>> locals_;
  std::vector<std::string> log_;
};

}  // namespace pendra::test
