// The link's machinery.
//
// Threads: the relay's threads touch only the Inbox (a short mutex around a
// queue) and RemoteCounts (atomics); everything else belongs to the link's
// thread, the one worker that runs the link's io_context, and needs no lock.
// hiredis is used from that thread alone.
//
// States: connecting (both connections opening, set-up commands in flight)
// -> up -> down after any failure (connections closed, retried after the
// backoff) -> connecting ...; stopped for good when the node is destroyed.
// Every connection attempt has a new generation number; callbacks of older
// connections are ignored.
//
// Order: the relay's joins, leaves and frames go through one FIFO and are
// written to the command connection in that order. The heartbeat and the
// dead-node search are written directly, so they never wait behind queued
// frames.

#include "cluster/cluster_node.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "base/event_log.h"
#include "cluster/asio_hiredis.h"
#include "cluster/cluster_protocol.h"
#include "cluster/lua_scripts.h"
#include "cluster/room_view.h"

namespace pendra {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// Commands are handed to the command connection's output buffer while it
// holds less than this; the rest waits in the link's bounded queue. hiredis
// moves the unwritten rest of its buffer to the front after every partial
// write, so keeping the buffer short keeps that cheap.
constexpr std::size_t FEED_BYTES = 1u << 20;

// How long, and for how many frame bytes, a room's events wait for the relay
// to take in a join answer (see LinkCore::hold_room); beyond either, they are
// passed on anyway.
constexpr std::chrono::seconds HOLD_TIME{1};
constexpr std::size_t HOLD_BYTES = 8u << 20;

std::string_view reply_text(const redisReply* r) { return {r->str, r->len}; }

bool is_error(const redisReply* r) { return r->type == REDIS_REPLY_ERROR; }

// An element of an array reply, or null.
const redisReply* element(const redisReply* r, std::size_t i) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || i >= r->elements) return nullptr;
  return r->element[i];
}

std::optional<long long> integer_at(const redisReply* r, std::size_t i) {
  const redisReply* e = element(r, i);
  if (e == nullptr || e->type != REDIS_REPLY_INTEGER) return std::nullopt;
  return e->integer;
}

// The strings of an array reply.
std::vector<std::string> strings_of(const redisReply* r) {
  std::vector<std::string> out;
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type == REDIS_REPLY_STRING) out.emplace_back(reply_text(r->element[i]));
  }
  return out;
}

// Error texts come from the store or the system; keep the log line one line.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out;
}

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

// A join waiting for its answer. Answered exactly once, by whichever comes
// first: the script's reply, the timeout, the link dropping, or at once when
// the link is known to be down.
struct JoinWait {
  std::string room;
  boost::asio::any_io_executor ex;
  std::function<void(std::optional<ClusterJoinCounts>)> done;
  Clock::time_point deadline;
  std::atomic<bool> answered{false};

  // Runs `done` on `ex`, then `after` there too, unless answered already.
  void answer(std::optional<ClusterJoinCounts> counts, std::function<void()> after = nullptr) {
    if (answered.exchange(true)) return;
    auto run = [done = std::move(done), counts, after = std::move(after)]() mutable {
      done(counts);
      if (after) after();
    };
    if (ex) {
      boost::asio::post(ex, std::move(run));
    } else {
      run();
    }
  }
};

// One request of the relay, queued for the link's thread. Frames and
// membership changes share the queue, so a device's frames and its leave
// reach the store in the order the relay made them.
struct Entry {
  enum class Kind : std::uint8_t { kFrame, kJoin, kLeave };
  Kind kind = Kind::kFrame;
  std::string room;
  std::uint64_t conn_id = 0;
  std::shared_ptr<const std::string> frame;
  std::shared_ptr<JoinWait> wait;
  std::uint64_t bytes = 0;
};

// remote_members() for every thread: one atomic per four-digit code (the
// relay's rooms), a locked map for any other code. Written by the link's
// thread only; the lock is a leaf (nothing is called under it).
class RemoteCounts {
 public:
  std::size_t get(std::string_view room) const {
    if (int i = index(room); i >= 0) return four_digit_[i].load(std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    auto it = other_.find(std::string(room));
    return it == other_.end() ? 0 : it->second;
  }
  void set(std::string_view room, std::size_t n) {
    if (int i = index(room); i >= 0) {
      four_digit_[i].store(static_cast<std::uint32_t>(n), std::memory_order_release);
      return;
    }
    std::lock_guard lock(mutex_);
    if (n == 0) {
      other_.erase(std::string(room));
    } else {
      other_[std::string(room)] = n;
    }
  }

 private:
  static int index(std::string_view room) {
    if (room.size() != 4) return -1;
    int v = 0;
    for (char c : room) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  std::array<std::atomic<std::uint32_t>, 10000> four_digit_{};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> other_;
};

class LinkCore;

// One connection to the store.
struct RedisConn {
  LinkCore* core = nullptr;
  bool subscriber = false;
  std::uint64_t generation = 0;
  redisAsyncContext* ac = nullptr;  // null once hiredis freed it
  std::shared_ptr<AsioHiredis> adapter;
  bool subscribed = false;
  // Commands written and not yet answered, and when the last answer came
  // (or when the first of them was written): the store stalls when this
  // gets old.
  std::size_t outstanding = 0;
  Clock::time_point progress;

  void note_sent() {
    if (outstanding++ == 0) progress = Clock::now();
  }
  void note_reply() {
    if (outstanding > 0) --outstanding;
    progress = Clock::now();
  }
};

// A reply awaited on a connection. on_reply(null) means the connection is
// gone. Returns true when it sent itself again (and so lives on).
struct Reply {
  virtual ~Reply() = default;
  virtual bool on_reply(redisReply* r) = 0;
};

template <class F>
struct ReplyFn final : Reply {
  explicit ReplyFn(F f) : f(std::move(f)) {}
  bool on_reply(redisReply* r) override {
    f(r);
    return false;
  }
  F f;
};

template <class F>
Reply* make_reply(F f) {
  return new ReplyFn<F>(std::move(f));
}

class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(RedisUrl url, boost::asio::io_context& io, ClusterEvents& events, ClusterOptions options)
      : url_(std::move(url)),
        io_(io),
        events_(events),
        opt_(std::move(options)),
        node_(make_node_id(random_u64())),
        tick_(io),
        resolver_(io),
        backoff_(opt_.timings.backoff_initial) {
    if (!opt_.log) opt_.log = [](std::string_view line) { log_event(0, line); };
  }

  const std::string& node_id() const { return node_; }
  bool up() const { return up_.load(std::memory_order_acquire); }
  boost::asio::io_context& io() { return io_; }

  // ---- any thread ----

  void start() {
    boost::asio::post(io_, [self = shared_from_this()] {
      self->connect();
      self->schedule_tick();
    });
  }

  // No ClusterEvents call starts after this returns; one under way is
  // waited for.
  void silence() {
    std::lock_guard lock(events_mutex_);
    silenced_ = true;
  }

  void join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
            std::function<void(std::optional<ClusterJoinCounts>)> done) {
    auto wait = std::make_shared<JoinWait>();
    wait->room = room;
    wait->ex = std::move(ex);
    wait->done = std::move(done);
    wait->deadline = Clock::now() + opt_.timings.join_timeout;
    if (!is_cluster_room(room)) {
      wait->answer(std::nullopt);
      return;
    }
    // During an outage the relay is not kept waiting; the member is still
    // recorded, and registered once the link is back.
    if (outage_.load(std::memory_order_acquire)) wait->answer(std::nullopt);
    Entry e;
    e.kind = Entry::Kind::kJoin;
    e.room = room;
    e.conn_id = conn_id;
    e.wait = std::move(wait);
    e.bytes = CLUSTER_ENTRY_OVERHEAD_BYTES + room.size();
    push(std::move(e));
  }

  void leave(const std::string& room, std::uint64_t conn_id) {
    if (!is_cluster_room(room)) return;
    Entry e;
    e.kind = Entry::Kind::kLeave;
    e.room = room;
    e.conn_id = conn_id;
    e.bytes = CLUSTER_ENTRY_OVERHEAD_BYTES + room.size();
    push(std::move(e));
  }

  std::size_t remote_members(const std::string& room) const { return counts_.get(room); }

  bool publish_frame(const std::string& room, std::uint64_t sender, std::shared_ptr<const std::string> frame) {
    if (!frame || !is_cluster_room(room)) return false;
    Entry e;
    e.kind = Entry::Kind::kFrame;
    e.room = room;
    e.conn_id = sender;
    e.bytes = CLUSTER_ENTRY_OVERHEAD_BYTES + room.size() + frame->size();
    e.frame = std::move(frame);
    return push(std::move(e));
  }

  // ---- the link's thread ----

  // Sends the departure script (see ClusterLink::depart) and stops handing
  // queued requests, heartbeats and dead-node searches to the store, so
  // nothing re-registers the node behind the script. `done` is called once,
  // with the number of members removed, or nullopt when the link is not up
  // or the reply is not usable.
  void depart(std::function<void(std::optional<std::size_t>)> done) {
    departing_ = true;
    if (state_ != State::kUp) {
      done(std::nullopt);
      return;
    }
    call(Script::kDepart, {std::string(NODES_KEY), alive_key(node_), node_rooms_key(node_)}, {node_},
         [done = std::move(done)](redisReply* r) {
           if (r == nullptr || r->type != REDIS_REPLY_INTEGER || r->integer < 0) {
             done(std::nullopt);
             return;
           }
           done(static_cast<std::size_t>(r->integer));
         });
  }

  // Closes everything for good.
  void stop() {
    if (state_ == State::kStopped) return;
    state_ = State::kStopped;
    up_.store(false, std::memory_order_release);
    tick_.cancel();
    resolver_.cancel();
    close_connections();
    std::vector<std::shared_ptr<JoinWait>> waits;
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.accepting_frames = false;
      for (Entry& e : inbox_.entries) {
        if (e.wait) waits.push_back(std::move(e.wait));
      }
      inbox_.entries.clear();
      inbox_.bytes = 0;
      waits.insert(waits.end(), inbox_.waits.begin(), inbox_.waits.end());
      inbox_.waits.clear();
    }
    for (Entry& e : pending_) {
      if (e.wait) waits.push_back(std::move(e.wait));
    }
    pending_.clear();
    for (auto& w : waits) w->answer(std::nullopt);
    rooms_.clear();
    holding_.clear();
  }

 private:
  enum class State { kDown, kConnecting, kUp, kStopped };

  struct Room {
    explicit Room(const std::string& node) : view(node) {}
    std::unordered_set<std::uint64_t> local;  // this node's members, as the relay told
    RoomView view;
    // Changes whenever the view is reset, and a room dropped and made
    // again gets a new one, so that a snapshot requested before is not
    // taken for the new view.
    std::uint64_t epoch = 0;
    // Join answers on their way to the relay, and what the room's events
    // asked of the relay meanwhile (see hold_room).
    std::size_t answering = 0;
    Clock::time_point hold_until{};
    std::vector<std::pair<RoomNotice, std::shared_ptr<const std::string>>> held;  // a notice, or a frame
    std::size_t held_bytes = 0;
  };

  // The queue between the relay's threads and the link's thread.
  struct Inbox {
    std::mutex mutex;
    std::deque<Entry> entries;
    std::uint64_t bytes = 0;  // entries here and in pending_, not yet handed to the connection
    bool drain_posted = false;
    bool accepting_frames = false;  // the link is up
    std::deque<std::shared_ptr<JoinWait>> waits;  // by deadline, for the timeout
  };

  // A script call that falls back to EVAL when the store does not know the
  // script (SCRIPT FLUSH since the connection loaded it). The fallback is
  // sent after commands already queued; only a flush by hand causes it.
  struct ScriptCall final : Reply {
    LinkCore* core = nullptr;
    Script script = Script::kHeartbeat;
    int numkeys = 0;
    std::vector<std::string> args;
    std::function<void(redisReply*)> then;
    bool retried = false;

    bool on_reply(redisReply* r) override {
      if (r != nullptr && is_error(r) && !retried && reply_text(r).starts_with("NOSCRIPT")) {
        retried = true;
        core->send_script(this, true);  // sent again, or answered and deleted
        return true;
      }
      then(r);
      return false;
    }
  };

  // ---- queue ----

  bool push(Entry e) {
    bool post = false;
    {
      std::lock_guard lock(inbox_.mutex);
      if (e.kind == Entry::Kind::kFrame) {
        if (!inbox_.accepting_frames) return false;
        if (inbox_.bytes > 0 && inbox_.bytes + e.bytes > opt_.queue_limit_bytes) return false;
      }
      inbox_.bytes += e.bytes;
      if (e.wait && !e.wait->answered.load(std::memory_order_relaxed)) inbox_.waits.push_back(e.wait);
      inbox_.entries.push_back(std::move(e));
      if (!inbox_.drain_posted) {
        inbox_.drain_posted = true;
        post = true;
      }
    }
    if (post) boost::asio::post(io_, [self = shared_from_this()] { self->drain(); });
    return true;
  }

  // Hands queued entries on: to the store while up (as long as the command
  // connection's buffer is short), to the local table while down. While
  // connecting, entries wait, to be applied after the local members were
  // read again.
  void drain() {
    std::uint64_t done_bytes = 0;
    for (;;) {
      if (state_ == State::kStopped || state_ == State::kConnecting || departing_) break;
      if (state_ == State::kUp && !can_feed()) break;
      if (pending_.empty()) {
        std::lock_guard lock(inbox_.mutex);
        inbox_.bytes -= done_bytes;
        done_bytes = 0;
        if (inbox_.entries.empty()) {
          inbox_.drain_posted = false;
          return;
        }
        pending_.swap(inbox_.entries);
      }
      Entry e = std::move(pending_.front());
      pending_.pop_front();
      done_bytes += e.bytes;
      process(e);
    }
    if (done_bytes > 0) {
      std::lock_guard lock(inbox_.mutex);
      inbox_.bytes -= done_bytes;
    }
  }

  bool can_feed() const { return cmd_ && cmd_->ac != nullptr && sdslen(cmd_->ac->c.obuf) < FEED_BYTES; }

  void process(Entry& e) {
    switch (e.kind) {
      case Entry::Kind::kFrame:
        if (state_ == State::kUp) {
          send_frame(e);
        } else {
          ++lost_frames_;
        }
        break;
      case Entry::Kind::kJoin:
        process_join(e);
        break;
      case Entry::Kind::kLeave:
        process_leave(e);
        break;
    }
  }

  Room& room_for(const std::string& name) {
    auto it = rooms_.find(name);
    if (it == rooms_.end()) {
      it = rooms_.emplace(name, Room(node_)).first;
      it->second.epoch = next_epoch_++;
    }
    return it->second;
  }

  void drop_room(std::unordered_map<std::string, Room>::iterator it) {
    counts_.set(it->first, 0);
    holding_.erase(it->first);
    rooms_.erase(it);
  }

  // The relay takes a joining member into its room only when `done` runs,
  // on the connection's own executor, some time after the link answered.
  // A notice or frame of the room passed to the relay before that would miss
  // the new member: a device that joined on another node right after this
  // join's script would never be announced to it. So from the moment the
  // link prepares an answer until `done` has run (the returned function is
  // run after it), the room's notices and frames wait here, in order, at
  // most HOLD_TIME and HOLD_BYTES.
  std::function<void()> hold_room(const std::string& name, Room& room) {
    ++room.answering;
    room.hold_until = Clock::now() + HOLD_TIME;
    holding_.insert(name);
    return [weak = weak_from_this(), name, epoch = room.epoch] {
      if (auto self = weak.lock()) {
        boost::asio::post(self->io_, [self, name, epoch] { self->answer_taken(name, epoch); });
      }
    };
  }

  void answer_taken(const std::string& name, std::uint64_t epoch) {
    auto it = rooms_.find(name);
    if (it == rooms_.end() || it->second.epoch != epoch || it->second.answering == 0) return;
    if (--it->second.answering == 0) release_room(name, it->second);
  }

  // Passes on what waited for the room.
  void release_room(const std::string& name, Room& room) {
    room.answering = 0;
    holding_.erase(name);
    auto held = std::move(room.held);
    room.held.clear();
    room.held_bytes = 0;
    std::lock_guard lock(events_mutex_);
    if (silenced_) return;
    for (auto& [notice, frame] : held) {
      if (frame) {
        events_.remote_frame(name, std::move(frame));
      } else {
        tell(name, notice);
      }
    }
  }

  // Answers a join from the link's thread; the room's events wait until the
  // relay took the answer in.
  void answer_join(JoinWait& wait, std::optional<ClusterJoinCounts> counts) {
    if (wait.answered.load(std::memory_order_acquire)) return;
    std::function<void()> release;
    if (auto it = rooms_.find(wait.room); it != rooms_.end()) release = hold_room(it->first, it->second);
    wait.answer(counts, std::move(release));
  }

  void process_join(Entry& e) {
    Room& room = room_for(e.room);
    room.local.insert(e.conn_id);
    if (state_ != State::kUp) {
      e.wait->answer(std::nullopt);
      return;
    }
    // The member list is needed only until the view is live: the first
    // join's snapshot, then the events.
    const bool want_members = !room.view.live();
    const std::uint64_t epoch = room.epoch;
    std::string name = e.room;
    std::shared_ptr<JoinWait> wait = e.wait;
    call(Script::kJoin,
         {room_key(name), room_version_key(name), node_rooms_key(node_), std::string(NODES_KEY)},
         {node_, member_key(node_, e.conn_id), name, want_members ? "1" : "0"},
         [this, name, epoch, wait, want_members](redisReply* r) {
           if (r == nullptr) {
             wait->answer(std::nullopt);
             return;
           }
           std::optional<long long> version = integer_at(r, 0);
           std::optional<long long> before = integer_at(r, 1);
           std::optional<long long> after = integer_at(r, 2);
           if (!version || !before || !after || *before < 0 || *after < 0) {
             wait->answer(std::nullopt);
             fail_later(is_error(r) ? "Redis 返回错误：" + one_line(reply_text(r)) : "Redis 回复格式不对");
             return;
           }
           // The hold starts before the snapshot: its notices (events newer
           // than the snapshot, read before it) are for the new member too.
           std::function<void()> release;
           auto it = rooms_.find(name);
           if (it != rooms_.end() && !wait->answered.load(std::memory_order_acquire)) {
             release = hold_room(it->first, it->second);
           }
           if (want_members && it != rooms_.end() && it->second.epoch == epoch && !it->second.view.live()) {
             take_snapshot(it->first, it->second, static_cast<std::uint64_t>(*version), strings_of(element(r, 3)),
                           static_cast<std::size_t>(*after));
           }
           wait->answer(ClusterJoinCounts{static_cast<std::size_t>(*before), static_cast<std::size_t>(*after)},
                        std::move(release));
         });
  }

  void process_leave(Entry& e) {
    auto it = rooms_.find(e.room);
    bool last = true;
    if (it != rooms_.end()) {
      it->second.local.erase(e.conn_id);
      last = it->second.local.empty();
    }
    if (state_ == State::kUp) {
      call(Script::kLeave, {room_key(e.room), room_version_key(e.room), node_rooms_key(node_)},
           {node_, member_key(node_, e.conn_id), e.room, last ? "1" : "0"}, [this](redisReply* r) {
             if (r != nullptr && is_error(r)) fail_later("Redis 返回错误：" + one_line(reply_text(r)));
           });
    }
    // With no member here the store stops telling this node about the room.
    if (it != rooms_.end() && last) drop_room(it);
  }

  void send_frame(const Entry& e) {
    auto it = rooms_.find(e.room);
    if (it == rooms_.end()) return;  // no member here any more
    for (const auto& [node, keys] : it->second.view.nodes()) {
      std::string command = format_frame_publish(node_channel(node), node_, e.conn_id, e.room, *e.frame);
      if (cmd_->ac == nullptr ||
          redisAsyncFormattedCommand(cmd_->ac, &on_publish_reply, cmd_.get(), command.data(), command.size()) !=
              REDIS_OK) {
        ++lost_frames_;
        continue;
      }
      cmd_->note_sent();
    }
  }

  static void on_publish_reply(redisAsyncContext*, void* r, void* privdata) {
    auto* conn = static_cast<RedisConn*>(privdata);
    if (r == nullptr) {
      ++conn->core->lost_frames_;
      return;
    }
    conn->note_reply();
  }

  // ---- commands ----

  static void reply_trampoline(redisAsyncContext* ac, void* r, void* privdata) {
    auto* reply = static_cast<Reply*>(privdata);
    if (r != nullptr) static_cast<RedisConn*>(ac->data)->note_reply();
    if (!reply->on_reply(static_cast<redisReply*>(r))) delete reply;
  }

  // Sends `argv` on `conn`. When it cannot be sent (the connection is going
  // away) the reply is told at once, as it would be later.
  void send(RedisConn* conn, Reply* reply, const std::vector<std::string_view>& argv) {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    if (conn == nullptr || conn->ac == nullptr ||
        redisAsyncCommandArgv(conn->ac, &reply_trampoline, reply, static_cast<int>(argv.size()), ptrs.data(),
                              lens.data()) != REDIS_OK) {
      if (!reply->on_reply(nullptr)) delete reply;
      return;
    }
    conn->note_sent();
  }

  void call(Script script, std::vector<std::string> keys, std::vector<std::string> args,
            std::function<void(redisReply*)> then) {
    auto* c = new ScriptCall;
    c->core = this;
    c->script = script;
    c->numkeys = static_cast<int>(keys.size());
    c->args = std::move(keys);
    c->args.insert(c->args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    c->then = std::move(then);
    send_script(c, false);
  }

  // Sends EVALSHA (or EVAL with the text) for `c`. Returns true when sent;
  // otherwise `c` has been answered with null and deleted.
  bool send_script(ScriptCall* c, bool with_text) {
    std::string numkeys = std::to_string(c->numkeys);
    std::vector<std::string_view> argv;
    argv.reserve(3 + c->args.size());
    argv.push_back(with_text ? "EVAL" : "EVALSHA");
    argv.push_back(with_text ? script_body(c->script) : std::string_view(sha_[static_cast<int>(c->script)]));
    argv.push_back(numkeys);
    for (const std::string& a : c->args) argv.push_back(a);
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    if (!cmd_ || cmd_->ac == nullptr ||
        redisAsyncCommandArgv(cmd_->ac, &reply_trampoline, c, static_cast<int>(argv.size()), ptrs.data(),
                              lens.data()) != REDIS_OK) {
      c->then(nullptr);
      delete c;
      return false;
    }
    cmd_->note_sent();
    return true;
  }

  // ---- connecting ----

  void connect() {
    if (state_ == State::kStopped) return;
    state_ = State::kConnecting;
    ++generation_;
    connect_deadline_ = Clock::now() + opt_.timings.connect_timeout;
    boost::system::error_code ec;
    boost::asio::ip::make_address(url_.host, ec);
    if (!ec) {
      open(url_.host);
      return;
    }
    // Name resolution runs on Asio's resolver thread, never on a worker.
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [self = shared_from_this(), gen = generation_](const boost::system::error_code& ec,
                                                       boost::asio::ip::tcp::resolver::results_type results) {
          if (gen != self->generation_ || self->state_ != State::kConnecting) return;
          if (ec) {
            self->fail("无法解析主机名 " + self->url_.host + "：" + ec.message());
            return;
          }
          std::vector<std::string> v4, v6;
          for (const auto& entry : results) {
            auto address = entry.endpoint().address();
            (address.is_v4() ? v4 : v6).push_back(address.to_string());
          }
          v4.insert(v4.end(), v6.begin(), v6.end());
          if (v4.empty()) {
            self->fail("无法解析主机名 " + self->url_.host);
            return;
          }
          // Each attempt takes the next address, so an unreachable one is
          // not tried for ever.
          self->open(v4[self->attempt_++ % v4.size()]);
        });
  }

  std::unique_ptr<RedisConn> open_connection(const std::string& address, bool subscriber) {
    redisAsyncContext* ac = redisAsyncConnect(address.c_str(), url_.port);
    if (ac == nullptr) {
      last_error_ = "内存不足";
      return nullptr;
    }
    if (ac->err) {
      last_error_ = one_line(ac->errstr);
      redisAsyncFree(ac);
      return nullptr;
    }
    auto conn = std::make_unique<RedisConn>();
    conn->core = this;
    conn->subscriber = subscriber;
    conn->generation = generation_;
    conn->ac = ac;
    ac->data = conn.get();
    std::function<void()> after_write;
    if (!subscriber) {
      after_write = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
      };
    }
    boost::system::error_code ec;
    conn->adapter = AsioHiredis::attach(ac, io_, std::move(after_write), ec);
    if (!conn->adapter) {
      last_error_ = one_line(ec.message());
      redisAsyncFree(ac);
      return nullptr;
    }
    redisAsyncSetConnectCallback(ac, &on_connect);
    redisAsyncSetDisconnectCallback(ac, &on_disconnect);
    return conn;
  }

  static void on_connect(const redisAsyncContext* ac, int status) {
    auto* conn = static_cast<RedisConn*>(ac->data);
    if (status != REDIS_OK) {
      conn->ac = nullptr;  // hiredis frees it after this returns
      conn->core->fail_later(one_line(ac->errstr), conn->generation);
    }
  }

  static void on_disconnect(const redisAsyncContext* ac, int status) {
    auto* conn = static_cast<RedisConn*>(ac->data);
    conn->ac = nullptr;
    conn->core->fail_later(status == REDIS_OK ? std::string("连接已关闭") : one_line(ac->errstr), conn->generation);
  }

  // Opens both connections and sends the set-up: AUTH and SELECT as the URL
  // asks, a name for CLIENT LIST, the scripts (command connection) and this
  // node's channel (subscriber connection). The link is up when every
  // set-up reply is in.
  void open(const std::string& address) {
    cmd_ = open_connection(address, false);
    sub_ = cmd_ ? open_connection(address, true) : nullptr;
    if (!cmd_ || !sub_) {
      fail(last_error_);
      return;
    }
    setup_pending_ = 0;
    for (RedisConn* conn : {cmd_.get(), sub_.get()}) {
      if (url_.password) {
        if (url_.user.empty()) {
          setup(conn, {"AUTH", *url_.password});
        } else {
          setup(conn, {"AUTH", url_.user, *url_.password});
        }
      }
      setup(conn, {"CLIENT", "SETNAME", "pendra-" + node_ + (conn->subscriber ? "-sub" : "-cmd")});
    }
    if (url_.db != 0) setup(cmd_.get(), {"SELECT", std::to_string(url_.db)});
    for (int i = 0; i < SCRIPT_COUNT; ++i) {
      ++setup_pending_;
      std::vector<std::string_view> argv = {"SCRIPT", "LOAD", script_body(static_cast<Script>(i))};
      send(cmd_.get(), make_reply([this, i, gen = generation_](redisReply* r) {
             if (r == nullptr || gen != generation_) return;
             if (r->type != REDIS_REPLY_STRING) {
               fail_later(is_error(r) ? "Redis 返回错误：" + one_line(reply_text(r)) : "Redis 回复格式不对");
               return;
             }
             sha_[i] = std::string(reply_text(r));
             setup_step_done();
           }),
           argv);
    }
    // Subscribed for the node's whole life: no other command is sent on
    // this connection afterwards.
    ++setup_pending_;
    std::string channel = node_channel(node_);
    std::vector<std::string_view> argv = {"SUBSCRIBE", channel};
    std::vector<const char*> ptrs = {argv[0].data(), argv[1].data()};
    std::vector<std::size_t> lens = {argv[0].size(), argv[1].size()};
    if (redisAsyncCommandArgv(sub_->ac, &on_sub_message, sub_.get(), 2, ptrs.data(), lens.data()) != REDIS_OK) {
      fail("无法订阅频道");
      return;
    }
  }

  // One set-up command whose reply must not be an error.
  void setup(RedisConn* conn, std::vector<std::string> args) {
    ++setup_pending_;
    std::vector<std::string_view> argv(args.begin(), args.end());
    send(conn, make_reply([this, gen = generation_](redisReply* r) {
           if (r == nullptr || gen != generation_) return;
           if (is_error(r)) {
             fail_later("Redis 返回错误：" + one_line(reply_text(r)));
             return;
           }
           setup_step_done();
         }),
         argv);
  }

  void setup_step_done() {
    if (state_ != State::kConnecting || --setup_pending_ > 0) return;
    on_up();
  }

  // Messages on this node's channel, and the subscription's confirmation.
  static void on_sub_message(redisAsyncContext*, void* r, void* privdata) {
    auto* conn = static_cast<RedisConn*>(privdata);
    auto* reply = static_cast<redisReply*>(r);
    const redisReply* kind = element(reply, 0);
    if (kind == nullptr || kind->type != REDIS_REPLY_STRING) return;
    std::string_view k = reply_text(kind);
    LinkCore* core = conn->core;
    if (k == "message") {
      const redisReply* payload = element(reply, 2);
      if (payload != nullptr && payload->type == REDIS_REPLY_STRING && conn->generation == core->generation_) {
        core->on_message(reply_text(payload));
      }
    } else if (k == "subscribe" && !conn->subscribed) {
      conn->subscribed = true;
      conn->note_reply();
      if (conn->generation == core->generation_) core->setup_step_done();
    }
  }

  // Every set-up reply is in: read the local members again, register them
  // (one script per room, which also takes the room's snapshot), drop this
  // node's members of other rooms, and open the queue.
  void on_up() {
    state_ = State::kUp;
    up_.store(true, std::memory_order_release);
    outage_.store(false, std::memory_order_release);
    backoff_ = opt_.timings.backoff_initial;
    const Clock::time_point now = Clock::now();
    heartbeat_outstanding_ = false;
    reap_outstanding_ = false;
    first_heartbeat_ = true;
    send_heartbeat();
    next_reap_ = now + opt_.timings.reap_interval;

    std::vector<std::pair<std::string, std::uint64_t>> members;
    {
      std::lock_guard lock(events_mutex_);
      if (!silenced_) members = events_.local_members();
    }
    for (auto& [name, room] : rooms_) room.local.clear();
    std::size_t count = 0;
    for (auto& [name, conn_id] : members) {
      if (!is_cluster_room(name)) continue;
      if (room_for(name).local.insert(conn_id).second) ++count;
    }
    resync_members_ = count;
    resync_rooms(true);
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.accepting_frames = true;
    }
    drain();
  }

  // Registers every local member again and takes fresh snapshots; members
  // of rooms this node no longer holds are removed.
  void resync_rooms(bool after_outage) {
    std::vector<std::string> kept;
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      Room& room = it->second;
      if (room.local.empty()) {
        counts_.set(it->first, 0);
        holding_.erase(it->first);
        it = rooms_.erase(it);
        continue;
      }
      if (room.answering > 0) release_room(it->first, room);
      room.view.reset_for_resync();
      room.epoch = next_epoch_++;
      kept.push_back(it->first);
      ++it;
    }
    resync_pending_ = kept.size();
    for (const std::string& name : kept) send_sync(name, after_outage);
    std::vector<std::string> prune_args = {node_};
    prune_args.insert(prune_args.end(), kept.begin(), kept.end());
    call(Script::kPrune, {node_rooms_key(node_)}, std::move(prune_args), [this](redisReply* r) {
      if (r != nullptr && is_error(r)) fail_later("Redis 返回错误：" + one_line(reply_text(r)));
    });
    grace_end_ = Clock::now() + opt_.timings.resync_grace;
    grace_active_ = true;
    if (after_outage && resync_pending_ == 0) resync_done();
  }

  void send_sync(const std::string& name, bool after_outage) {
    Room& room = rooms_.at(name);
    std::vector<std::string> args = {node_, name};
    for (std::uint64_t conn_id : room.local) args.push_back(member_key(node_, conn_id));
    call(Script::kSync, {room_key(name), room_version_key(name), node_rooms_key(node_), std::string(NODES_KEY)},
         std::move(args), [this, name, epoch = room.epoch, after_outage, gen = generation_](redisReply* r) {
           if (r == nullptr || gen != generation_) return;
           std::optional<long long> version = integer_at(r, 0);
           std::optional<long long> members = integer_at(r, 1);
           if (!version || !members) {
             fail_later(is_error(r) ? "Redis 返回错误：" + one_line(reply_text(r)) : "Redis 回复格式不对");
             return;
           }
           auto it = rooms_.find(name);
           if (it != rooms_.end() && it->second.epoch == epoch) {
             take_snapshot(it->first, it->second, static_cast<std::uint64_t>(*version), strings_of(element(r, 2)),
                           static_cast<std::size_t>(*members));
           }
           if (after_outage && resync_pending_ > 0 && --resync_pending_ == 0) resync_done();
         });
  }

  void resync_done() {
    if (!outage_logged_) return;
    outage_logged_ = false;
    opt_.log("Redis 连接已恢复 已重新登记成员数=" + std::to_string(resync_members_));
  }

  void take_snapshot(const std::string& name, Room& room, std::uint64_t version, const std::vector<std::string>& keys,
                     std::size_t members) {
    std::vector<RoomNotice> notices = room.view.apply_snapshot(version, keys, members);
    counts_.set(name, room.view.remote_count());
    deliver(name, room, notices);
  }

  void on_message(std::string_view message) {
    if (message.empty()) return;
    if (message[0] == 'F') {
      std::optional<FrameEnvelope> env = decode_frame_envelope(message);
      if (!env || env->node == node_) return;
      auto it = rooms_.find(std::string(env->room));
      if (it == rooms_.end() || it->second.local.empty()) return;
      Room& room = it->second;
      auto frame = std::make_shared<const std::string>(env->frame);
      if (room.answering > 0) {
        room.held_bytes += frame->size();
        room.held.emplace_back(RoomNotice{}, std::move(frame));
        if (room.held_bytes > HOLD_BYTES) release_room(it->first, room);
        return;
      }
      std::lock_guard lock(events_mutex_);
      if (!silenced_) events_.remote_frame(it->first, std::move(frame));
    } else if (message[0] == 'M') {
      std::optional<MembershipEvent> event = decode_membership_event(message);
      if (!event) return;
      auto it = rooms_.find(event->room);
      if (it == rooms_.end() || it->second.local.empty()) return;
      std::vector<RoomNotice> notices = it->second.view.apply_event(*event);
      counts_.set(it->first, it->second.view.remote_count());
      deliver(it->first, it->second, notices);
    }
  }

  // Tells the relay, after remote_members() already shows the change (a
  // device told of a new peer may send to it at once), or keeps the notices
  // while the room waits for a join answer to be taken in.
  void deliver(const std::string& name, Room& room, const std::vector<RoomNotice>& notices) {
    if (notices.empty()) return;
    if (room.answering > 0) {
      for (const RoomNotice& n : notices) room.held.emplace_back(n, nullptr);
      return;
    }
    std::lock_guard lock(events_mutex_);
    if (silenced_) return;
    for (const RoomNotice& n : notices) tell(name, n);
  }

  // One notice to the relay; the caller holds events_mutex_.
  void tell(const std::string& room, const RoomNotice& n) {
    if (n.kind == RoomNotice::Kind::kJoined) {
      events_.remote_peer_joined(room, n.value);
    } else {
      events_.remote_peer_left(room, n.value);
    }
  }

  // ---- heartbeat and dead nodes ----

  void send_heartbeat() {
    heartbeat_outstanding_ = true;
    next_heartbeat_ = Clock::now() + opt_.timings.heartbeat_interval;
    call(Script::kHeartbeat, {std::string(NODES_KEY), alive_key(node_)},
         {node_, std::to_string(opt_.timings.heartbeat_ttl.count())}, [this, gen = generation_](redisReply* r) {
           if (r == nullptr || gen != generation_) return;
           heartbeat_outstanding_ = false;
           if (r->type != REDIS_REPLY_INTEGER) {
             fail_later(is_error(r) ? "Redis 返回错误：" + one_line(reply_text(r)) : "Redis 回复格式不对");
             return;
           }
           const bool first = first_heartbeat_;
           first_heartbeat_ = false;
           // The heartbeat had expired: other nodes may have removed this
           // node's members meanwhile. Register them again.
           if (!first && r->integer == 0 && state_ == State::kUp) {
             std::size_t count = 0;
             for (const auto& [name, room] : rooms_) count += room.local.size();
             opt_.log("本节点心跳曾超时，已重新登记成员数=" + std::to_string(count));
             resync_rooms(false);
           }
         });
  }

  void send_reap() {
    reap_outstanding_ = true;
    next_reap_ = Clock::now() + opt_.timings.reap_interval;
    call(Script::kReap, {std::string(NODES_KEY)}, {node_}, [this, gen = generation_](redisReply* r) {
      if (r == nullptr || gen != generation_) return;
      reap_outstanding_ = false;
      if (r->type != REDIS_REPLY_ARRAY) {
        if (is_error(r)) fail_later("Redis 返回错误：" + one_line(reply_text(r)));
        return;
      }
      for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
        const redisReply* node = r->element[i];
        const redisReply* removed = r->element[i + 1];
        if (node->type != REDIS_REPLY_STRING || removed->type != REDIS_REPLY_INTEGER) continue;
        opt_.log("已清理失联节点 节点=" + one_line(reply_text(node)) + " 移除成员数=" + std::to_string(removed->integer));
      }
    });
  }

  // ---- failure ----

  // From inside hiredis callbacks, which must not free their context: the
  // failure is handled on the next turn of the loop.
  void fail_later(std::string reason) { fail_later(std::move(reason), generation_); }
  void fail_later(std::string reason, std::uint64_t gen) {
    boost::asio::post(io_, [self = shared_from_this(), reason = std::move(reason), gen] {
      if (gen == self->generation_) self->fail(reason);
    });
  }

  // The link is down: close both connections, answer waiting joins, drop
  // queued frames, log once per outage, and try again after the backoff.
  void fail(const std::string& reason) {
    if (state_ == State::kDown || state_ == State::kStopped) return;
    state_ = State::kDown;
    up_.store(false, std::memory_order_release);
    outage_.store(true, std::memory_order_release);
    ++generation_;
    resolver_.cancel();

    std::vector<std::shared_ptr<JoinWait>> waits;
    std::uint64_t dropped_bytes = 0;
    auto drop_frames = [&](std::deque<Entry>& q) {
      std::deque<Entry> kept;
      for (Entry& e : q) {
        if (e.kind == Entry::Kind::kFrame) {
          ++lost_frames_;
          dropped_bytes += e.bytes;
        } else {
          kept.push_back(std::move(e));
        }
      }
      q.swap(kept);
    };
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.accepting_frames = false;
      drop_frames(inbox_.entries);
      drop_frames(pending_);
      inbox_.bytes -= dropped_bytes;
      waits.assign(inbox_.waits.begin(), inbox_.waits.end());
      inbox_.waits.clear();
    }
    close_connections();
    for (auto& w : waits) w->answer(std::nullopt);
    resync_pending_ = 0;
    grace_active_ = false;

    if (!outage_logged_) {
      outage_logged_ = true;
      opt_.log("Redis 连接已断开，仅转发本节点内的消息 原因=" + (reason.empty() ? std::string("未知") : reason) +
               " 未送达的跨节点数据帧=" + std::to_string(lost_frames_));
    }
    lost_frames_ = 0;
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min<Clock::duration>(backoff_ * 2, opt_.timings.backoff_max);
    drain();
  }

  void close_connections() {
    for (std::unique_ptr<RedisConn>* slot : {&cmd_, &sub_}) {
      if (!*slot) continue;
      if (redisAsyncContext* ac = (*slot)->ac) {
        (*slot)->ac = nullptr;
        redisAsyncFree(ac);  // runs the callbacks still waiting, with no reply
      }
      slot->reset();
    }
  }

  // ---- timer ----

  void schedule_tick() {
    tick_.expires_after(opt_.timings.tick);
    tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->state_ == State::kStopped) return;
      self->on_tick();
      self->schedule_tick();
    });
  }

  void on_tick() {
    const Clock::time_point now = Clock::now();
    expire_waits(now);
    if (departing_) return;
    if (!holding_.empty()) {
      std::vector<std::string> due;
      for (const std::string& name : holding_) {
        auto it = rooms_.find(name);
        if (it == rooms_.end() || now >= it->second.hold_until) due.push_back(name);
      }
      for (const std::string& name : due) {
        auto it = rooms_.find(name);
        if (it == rooms_.end()) {
          holding_.erase(name);
        } else {
          release_room(name, it->second);
        }
      }
    }
    switch (state_) {
      case State::kConnecting:
        if (now >= connect_deadline_) fail("连接超时");
        break;
      case State::kDown:
        if (now >= retry_at_) connect();
        break;
      case State::kUp:
        if (cmd_ && cmd_->outstanding > 0 && now - cmd_->progress > opt_.timings.stall_timeout) {
          fail("Redis 无响应");
          break;
        }
        if (now >= next_heartbeat_ && !heartbeat_outstanding_) send_heartbeat();
        if (now >= next_reap_ && !reap_outstanding_) send_reap();
        if (grace_active_ && now >= grace_end_) {
          grace_active_ = false;
          for (auto& [name, room] : rooms_) {
            std::vector<RoomNotice> notices = room.view.expire_stale();
            if (notices.empty()) continue;
            counts_.set(name, room.view.remote_count());
            deliver(name, room, notices);
          }
        }
        break;
      case State::kStopped:
        break;
    }
  }

  void expire_waits(Clock::time_point now) {
    std::vector<std::shared_ptr<JoinWait>> expired;
    {
      std::lock_guard lock(inbox_.mutex);
      while (!inbox_.waits.empty() && (inbox_.waits.front()->answered.load(std::memory_order_relaxed) ||
                                       inbox_.waits.front()->deadline <= now)) {
        expired.push_back(std::move(inbox_.waits.front()));
        inbox_.waits.pop_front();
      }
    }
    for (auto& w : expired) answer_join(*w, std::nullopt);
  }

  // Fixed.
  RedisUrl url_;
  boost::asio::io_context& io_;
  ClusterEvents& events_;
  ClusterOptions opt_;
  const std::string node_;

  // Shared with the relay's threads.
  Inbox inbox_;
  RemoteCounts counts_;
  std::atomic<bool> up_{false};
  std::atomic<bool> outage_{false};  // the link dropped and is not back: joins are answered at once
  // Held around every ClusterEvents call, so that silence() can wait for
  // one under way. The relay never holds it: its calls into the link do not
  // take it.
  std::mutex events_mutex_;
  bool silenced_ = false;

  // The link's thread only.
  State state_ = State::kDown;
  std::uint64_t generation_ = 0;  // of the current connections; older callbacks are ignored
  std::unique_ptr<RedisConn> cmd_;
  std::unique_ptr<RedisConn> sub_;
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
  bool outage_logged_ = false;
  bool departing_ = false;  // depart() was called: the process is about to end
  std::uint64_t lost_frames_ = 0;
  std::string last_error_;
  std::array<std::string, SCRIPT_COUNT> sha_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_set<std::string> holding_;  // rooms with answering > 0
  std::deque<Entry> pending_;  // taken from the inbox, not yet processed
  std::uint64_t next_epoch_ = 1;
};

}  // namespace detail

ClusterNode::ClusterNode(std::shared_ptr<detail::LinkCore> core) : core_(std::move(core)) {}

ClusterNode::~ClusterNode() {
  core_->silence();
  boost::asio::io_context& io = core_->io();
  if (io.get_executor().running_in_this_thread()) {
    core_->stop();
    return;
  }
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  boost::asio::post(io, [core = core_, stopped] {
    core->stop();
    stopped->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
}

const std::string& ClusterNode::node_id() const { return core_->node_id(); }
bool ClusterNode::connected() const { return core_->up(); }

void ClusterNode::join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
                       std::function<void(std::optional<ClusterJoinCounts>)> done) {
  core_->join(room, conn_id, std::move(ex), std::move(done));
}

void ClusterNode::leave(const std::string& room, std::uint64_t conn_id) { core_->leave(room, conn_id); }

std::size_t ClusterNode::remote_members(const std::string& room) const { return core_->remote_members(room); }

bool ClusterNode::publish_frame(const std::string& room, std::uint64_t sender_conn_id,
                                std::shared_ptr<const std::string> frame) {
  return core_->publish_frame(room, sender_conn_id, std::move(frame));
}

std::optional<std::size_t> ClusterNode::depart(std::chrono::milliseconds bound) {
  auto removed = std::make_shared<std::promise<std::optional<std::size_t>>>();
  std::future<std::optional<std::size_t>> answer = removed->get_future();
  boost::asio::post(core_->io(), [core = core_, removed] {
    core->depart([removed](std::optional<std::size_t> n) { removed->set_value(n); });
  });
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::unique_ptr<ClusterNode> start_cluster(const RedisUrl& url, WorkerPool& workers, ClusterEvents& events,
                                           ClusterOptions options) {
  auto core = std::make_shared<detail::LinkCore>(url, workers.next_context(), events, std::move(options));
  core->start();
  return std::make_unique<ClusterNode>(std::move(core));
}

}  // namespace pendra
