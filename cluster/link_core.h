#pragma once
// The link's machinery behind ClusterNode (cluster_node.h).
//
// Threads: the relay's threads touch only the LinkQueue and RemoteCounts
// (link_queue.h); everything else belongs to the link's thread, the one
// thread that runs the link's io_context (none of the workers), and needs
// no lock. hiredis is used
// from that thread alone (redis_session.h).
//
// The class's work is in two files, by what it serves:
//  - cluster_node.cpp: the relay's requests (joins, leaves, frames) taken
//    from the queue and turned into scripts and publishes, and the room
//    table's results passed to the relay;
//  - liveness.cpp: connecting, backoff, set-up, resync after the link came
//    back, the heartbeat, the dead-node clean-up, the timer and failures.
//
// States: connecting (both connections opening, set-up commands in flight)
// -> up -> down after any failure (connections closed, retried after the
// backoff) -> connecting ...; stopped for good when the node is destroyed.
// Every connection attempt has a new generation number; callbacks of older
// connections are ignored.
//
// Order: the relay's leaves and frames go through one FIFO and are written
// to the command connection in that order, so a device's frames reach Redis
// before its leave. Joins jump the FIFO onto the control connection, with
// the heartbeat, the probe, the dead-node checks and the resync: none of
// them waits behind frames. A join needs no place among frames: its device
// sends nothing before it is answered, and its leave comes after that. It
// does need its place after this node's earlier leaves of the same room
// (their counts), so while one is queued or unanswered the join keeps its
// place in the FIFO and goes on the command connection too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cluster/cluster_node.h"
#include "cluster/cluster_protocol.h"
#include "cluster/link_queue.h"
#include "cluster/frame_sequence.h"
#include "cluster/outage_ledger.h"
#include "cluster/redis_session.h"
#include "cluster/room_table.h"

namespace pendra::detail {

class LinkCore final : public std::enable_shared_from_this<LinkCore>, private SessionListener, private RoomSink {
 public:
  using Clock = std::chrono::steady_clock;

  LinkCore(RedisUrl url, boost::asio::io_context& io, ClusterEvents& events, ClusterOptions options);

  const std::string& node_id() const { return node_; }
  bool up() const { return up_.load(std::memory_order_acquire); }
  boost::asio::io_context& io() { return io_; }

  // ---- any thread ----

  // Starts connecting on the link's thread.
  void start();
  // No ClusterEvents call starts after this returns; one under way is
  // waited for.
  void silence();

  void join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
            std::function<void(std::optional<ClusterJoinCounts>)> done);
  bool leave(const std::string& room, std::uint64_t conn_id, bool tell_here);
  std::size_t remote_members(const std::string& room) const { return counts_.get(room); }
  bool publish_frame(const std::string& room, std::uint64_t sender, std::shared_ptr<const std::string> frame);

  // ---- the link's thread ----

  // Sends the departure script (see ClusterLink::depart) and stops handing
  // queued requests, heartbeats and dead-node searches to the store, so
  // nothing re-registers the node behind the script. `done` is called once,
  // with the number of members removed, or nullopt when the link is not up
  // or the reply is not usable.
  void depart(std::function<void(std::optional<std::size_t>)> done);

  // Closes everything for good.
  void stop();

 private:
  enum class State { kDown, kConnecting, kUp, kStopped };

  // ---- requests (cluster_node.cpp) ----

  // Hands queued entries on: joins at once, the rest to the store while up
  // (as long as the command connection's buffer is short and no resync is
  // waited for), to the local table while down. While connecting, entries
  // wait, to be applied after the local members were read again.
  void drain();
  bool can_feed() const;
  void process(Entry& e);
  // Sends the join on `session`: the control connection, or the command
  // connection when it must stay behind a leave of its room.
  void process_join(Entry& e, RedisSession* session);
  // Whether a leave (or a join kept behind one) of `room` by this node is
  // queued or not yet answered: a join of the room must not overtake it, or
  // its counts would include a member this node already let go.
  bool leave_ahead(const std::string& room) const;
  void process_leave(Entry& e);
  // Adds the frame `e` (one that crosses whole) to the message being built
  // for every other node holding members of its room; a message that
  // reaches BATCH_BYTES goes at once.
  void batch_frame(const Entry& e);
  // Hands every message being built to the command connection.
  void send_batches();
  // Sends the large frame `e` in pieces to every other node holding members
  // of its room, as far as the command connection's buffer allows. Returns
  // true when all is handed over; false when more is to go once hiredis has
  // written (the same entry is fed again then).
  bool feed_frame(const Entry& e);
  // A piece of a frame from another node.
  void on_piece(const FramePiece& p);
  // Another node applied this node's join of `room` at `version`.
  void on_ack(std::string_view message);
  // Answers the joins whose acknowledgements are all in, or overdue.
  void settle_acks(Clock::time_point now);
  // Answers a join from the link's thread: the answer takes its place in
  // the room's order at `version` (see room_table.h), and the room's later
  // events wait until the relay took it in. Once per join.
  void answer_join(const std::shared_ptr<JoinWait>& wait, std::optional<ClusterJoinCounts> counts,
                   std::uint64_t version = UNKNOWN_VERSION);
  // The function that tells the table, on the link's thread, that a join
  // answer given under a hold of `room` at `epoch` was taken in.
  std::function<void()> on_answer_taken(const std::string& room, std::uint64_t epoch);

  // Runs `work` (room table calls) under events_mutex_, inside the relay's
  // remote_batch: the deliveries it makes are passed on together.
  void batched(const std::function<void()>& work);
  // RoomSink: the table's results, passed to the relay under events_mutex_.
  void remote_count(const std::string& room, std::size_t n, std::uint64_t version) override;
  void deliver(const std::string& room, std::vector<RoomDelivery> items) override;
  void frame_without_room(const std::string& room, std::shared_ptr<const std::string> frame) override;

  // ---- liveness (liveness.cpp) ----

  void connect();
  // Opens both connections and sends the set-up.
  void open(const std::string& address);
  // One set-up command whose reply must not be an error.
  void setup(RedisSession* session, std::vector<std::string> args);
  void setup_step_done();
  // Every set-up reply is in.
  void on_up();
  // Registers every local member again and takes fresh snapshots.
  void resync_rooms(bool after_outage);
  void send_sync(const RoomTable::Kept& room, bool after_outage);
  void resync_done();
  void send_heartbeat();
  // Publishes a probe on this node's own channel, unless one is out: the
  // subscriber connection must hear it within the stall limit.
  void send_probe();
  void send_reap();
  // Reads `node`'s rooms and removes its members from them; the last of
  // `left` to finish ends the round.
  void reap_node(const std::string& node, std::uint64_t gen, std::shared_ptr<std::size_t> left);
  // A plain command on the control connection; `then` gets null when it
  // cannot be sent or the connection goes.
  void command(std::vector<std::string> args, std::function<void(redisReply*)> then);
  // From inside hiredis callbacks, which must not free their context: the
  // failure is handled on the next turn of the loop.
  void fail_later(std::string reason);
  void fail_later(std::string reason, std::uint64_t gen);
  // The link is down: close both connections, answer waiting joins, drop
  // queued frames, log once per outage, and try again after the backoff.
  void fail(const std::string& reason);
  void close_connections();
  void schedule_tick();
  void on_tick();
  void expire_waits(Clock::time_point now);
  // Runs a script on the control connection (call) or on `session`.
  void call(Script script, std::vector<std::string> keys, std::vector<std::string> args,
            std::function<void(redisReply*)> then);
  void call_on(RedisSession* session, Script script, std::vector<std::string> keys, std::vector<std::string> args,
               std::function<void(redisReply*)> then);

  // SessionListener
  void session_failed(std::string reason, std::uint64_t generation) override;
  void session_subscribed(std::uint64_t generation) override;
  void session_message(std::uint64_t generation, std::string_view payload) override;
  void publish_lost(std::uint32_t frames) override;
  void publish_unheard(std::uint32_t frames) override;
  void session_wrote() override;

  // Fixed.
  RedisUrl url_;
  boost::asio::io_context& io_;
  ClusterEvents& events_;
  ClusterOptions opt_;
  const std::string node_;

  // Shared with the relay's threads.
  LinkQueue queue_;
  RemoteCounts counts_;
  std::atomic<bool> up_{false};
  std::atomic<bool> outage_{false};  // the link dropped and is not back: joins are answered at once
  // Held around every ClusterEvents call, so that silence() can wait for
  // one under way. The relay never holds it: its calls into the link do not
  // take it.
  std::mutex events_mutex_;
  bool silenced_ = false;
  bool batching_ = false;  // inside batched(), which holds events_mutex_ (the link's thread)

  // The link's thread only.
  State state_ = State::kDown;
  std::uint64_t generation_ = 0;  // of the current connections; older callbacks are ignored
  // Three connections: the command connection carries the ordered stream
  // (frames and leaves, in the relay's order); the control connection
  // carries what must never wait behind frames (joins, heartbeat, probe,
  // dead-node checks, resync); the subscriber connection hears this node's
  // channel.
  std::unique_ptr<RedisSession> cmd_;
  std::unique_ptr<RedisSession> ctl_;
  std::unique_ptr<RedisSession> sub_;
  // The ordered stream waits for the resync's syncs (see resync_rooms).
  bool ordered_blocked_ = false;
  // The messages of frames being built, by receiving node: filled from the
  // frames queued back to back, and all handed over before anything else of
  // the ordered stream (a leave, a large frame) and before drain() returns.
  struct Outgoing {
    FrameBatchWriter writer;
    bool open = false;
  };
  std::map<std::string, Outgoing, std::less<>> batches_;
  std::size_t batch_bytes_ = 0;  // in the open messages
  // The large frame at the front of the ordered stream, while it is fed.
  struct Feeding {
    std::vector<std::string> nodes;
    std::vector<std::uint64_t> sequences;  // the frame's number for each node
    std::size_t piece = 0;
  };
  std::optional<Feeding> feeding_;
  // Frames of other nodes being joined from their pieces, by sending node
  // (a node sends one frame's pieces at a time): at most one frame, up to
  // 64 MiB, per node.
  struct Assembly {
    std::uint64_t sender = 0;
    std::uint32_t count = 0;
    std::uint32_t next = 0;
    std::string room;
    std::string bytes;
    // The frame's place in the room's order, fixed when its first piece
    // came: a join whose event comes between the pieces came after it.
    std::uint64_t after = 0;
  };
  std::unordered_map<std::string, Assembly> assembling_;
  std::uint64_t incomplete_frames_ = 0;  // not yet logged
  // Frames numbered to and from the other nodes, and those of theirs that
  // never arrived here (not yet logged).
  FrameSequence sequence_;
  std::uint64_t missing_frames_ = 0;
  // Joins answered by Redis whose answer waits until every other node that
  // held members of the room has applied them (acknowledged on this node's
  // channel), by (room, version); and acknowledgements that came before
  // their join's reply.
  struct AckWait {
    std::shared_ptr<JoinWait> wait;
    ClusterJoinCounts counts;
    std::vector<std::string> pending;  // nodes
    Clock::time_point deadline;
  };
  std::map<std::pair<std::string, std::uint64_t>, AckWait> ack_waits_;
  std::set<std::tuple<std::string, std::uint64_t, std::string>> early_acks_;
  // Leaves sent on the command connection and not yet answered, by room.
  std::unordered_map<std::string, std::size_t> leaves_in_flight_;
  bool resync_after_outage_ = false;
  bool departing_ = false;  // depart() was called: the process is about to end
  boost::asio::steady_timer tick_;
  boost::asio::ip::tcp::resolver resolver_;
  std::size_t attempt_ = 0;
  Clock::duration backoff_;
  Clock::time_point retry_at_{};
  Clock::time_point connect_deadline_{};
  Clock::time_point next_heartbeat_{};
  Clock::time_point next_reap_{};
  Clock::time_point grace_end_{};
  bool grace_active_ = false;
  int setup_pending_ = 0;
  bool heartbeat_outstanding_ = false;
  bool reap_outstanding_ = false;
  bool first_heartbeat_ = true;
  std::size_t resync_pending_ = 0;
  std::size_t resync_members_ = 0;
  OutageLedger outage_log_;
  // When the probe the subscriber has not yet heard was sent.
  std::optional<Clock::time_point> probe_sent_;
  // Frames whose PUBLISH reached no subscriber, not yet logged, and when
  // that was last logged.
  std::uint64_t unheard_frames_ = 0;
  Clock::time_point unheard_logged_{};
  std::string last_error_;
  ScriptShas sha_;
  // What this node has seen of another node's heartbeat since its link came
  // up, by its own clock.
  struct Peer {
    std::optional<Clock::time_point> expires;        // when the heartbeat seen last runs out
    std::optional<Clock::time_point> missing_since;  // first seen missing, while it still is
    std::uint64_t removed = 0;                       // members removed so far, while reaping it
  };
  std::unordered_map<std::string, Peer> peers_;
  RoomTable rooms_;
  std::deque<Entry> pending_;  // taken from the queue, not yet processed
};

}  // namespace pendra::detail
