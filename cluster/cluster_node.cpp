// The link's handling of the relay's requests, and the facade the relay
// holds. The rest of LinkCore (connecting, heartbeat, clean-up) is in
// liveness.cpp; see link_core.h for the threads and states.

#include "cluster/cluster_node.h"

#include <algorithm>
#include <future>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>

#include <hiredis/hiredis.h>

#include "base/event_log.h"
#include "base/metrics.h"
#include "cluster/cluster_protocol.h"
#include "cluster/link_core.h"

namespace pendra {
namespace detail {
namespace {

// Commands are handed to the command connection's output buffer while it
// holds less than this; the rest waits in the link's bounded queue. hiredis
// moves the unwritten rest of its buffer to the front after every partial
// write, so keeping the buffer short keeps that cheap.
constexpr std::size_t FEED_BYTES = 1u << 20;

// Frames queued back to back go to each node in messages of up to about
// this many bytes: one PUBLISH, one reply and one message on the receiving
// side for a burst, where each frame alone costs Redis, and both nodes, a
// command's worth of work. Only what is already queued is put together, so
// no frame waits for company.
constexpr std::size_t BATCH_BYTES = 256u << 10;

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

LinkCore::LinkCore(RedisUrl url, boost::asio::io_context& io, ClusterEvents& events, ClusterOptions options)
    : url_(std::move(url)),
      io_(io),
      events_(events),
      opt_(std::move(options)),
      node_(make_node_id(random_u64())),
      queue_(opt_.queue_limit_bytes,
             [this] { wake_after_input(io_.get_executor(), [self = shared_from_this()] { self->drain(); }); }),
      tick_(io),
      resolver_(io),
      backoff_(opt_.timings.backoff_initial),
      rooms_(node_, *this) {
  if (!opt_.log) opt_.log = [](std::string_view line) { log_event(0, line); };
}

void LinkCore::start() {
  boost::asio::post(io_, [self = shared_from_this()] {
    self->connect();
    self->schedule_tick();
  });
}

void LinkCore::silence() {
  std::lock_guard lock(events_mutex_);
  silenced_ = true;
}

void LinkCore::join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
                    std::function<void(std::optional<ClusterJoinCounts>)> done) {
  auto wait = std::make_shared<JoinWait>();
  wait->room = room;
  wait->conn_id = conn_id;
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
  queue_.push(std::move(e));
}

bool LinkCore::leave(const std::string& room, std::uint64_t conn_id, bool tell_here) {
  if (!is_cluster_room(room)) return false;
  Entry e;
  e.kind = Entry::Kind::kLeave;
  e.room = room;
  e.conn_id = conn_id;
  e.tell_here = tell_here;
  e.bytes = CLUSTER_ENTRY_OVERHEAD_BYTES + room.size();
  queue_.push(std::move(e));
  return true;
}

bool LinkCore::publish_frame(const std::string& room, std::uint64_t sender, std::shared_ptr<const std::string> frame) {
  if (!frame || !is_cluster_room(room)) return false;
  Entry e;
  e.kind = Entry::Kind::kFrame;
  e.room = room;
  e.conn_id = sender;
  e.bytes = CLUSTER_ENTRY_OVERHEAD_BYTES + room.size() + frame->size();
  e.frame = std::move(frame);
  // Read now, as the relay hands the frame over right after delivering it
  // here: its place in the room's order is what this node knew then.
  e.version = counts_.version(room);
  return queue_.push(std::move(e));
}

void LinkCore::depart(std::function<void(std::optional<std::size_t>)> done) {
  departing_ = true;
  if (state_ != State::kUp) {
    done(std::nullopt);
    return;
  }
  // The rooms Redis lists for this node, then one script that names their
  // keys; both on the control connection, which nothing else holds up.
  auto finish = std::make_shared<std::function<void(std::optional<std::size_t>)>>(std::move(done));
  command({"SMEMBERS", node_rooms_key(node_)}, [this, finish](redisReply* r) {
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY) {
      (*finish)(std::nullopt);
      return;
    }
    std::vector<std::string> keys = {std::string(NODES_KEY), alive_key(node_), node_rooms_key(node_)};
    std::vector<std::string> args = {node_};
    for (std::string& room : strings_of(r)) {
      keys.push_back(room_key(room));
      keys.push_back(room_version_key(room));
      keys.push_back(room_holders_key(room));
      args.push_back(std::move(room));
    }
    call(Script::kDepart, std::move(keys), std::move(args), [finish](redisReply* r) {
      if (r == nullptr || r->type != REDIS_REPLY_INTEGER || r->integer < 0) {
        (*finish)(std::nullopt);
        return;
      }
      (*finish)(static_cast<std::size_t>(r->integer));
    });
  });
}

void LinkCore::stop() {
  if (state_ == State::kStopped) return;
  state_ = State::kStopped;
  up_.store(false, std::memory_order_release);
  tick_.cancel();
  resolver_.cancel();
  close_connections();
  for (auto& w : queue_.close(pending_)) w->answer(std::nullopt);
  for (auto& [key, ack] : ack_waits_) ack.wait->answer(std::nullopt);
  ack_waits_.clear();
  rooms_.clear();
}

void LinkCore::drain() {
  std::uint64_t done_bytes = 0;
  for (;;) {
    if (state_ == State::kStopped || state_ == State::kConnecting || departing_) break;
    std::deque<Entry> fresh;
    const bool more = queue_.take(fresh, done_bytes);
    done_bytes = 0;
    for (Entry& e : fresh) {
      if (e.kind == Entry::Kind::kJoin && !leave_ahead(e.room)) {
        done_bytes += e.bytes;
        process_join(e, ctl_.get());
      } else {
        pending_.push_back(std::move(e));
      }
    }
    while (!pending_.empty() && (state_ != State::kUp || (can_feed() && !ordered_blocked_))) {
      Entry& e = pending_.front();
      if (state_ == State::kUp && e.kind == Entry::Kind::kFrame) {
        if (!feeding_ && piece_count(e.frame->size()) == 1) {
          batch_frame(e);
        } else {
          send_batches();
          if (!feed_frame(e)) break;  // more once written
        }
      } else {
        send_batches();  // what the relay queued before it goes first
        process(e);
      }
      done_bytes += e.bytes;
      pending_.pop_front();
    }
    send_batches();
    if (!more) break;
  }
  queue_.settle(done_bytes);
}

bool LinkCore::can_feed() const {
  return cmd_ && cmd_->usable() && cmd_->buffered() + batch_bytes_ < FEED_BYTES;
}

void LinkCore::process(Entry& e) {
  switch (e.kind) {
    case Entry::Kind::kFrame:
      outage_log_.lost();  // the link is down (frames are fed while up)
      break;
    case Entry::Kind::kJoin:
      process_join(e, cmd_.get());  // behind a leave of its room: in order with it
      break;
    case Entry::Kind::kLeave:
      process_leave(e);
      break;
  }
}

std::function<void()> LinkCore::on_answer_taken(const std::string& room, std::uint64_t epoch) {
  return [weak = weak_from_this(), room, epoch] {
    if (auto self = weak.lock()) {
      boost::asio::post(self->io_, [self, room, epoch] { self->rooms_.answer_taken(room, epoch); });
    }
  };
}

void LinkCore::answer_join(const std::shared_ptr<JoinWait>& wait, std::optional<ClusterJoinCounts> counts,
                           std::uint64_t version) {
  if (wait->placed || wait->answered.load(std::memory_order_acquire)) return;
  wait->placed = true;
  if (!counts) rooms_.answered_alone(wait->room, wait->conn_id);
  const Clock::time_point until = Clock::now() + ROOM_HOLD_TIME;
  std::optional<std::uint64_t> epoch = wait->hold_epoch;
  if (!epoch) epoch = rooms_.hold(wait->room, until);
  if (!epoch) {
    wait->answer(counts);
    return;
  }
  rooms_.answered(wait->room, *epoch, wait->conn_id, version, until,
                  [wait, counts, after = on_answer_taken(wait->room, *epoch)]() mutable {
                    wait->answer(counts, std::move(after));
                  });
}

bool LinkCore::leave_ahead(const std::string& room) const {
  if (auto it = leaves_in_flight_.find(room); it != leaves_in_flight_.end() && it->second > 0) return true;
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Entry& p) { return p.kind != Entry::Kind::kFrame && p.room == room; });
}

void LinkCore::process_join(Entry& e, RedisSession* session) {
  // The member list is needed only until the view is live: the first
  // join's snapshot, then the events.
  const bool want_members = rooms_.add_local(e.room, e.conn_id);
  // Answered already (or now) without the shared counts: the link was down
  // when the relay asked.
  if (state_ != State::kUp || e.wait->answered.load(std::memory_order_acquire)) {
    rooms_.answered_alone(e.room, e.conn_id);
  }
  if (state_ != State::kUp) {
    e.wait->answer(std::nullopt);
    return;
  }
  const std::uint64_t epoch = *rooms_.epoch(e.room);
  std::string name = e.room;
  std::shared_ptr<JoinWait> wait = e.wait;
  // The room's events wait from now: one published after this join on
  // Redis may reach this node before the join's reply does, and is for the
  // new member too. The hold lasts until the answer was taken in (or the
  // join's deadline and the usual hold time after it).
  if (!wait->answered.load(std::memory_order_acquire)) {
    wait->hold_epoch = rooms_.hold(name, wait->deadline + ROOM_HOLD_TIME);
  }
  call_on(session, Script::kJoin,
       {room_key(name), room_version_key(name), node_rooms_key(node_), std::string(NODES_KEY), room_holders_key(name),
        alive_key(node_)},
       {node_, member_key(node_, e.conn_id), name, want_members ? "1" : "0"},
       [this, name, epoch, wait, want_members](redisReply* r) {
         if (r == nullptr) {
           answer_join(wait, std::nullopt);
           return;
         }
         std::optional<long long> version = integer_at(r, 0);
         std::optional<long long> before = integer_at(r, 1);
         std::optional<long long> after = integer_at(r, 2);
         if (!version || !before || !after || *before < 0 || *after < 0) {
           answer_join(wait, std::nullopt);
           fail_later(reply_failure(r));
           return;
         }
         // The snapshot's notices (events newer than it, read before it)
         // are held with the rest: they are for the new member too.
         if (want_members) {
           rooms_.snapshot(name, epoch, static_cast<std::uint64_t>(*version), strings_of(reply_element(r, 3)),
                           static_cast<std::size_t>(*after));
         }
         // The answer waits until the other nodes holding members have
         // applied the join: a frame their devices send once this device
         // is told it joined then reaches it. Bounded by the stall limit.
         const ClusterJoinCounts counts{static_cast<std::size_t>(*before), static_cast<std::size_t>(*after)};
         const auto v = static_cast<std::uint64_t>(*version);
         AckWait ack{wait, counts, {}, Clock::now() + opt_.timings.stall_timeout};
         for (std::string& node : strings_of(reply_element(r, 4))) {
           if (early_acks_.erase({name, v, node}) == 0) ack.pending.push_back(std::move(node));
         }
         if (ack.pending.empty()) {
           answer_join(wait, counts, v);
           return;
         }
         wait->replied = true;
         ack_waits_[{name, v}] = std::move(ack);
       });
}

void LinkCore::process_leave(Entry& e) {
  const bool up = state_ == State::kUp;
  // The members still here hear of it in the room's order: when the
  // leave's event comes back on this node's channel, or now while the link
  // is down (as one node alone would tell them).
  if (!rooms_.remove_local(e.room, e.conn_id) && e.tell_here) rooms_.leave_here(e.room, e.conn_id, up);
  if (up) {
    // On the command connection, after the member's frames. Whether it was
    // the node's last member there is decided on Redis, in Redis's order.
    ++leaves_in_flight_[e.room];
    call_on(cmd_.get(), Script::kLeave,
            {room_key(e.room), room_version_key(e.room), node_rooms_key(node_), room_holders_key(e.room)},
            {node_, member_key(node_, e.conn_id), e.room},
            [this, room = e.room, conn_id = e.conn_id](redisReply* r) {
              if (auto it = leaves_in_flight_.find(room); it != leaves_in_flight_.end() && --it->second == 0) {
                leaves_in_flight_.erase(it);
              }
              // {removed, still a holder}: the event reaches this node only
              // when both are 1; otherwise nothing will place the notice.
              std::optional<long long> removed = integer_at(r, 0);
              std::optional<long long> holder = integer_at(r, 1);
              if (removed != 1 || holder != 1) rooms_.leave_settled(room, conn_id);
              if (r != nullptr && is_error(r)) fail_later(reply_failure(r));
            });
  }
}

void LinkCore::batch_frame(const Entry& e) {
  const auto* holders = rooms_.holders(e.room);
  // The relay counted members elsewhere when it handed the frame over, but
  // no other node holds any now (the last one left meanwhile): the frame
  // reaches nobody there, and is logged with those nobody heard.
  if (holders == nullptr || holders->empty()) {
    ++unheard_frames_;
    return;
  }
  for (const auto& [node, members] : *holders) {
    auto it = batches_.find(node);
    if (it == batches_.end()) it = batches_.emplace(node, Outgoing{}).first;
    Outgoing& out = it->second;
    if (!out.open) {
      out.writer.start(node_channel(node));
      out.open = true;
    }
    const std::size_t before = out.writer.bytes();
    out.writer.add(e.conn_id, e.version, e.room, *e.frame);
    batch_bytes_ += out.writer.bytes() - before;
  }
  for (auto& [node, out] : batches_) {
    if (out.open && out.writer.bytes() >= BATCH_BYTES) {
      // Every open message goes then, not only the full one: what waits
      // for Redis is then all in the connection's buffer, where the
      // feeding bound sees it.
      send_batches();
      break;
    }
  }
}

void LinkCore::send_batches() {
  if (batch_bytes_ == 0) return;
  for (auto& [node, out] : batches_) {
    if (!out.open) continue;
    out.open = false;
    const auto frames = static_cast<std::uint32_t>(out.writer.frames());
    const std::uint64_t first = sequence_.next_for(node, frames);
    if (cmd_ && cmd_->send_publish(out.writer.finish(node_, first), frames)) {
      sequence_.handed(node, first + frames - 1);
      metrics::add(metrics::Counter::cluster_frames_sent, frames);
    } else {
      outage_log_.lost(frames);
    }
    // A message far above the usual size (one large frame) does not keep
    // its buffer.
    out.writer.trim(2 * BATCH_BYTES);
  }
  batch_bytes_ = 0;
}

bool LinkCore::feed_frame(const Entry& e) {
  if (!feeding_) {
    feeding_.emplace();
    feeding_->nodes = rooms_.nodes(e.room);
    for (const std::string& node : feeding_->nodes) feeding_->sequences.push_back(sequence_.next_for(node));
    // The relay counted members elsewhere when it handed the frame over,
    // but no other node holds any now (the last one left meanwhile): the
    // frame reaches nobody there, and is logged with those nobody heard.
    if (feeding_->nodes.empty()) ++unheard_frames_;
  }
  const std::size_t count = piece_count(e.frame->size());
  // Piece by piece, each to every node, while the command connection's
  // buffer is short: hiredis then holds about FEED_BYTES plus a piece per
  // node, and the frame itself stays one shared copy.
  while (feeding_->piece < count) {
    if (!can_feed()) return false;
    for (std::size_t i = 0; i < feeding_->nodes.size(); ++i) {
      const std::string& node = feeding_->nodes[i];
      const std::uint64_t sequence = feeding_->sequences[i];
      std::string command = format_piece_publish(node_channel(node), node_, e.conn_id, sequence, e.version, e.room,
                                                 static_cast<std::uint32_t>(feeding_->piece),
                                                 static_cast<std::uint32_t>(count), *e.frame);
      // A node that missed one piece misses the frame: count it once.
      if (cmd_->send_publish(command, feeding_->piece == 0 ? 1 : 0)) {
        if (feeding_->piece == 0) {
          sequence_.handed(node, sequence);
          metrics::add(metrics::Counter::cluster_frames_sent);
        }
      } else if (feeding_->piece == 0) {
        outage_log_.lost();
      }
    }
    ++feeding_->piece;
  }
  feeding_.reset();
  return true;
}

void LinkCore::on_piece(const FramePiece& p) {
  if (p.index == 0) missing_frames_ += sequence_.arrived(p.node, p.sequence);
  Assembly& a = assembling_[std::string(p.node)];
  const bool fits = p.index == a.next && p.sender == a.sender && p.count == a.count && p.room == a.room;
  if (!fits) {
    // A piece 0 while another frame was incomplete, or a piece out of turn:
    // its node lost the rest (its link dropped mid-frame).
    if (a.next > 0) ++incomplete_frames_;
    a = Assembly{};
    if (p.index != 0) {
      ++incomplete_frames_;
      return;
    }
    a.sender = p.sender;
    a.count = p.count;
    a.room = std::string(p.room);
    a.after = std::min(p.version, rooms_.heard(a.room));
    a.bytes.reserve(std::size_t{p.count} * FRAME_PIECE_BYTES);
  }
  a.bytes.append(p.bytes);
  if (++a.next < a.count) return;
  metrics::add(metrics::Counter::cluster_frames_received);
  auto frame = std::make_shared<const std::string>(std::move(a.bytes));
  std::string room = std::move(a.room);
  const std::uint64_t after = a.after;
  assembling_.erase(std::string(p.node));
  rooms_.frame(room, std::move(frame), after);
}

void LinkCore::publish_lost(std::uint32_t frames) { outage_log_.lost(frames); }

void LinkCore::publish_unheard(std::uint32_t frames) { unheard_frames_ += frames; }

void LinkCore::session_wrote() { drain(); }

void LinkCore::session_message(std::uint64_t generation, std::string_view message) {
  if (generation != generation_ || message.empty()) return;
  if (message[0] == 'H') {
    probe_sent_.reset();  // the subscriber hears this node's own probe
  } else if (message[0] == 'F') {
    std::optional<FrameBatch> batch = decode_frame_batch(message);
    if (!batch || batch->node == node_) return;
    missing_frames_ += sequence_.arrived(batch->node, batch->first_sequence, batch->frames.size());
    metrics::add(metrics::Counter::cluster_frames_received, batch->frames.size());
    batched([&] {
      for (const FrameRecord& f : batch->frames) {
        rooms_.frame(std::string(f.room), std::make_shared<const std::string>(f.frame), f.version);
      }
    });
  } else if (message[0] == 'P') {
    std::optional<FramePiece> piece = decode_frame_piece(message);
    if (piece && piece->node != node_) on_piece(*piece);
  } else if (message[0] == 'S') {
    std::optional<SequenceMark> mark = decode_sequence_mark(message);
    if (mark && mark->node != node_) missing_frames_ += sequence_.marked(mark->node, mark->sequence);
  } else if (message[0] == 'M') {
    std::optional<MembershipEvent> event = decode_membership_event(message);
    if (!event) return;
    rooms_.event(*event);
    // Another node's join, applied here: tell that node, whose answer to
    // its device waits for it. Also when this node holds no member there
    // any more (its last one's leave has not run on Redis yet, so Redis
    // still counts it): it has nothing to apply, and no frame of the room
    // will come from it, so the answer need not wait the stall limit for it.
    if (event->publisher != node_ && !event->added.empty()) {
      command({"PUBLISH", node_channel(event->publisher),
               "A" + node_ + " " + event->room + " " + std::to_string(event->version)},
              [](redisReply*) {});
    }
  } else if (message[0] == 'A') {
    on_ack(message);
  }
}

void LinkCore::on_ack(std::string_view message) {
  // "A" <node> " " <room> " " <version>
  std::size_t s1 = message.find(' ');
  std::size_t s2 = s1 == std::string_view::npos ? s1 : message.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return;
  std::string node(message.substr(1, s1 - 1));
  std::string room(message.substr(s1 + 1, s2 - s1 - 1));
  std::uint64_t version = 0;
  for (char c : message.substr(s2 + 1)) {
    if (c < '0' || c > '9') return;
    version = version * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto it = ack_waits_.find({room, version});
  if (it == ack_waits_.end()) {
    // Before its join's reply (the two come on different connections).
    // Bounded: a reply that never comes takes the link down, which clears
    // these.
    if (early_acks_.size() < 100000) early_acks_.emplace(room, version, node);
    return;
  }
  std::erase(it->second.pending, node);
  if (it->second.pending.empty()) {
    AckWait done = std::move(it->second);
    ack_waits_.erase(it);
    answer_join(done.wait, done.counts, version);
  }
}

void LinkCore::settle_acks(Clock::time_point now) {
  for (auto it = ack_waits_.begin(); it != ack_waits_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    // A node that does not acknowledge within the stall limit is dead or
    // cut off: the answer goes without it (it will be found dead, or
    // resync).
    AckWait done = std::move(it->second);
    const std::uint64_t version = it->first.second;
    it = ack_waits_.erase(it);
    answer_join(done.wait, done.counts, version);
  }
}

void LinkCore::remote_count(const std::string& room, std::size_t n, std::uint64_t version) {
  counts_.set(room, n, version);
}

void LinkCore::batched(const std::function<void()>& work) {
  std::lock_guard lock(events_mutex_);
  // Cleared however the work ends: an exception is caught by the thread's
  // loop, which goes on serving.
  struct Batching {
    bool& on;
    explicit Batching(bool& b) : on(b) { on = true; }
    ~Batching() { on = false; }
  } batching(batching_);
  if (silenced_) {
    work();  // the table still follows; deliver() passes nothing on
  } else {
    events_.remote_batch(work);
  }
}

void LinkCore::deliver(const std::string& room, std::vector<RoomDelivery> items) {
  std::unique_lock lock(events_mutex_, std::defer_lock);
  if (!batching_) lock.lock();
  if (silenced_) return;
  for (RoomDelivery& d : items) {
    if (d.frame) {
      events_.remote_frame(room, std::move(d.frame), d.to ? *d.to : ClusterRecipients{});
    } else if (d.notice.kind == RoomNotice::Kind::kJoined) {
      events_.remote_peer_joined(room, d.notice.value, d.to ? *d.to : ClusterRecipients{});
    } else if (d.notice.kind == RoomNotice::Kind::kLeftHere) {
      events_.peer_left_here(room, d.notice.value);
    } else {
      events_.remote_peer_left(room, d.notice.value, d.to ? *d.to : ClusterRecipients{});
    }
  }
}

void LinkCore::frame_without_room(const std::string& room, std::shared_ptr<const std::string> frame) {
  std::unique_lock lock(events_mutex_, std::defer_lock);
  if (!batching_) lock.lock();
  if (!silenced_) events_.remote_frame_dropped(room, std::move(frame));
}

}  // namespace detail

ClusterNode::ClusterNode(std::unique_ptr<boost::asio::io_context> io, std::shared_ptr<detail::LinkCore> core,
                         std::function<void(const char* what)> on_exception)
    : io_(std::move(io)), core_(std::move(core)) {
  thread_ = std::thread([io = io_.get(), on_exception = std::move(on_exception)] {
    auto guard = boost::asio::make_work_guard(*io);
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        on_exception(e.what());
      }
    }
  });
}

ClusterNode::~ClusterNode() {
  core_->silence();
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  boost::asio::post(*io_, [core = core_, stopped] {
    core->stop();
    stopped->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
  io_->stop();
  thread_.join();
}

const std::string& ClusterNode::node_id() const { return core_->node_id(); }
bool ClusterNode::connected() const { return core_->up(); }

void ClusterNode::join(const std::string& room, std::uint64_t conn_id, boost::asio::any_io_executor ex,
                       std::function<void(std::optional<ClusterJoinCounts>)> done) {
  core_->join(room, conn_id, std::move(ex), std::move(done));
}

bool ClusterNode::leave(const std::string& room, std::uint64_t conn_id, bool tell_here) {
  return core_->leave(room, conn_id, tell_here);
}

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

std::unique_ptr<ClusterNode> start_cluster(const RedisUrl& url, ClusterEvents& events, ClusterOptions options) {
  std::function<void(const char*)> on_exception = options.on_exception;
  if (!on_exception) {
    on_exception = [](const char* what) { write_stderr_line(std::string("事件循环任务异常：") + what); };
  }
  // Down until the first connection to the store is set up.
  metrics::set_cluster_link_up(0);
  // One thread runs this context.
  auto io = std::make_unique<boost::asio::io_context>(1);
  auto core = std::make_shared<detail::LinkCore>(url, *io, events, std::move(options));
  core->start();
  return std::make_unique<ClusterNode>(std::move(io), std::move(core), std::move(on_exception));
}

}  // namespace pendra
