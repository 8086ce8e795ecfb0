// The link's liveness: connecting (with backoff), the set-up of both
// connections, registering every local member again once the link is back,
// the heartbeat, the dead-node clean-up, the timer and failures. Runs on the
// link's thread; see link_core.h.

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <hiredis/hiredis.h>

#include "base/metrics.h"
#include "cluster/cluster_protocol.h"
#include "cluster/link_core.h"

namespace pendra::detail {

void LinkCore::call(Script script, std::vector<std::string> keys, std::vector<std::string> args,
                    std::function<void(redisReply*)> then) {
  call_on(ctl_.get(), script, std::move(keys), std::move(args), std::move(then));
}

void LinkCore::call_on(RedisSession* session, Script script, std::vector<std::string> keys,
                       std::vector<std::string> args, std::function<void(redisReply*)> then) {
  if (session == nullptr) {
    then(nullptr);
    return;
  }
  session->call(sha_, script, std::move(keys), std::move(args), std::move(then));
}

void LinkCore::command(std::vector<std::string> args, std::function<void(redisReply*)> then) {
  std::vector<std::string_view> argv(args.begin(), args.end());
  Reply* reply = make_reply(std::move(then));
  if (!ctl_) {
    if (!reply->on_reply(nullptr)) delete reply;
    return;
  }
  ctl_->send(reply, argv);
}

// ---- connecting ----

void LinkCore::connect() {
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

// Opens the three connections and sends the set-up: AUTH and SELECT as the
// URL asks, a name for CLIENT LIST, the scripts (loaded once, on the command
// connection: Redis keeps them for every connection) and this node's channel
// (subscriber connection). The link is up when every set-up reply is in.
void LinkCore::open(const std::string& address) {
  cmd_ = RedisSession::open(address, url_.port, io_, false, generation_, *this, last_error_);
  ctl_ = cmd_ ? RedisSession::open(address, url_.port, io_, false, generation_, *this, last_error_) : nullptr;
  sub_ = ctl_ ? RedisSession::open(address, url_.port, io_, true, generation_, *this, last_error_) : nullptr;
  if (!cmd_ || !ctl_ || !sub_) {
    fail(last_error_);
    return;
  }
  setup_pending_ = 0;
  for (RedisSession* session : {cmd_.get(), ctl_.get(), sub_.get()}) {
    if (url_.password) {
      if (url_.user.empty()) {
        setup(session, {"AUTH", *url_.password});
      } else {
        setup(session, {"AUTH", url_.user, *url_.password});
      }
    }
    const char* role = session->subscriber() ? "-sub" : session == ctl_.get() ? "-ctl" : "-cmd";
    setup(session, {"CLIENT", "SETNAME", "pendra-" + node_ + role});
  }
  if (url_.db != 0) {
    setup(cmd_.get(), {"SELECT", std::to_string(url_.db)});
    setup(ctl_.get(), {"SELECT", std::to_string(url_.db)});
  }
  for (int i = 0; i < SCRIPT_COUNT; ++i) {
    ++setup_pending_;
    std::vector<std::string_view> argv = {"SCRIPT", "LOAD", script_body(static_cast<Script>(i))};
    cmd_->send(make_reply([this, i, gen = generation_](redisReply* r) {
                 if (r == nullptr || gen != generation_) return;
                 if (r->type != REDIS_REPLY_STRING) {
                   fail_later(reply_failure(r));
                   return;
                 }
                 sha_[i] = std::string(reply_text(r));
                 setup_step_done();
               }),
               argv);
  }
  // Subscribed for the node's whole life: no other command is sent on this
  // connection afterwards.
  ++setup_pending_;
  if (!sub_->subscribe(node_channel(node_))) {
    fail("无法订阅频道");
    return;
  }
}

void LinkCore::setup(RedisSession* session, std::vector<std::string> args) {
  ++setup_pending_;
  std::vector<std::string_view> argv(args.begin(), args.end());
  session->send(make_reply([this, gen = generation_](redisReply* r) {
                  if (r == nullptr || gen != generation_) return;
                  if (is_error(r)) {
                    fail_later(reply_failure(r));
                    return;
                  }
                  setup_step_done();
                }),
                argv);
}

void LinkCore::setup_step_done() {
  if (state_ != State::kConnecting || --setup_pending_ > 0) return;
  on_up();
}

void LinkCore::session_subscribed(std::uint64_t generation) {
  if (generation == generation_) setup_step_done();
}

void LinkCore::session_failed(std::string reason, std::uint64_t generation) {
  fail_later(std::move(reason), generation);
}

// Every set-up reply is in: read the local members again, register them (one
// script per room, which also takes the room's snapshot), drop this node's
// members of other rooms, and open the queue.
void LinkCore::on_up() {
  state_ = State::kUp;
  up_.store(true, std::memory_order_release);
  metrics::set_cluster_link_up(1);
  outage_.store(false, std::memory_order_release);
  backoff_ = opt_.timings.backoff_initial;
  const Clock::time_point now = Clock::now();
  heartbeat_outstanding_ = false;
  reap_outstanding_ = false;
  first_heartbeat_ = true;
  probe_sent_.reset();
  // What was seen of the other nodes' heartbeats before the link dropped
  // says nothing now: each gets a whole TTL, from now, to show one.
  peers_.clear();
  send_heartbeat();
  next_reap_ = now + opt_.timings.reap_interval;

  std::vector<std::pair<std::string, std::uint64_t>> members;
  {
    std::lock_guard lock(events_mutex_);
    if (!silenced_) members = events_.local_members();
  }
  resync_members_ = rooms_.reset_locals(members);
  resync_rooms(true);
  queue_.accept_frames(true);
  drain();
}

// Registers every local member again and takes fresh snapshots; members of
// rooms this node no longer holds are removed.
void LinkCore::resync_rooms(bool after_outage) {
  std::vector<RoomTable::Kept> kept = rooms_.begin_resync();
  resync_pending_ = kept.size();
  // The syncs go on the control connection, leaves on the command
  // connection: a leave must not reach Redis before the sync that would put
  // its member back, so the command connection's stream waits for them.
  ordered_blocked_ = resync_pending_ > 0;
  resync_after_outage_ = resync_after_outage_ || after_outage;
  for (const RoomTable::Kept& room : kept) send_sync(room, after_outage);
  // The rooms Redis still lists for this node that it no longer holds. Read
  // after the syncs; when the reply comes, every room the table holds then
  // is kept (a join processed meanwhile included), and the prune is sent
  // before anything later of this node.
  command({"SMEMBERS", node_rooms_key(node_)}, [this, gen = generation_](redisReply* r) {
    if (r == nullptr || gen != generation_) return;
    if (r->type != REDIS_REPLY_ARRAY) {
      fail_later(reply_failure(r));
      return;
    }
    std::vector<std::string> held = rooms_.names();
    std::vector<std::string> keys = {node_rooms_key(node_)};
    std::vector<std::string> args = {node_};
    for (std::string& room : strings_of(r)) {
      if (std::find(held.begin(), held.end(), room) != held.end()) continue;
      keys.push_back(room_key(room));
      keys.push_back(room_version_key(room));
      keys.push_back(room_holders_key(room));
      args.push_back(std::move(room));
    }
    if (args.size() == 1) return;
    call(Script::kPrune, std::move(keys), std::move(args), [this](redisReply* r) {
      if (r != nullptr && is_error(r)) fail_later(reply_failure(r));
    });
  });
  grace_end_ = Clock::now() + opt_.timings.resync_grace;
  grace_active_ = true;
  if (resync_pending_ == 0) resync_done();
}

void LinkCore::send_sync(const RoomTable::Kept& room, bool) {
  std::vector<std::string> args = {node_, room.room};
  for (std::uint64_t conn_id : room.members) args.push_back(member_key(node_, conn_id));
  const std::string& name = room.room;
  call(Script::kSync,
       {room_key(name), room_version_key(name), node_rooms_key(node_), std::string(NODES_KEY), room_holders_key(name),
        alive_key(node_)},
       std::move(args), [this, name, epoch = room.epoch, gen = generation_](redisReply* r) {
         if (r == nullptr || gen != generation_) return;
         std::optional<long long> version = integer_at(r, 0);
         std::optional<long long> members = integer_at(r, 1);
         if (!version || !members) {
           fail_later(reply_failure(r));
           return;
         }
         rooms_.snapshot(name, epoch, static_cast<std::uint64_t>(*version), strings_of(reply_element(r, 2)),
                         static_cast<std::size_t>(*members));
         if (resync_pending_ > 0 && --resync_pending_ == 0) resync_done();
       });
}

void LinkCore::resync_done() {
  ordered_blocked_ = false;
  if (resync_after_outage_) {
    resync_after_outage_ = false;
    if (std::optional<std::string> line = outage_log_.restored(resync_members_)) opt_.log(*line);
  }
  drain();
}

// ---- heartbeat and dead nodes ----

void LinkCore::send_heartbeat() {
  heartbeat_outstanding_ = true;
  const Clock::time_point sent = Clock::now();
  next_heartbeat_ = sent + opt_.timings.heartbeat_interval;
  send_probe();
  // The frame marks go on the command connection, behind the frames they
  // count, so that a receiver reads them after those frames.
  for (const auto& [node, sequence] : sequence_.take_marks()) {
    cmd_->send_formatted(format_publish(node_channel(node), encode_sequence_mark(node_, sequence)));
  }
  call(Script::kHeartbeat, {std::string(NODES_KEY), alive_key(node_)},
       {node_, std::to_string(opt_.timings.heartbeat_ttl.count())}, [this, gen = generation_, sent](redisReply* r) {
         if (r == nullptr || gen != generation_) return;
         heartbeat_outstanding_ = false;
         // The store's round trip as the link sees it: one small script,
         // queued behind whatever the command connection was sending.
         metrics::observe(metrics::Histogram::redis_round_trip, Clock::now() - sent);
         if (r->type != REDIS_REPLY_INTEGER) {
           fail_later(reply_failure(r));
           return;
         }
         const bool first = first_heartbeat_;
         first_heartbeat_ = false;
         // The heartbeat had expired: other nodes may have removed this
         // node's members meanwhile. Register them again.
         if (!first && r->integer == 0 && state_ == State::kUp) {
           opt_.log("本节点心跳曾超时，已重新登记成员数=" + std::to_string(rooms_.local_count()));
           resync_rooms(false);
         }
       });
}

// Dead nodes, in three steps on the command connection: the registered
// nodes, the time each one's heartbeat has left (PTTL), and for each node
// found dead its rooms, then one script that removes its members from them.
//
// Dead means, by this node's own clock: the heartbeat is missing, and either
// it was seen alive since the link came up and the time it had left then has
// passed, or it has been seen missing for a whole TTL. Redis's own expiry is
// not trusted alone: a Redis restored from a snapshot, or a replica promoted,
// shows every heartbeat expired at once, and the nodes need a moment to come
// back and refresh theirs.
// The subscriber connection only ever reads, so a connection that stopped
// delivering (a middlebox that dropped it without a word, a Redis that lost
// the subscription) would otherwise go unnoticed for ever: this node would
// hear of no other node again. With every heartbeat it publishes a probe on
// its own channel from the command connection; the probe must come back on
// the subscriber connection within the stall limit, and must reach exactly
// one subscriber (its own).
void LinkCore::send_probe() {
  if (probe_sent_) return;
  probe_sent_ = Clock::now();
  command({"PUBLISH", node_channel(node_), "H"}, [this, gen = generation_](redisReply* r) {
    if (r == nullptr || gen != generation_) return;
    if (r->type != REDIS_REPLY_INTEGER) {
      fail_later(reply_failure(r));
    } else if (r->integer == 0) {
      fail_later("订阅已失效");
    }
  });
}

void LinkCore::send_reap() {
  reap_outstanding_ = true;
  next_reap_ = Clock::now() + opt_.timings.reap_interval;
  command({"SMEMBERS", std::string(NODES_KEY)}, [this, gen = generation_](redisReply* r) {
    if (r == nullptr || gen != generation_) return;
    if (r->type != REDIS_REPLY_ARRAY) {
      reap_outstanding_ = false;
      if (is_error(r)) fail_later(reply_failure(r));
      return;
    }
    std::vector<std::string> nodes;
    for (std::string& node : strings_of(r)) {
      if (node != node_) nodes.push_back(std::move(node));
    }
    std::erase_if(peers_, [&](const auto& p) { return std::find(nodes.begin(), nodes.end(), p.first) == nodes.end(); });
    if (nodes.empty()) {
      reap_outstanding_ = false;
      return;
    }
    std::vector<std::string> keys;
    for (const std::string& node : nodes) keys.push_back(alive_key(node));
    call(Script::kPeek, std::move(keys), {}, [this, gen, nodes](redisReply* r) {
      if (r == nullptr || gen != generation_) return;
      if (r->type != REDIS_REPLY_ARRAY || r->elements != nodes.size()) {
        reap_outstanding_ = false;
        fail_later(reply_failure(r));
        return;
      }
      const Clock::time_point now = Clock::now();
      std::vector<std::string> dead;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::optional<long long> ttl = integer_at(r, i);
        if (!ttl) continue;
        Peer& peer = peers_[nodes[i]];
        if (*ttl != -2) {
          // Alive; a heartbeat with no expiry (-1) is not this program's.
          peer.missing_since.reset();
          peer.expires = now + (*ttl >= 0 ? std::chrono::milliseconds(*ttl) : opt_.timings.heartbeat_ttl);
          continue;
        }
        if (!peer.missing_since) peer.missing_since = now;
        const bool expired_seen = peer.expires && now >= *peer.expires;
        const bool missing_long = now - *peer.missing_since >= opt_.timings.heartbeat_ttl;
        if (expired_seen || missing_long) dead.push_back(nodes[i]);
      }
      if (dead.empty()) {
        reap_outstanding_ = false;
        return;
      }
      auto left = std::make_shared<std::size_t>(dead.size());
      for (const std::string& node : dead) reap_node(node, gen, left);
    });
  });
}

void LinkCore::reap_node(const std::string& node, std::uint64_t gen, std::shared_ptr<std::size_t> left) {
  auto finished = [this, left] {
    if (--*left == 0) reap_outstanding_ = false;
  };
  command({"SMEMBERS", node_rooms_key(node)}, [this, node, gen, finished](redisReply* r) {
    if (r == nullptr || gen != generation_) return;
    if (r->type != REDIS_REPLY_ARRAY) {
      finished();
      fail_later(reply_failure(r));
      return;
    }
    std::vector<std::string> keys = {std::string(NODES_KEY), alive_key(node), node_rooms_key(node)};
    std::vector<std::string> args = {node, node_};
    for (std::string& room : strings_of(r)) {
      keys.push_back(room_key(room));
      keys.push_back(room_version_key(room));
      keys.push_back(room_holders_key(room));
      args.push_back(std::move(room));
    }
    call(Script::kReap, std::move(keys), std::move(args), [this, node, gen, finished](redisReply* r) {
      if (r == nullptr || gen != generation_) return;
      finished();
      std::optional<long long> done = integer_at(r, 0);
      std::optional<long long> removed = integer_at(r, 1);
      if (!done || !removed) {
        fail_later(reply_failure(r));
        return;
      }
      if (*done < 0) return;  // alive again, or removed by another node
      Peer& peer = peers_[node];
      peer.removed += static_cast<std::uint64_t>(*removed);
      if (*done == 0) return;  // rooms added meanwhile: the next round goes on
      opt_.log("已清理失联节点 节点=" + one_line(node) + " 移除成员数=" + std::to_string(peer.removed));
      peers_.erase(node);
      sequence_.forget(node);
      batches_.erase(node);
    });
  });
}

// ---- failure ----

void LinkCore::fail_later(std::string reason) { fail_later(std::move(reason), generation_); }

void LinkCore::fail_later(std::string reason, std::uint64_t gen) {
  boost::asio::post(io_, [self = shared_from_this(), reason = std::move(reason), gen] {
    if (gen == self->generation_) self->fail(reason);
  });
}

void LinkCore::fail(const std::string& reason) {
  if (state_ == State::kDown || state_ == State::kStopped) return;
  state_ = State::kDown;
  up_.store(false, std::memory_order_release);
  metrics::set_cluster_link_up(0);
  outage_.store(true, std::memory_order_release);
  ++generation_;
  resolver_.cancel();

  std::uint64_t dropped = 0;
  if (feeding_) {
    // The frame being fed is dropped with the others; the nodes that got
    // some of its pieces throw them away.
    feeding_.reset();
  }
  assembling_.clear();  // the rest of those pieces will not come
  std::vector<std::shared_ptr<JoinWait>> waits = queue_.drop_frames(pending_, dropped);
  // Joins whose acknowledgements were awaited are answered from local
  // counts with the rest: the link is down.
  for (auto& [key, ack] : ack_waits_) waits.push_back(ack.wait);
  for (auto& w : waits) w->replied = false;
  ack_waits_.clear();
  early_acks_.clear();
  outage_log_.lost(dropped);
  close_connections();  // the frames' PUBLISH still unanswered count as lost too
  for (auto& w : waits) answer_join(w, std::nullopt);
  // The leaves whose events were awaited may never come back: their members
  // here are told now.
  rooms_.settle_leaves();
  resync_pending_ = 0;
  ordered_blocked_ = false;
  grace_active_ = false;

  if (std::optional<std::string> line = outage_log_.down(reason)) {
    metrics::add(metrics::Counter::cluster_outages);
    opt_.log(*line);
  }
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, opt_.timings.backoff_max);
  drain();
}

void LinkCore::close_connections() {
  cmd_.reset();
  ctl_.reset();
  sub_.reset();
}

// ---- timer ----

void LinkCore::schedule_tick() {
  tick_.expires_after(opt_.timings.tick);
  tick_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->state_ == State::kStopped) return;
    self->on_tick();
    self->schedule_tick();
  });
}

void LinkCore::on_tick() {
  const Clock::time_point now = Clock::now();
  expire_waits(now);
  if (departing_) return;
  settle_acks(now);
  rooms_.release_due(now);
  if (incomplete_frames_ > 0) {
    metrics::add(metrics::Counter::cluster_lost_incomplete, incomplete_frames_);
    metrics::add(metrics::Counter::undelivered_cluster_loss, incomplete_frames_);
    opt_.log("来自其他节点的数据帧不完整，已丢弃 数量=" + std::to_string(incomplete_frames_));
    incomplete_frames_ = 0;
  }
  if (missing_frames_ > 0) {
    metrics::add(metrics::Counter::cluster_lost_missing, missing_frames_);
    metrics::add(metrics::Counter::undelivered_cluster_loss, missing_frames_);
    opt_.log("来自其他节点的数据帧未到达本节点，已丢失 数量=" + std::to_string(missing_frames_));
    missing_frames_ = 0;
  }
  if (unheard_frames_ > 0 && now - unheard_logged_ >= std::chrono::seconds(1)) {
    // At most one line a second: a node that died can be sent many frames
    // before it is found dead.
    metrics::add(metrics::Counter::cluster_lost_unheard, unheard_frames_);
    metrics::add(metrics::Counter::undelivered_cluster_loss, unheard_frames_);
    opt_.log("跨节点数据帧无人接收，已丢失 数量=" + std::to_string(unheard_frames_));
    unheard_frames_ = 0;
    unheard_logged_ = now;
  }
  switch (state_) {
    case State::kConnecting:
      if (now >= connect_deadline_) fail("连接超时");
      break;
    case State::kDown:
      if (now >= retry_at_) connect();
      break;
    case State::kUp:
      if ((cmd_ && cmd_->stalled(now, opt_.timings.stall_timeout)) ||
          (ctl_ && ctl_->stalled(now, opt_.timings.stall_timeout))) {
        fail("Redis 无响应");
        break;
      }
      if (probe_sent_ && now - *probe_sent_ > opt_.timings.stall_timeout) {
        fail("订阅连接无响应");
        break;
      }
      if (now >= next_heartbeat_ && !heartbeat_outstanding_) send_heartbeat();
      if (now >= next_reap_ && !reap_outstanding_) send_reap();
      if (grace_active_ && now >= grace_end_) {
        grace_active_ = false;
        rooms_.expire_stale();
      }
      break;
    case State::kStopped:
      break;
  }
}

// A join not answered by its deadline. With the link up, Redis is too slow
// to be trusted with it: answering from local counts while the link is up
// would tell the device a story the other nodes never hear (two "first" in
// one room). So the link is declared down, which answers every waiting join
// that way, and the resync once it is back brings their views to the shared
// one.
void LinkCore::expire_waits(Clock::time_point now) {
  std::vector<std::shared_ptr<JoinWait>> expired = queue_.expired_waits(now);
  // A join whose answer has its place in the room's order (and waits for
  // the relay to take an earlier one in) is not waiting for Redis.
  const bool unanswered = std::any_of(expired.begin(), expired.end(), [](const auto& w) {
    return !w->placed && !w->replied && !w->answered.load(std::memory_order_acquire);
  });
  if (unanswered && state_ == State::kUp) fail("加入请求超时");
  for (auto& w : expired) {
    if (!w->replied) answer_join(w, std::nullopt);  // else its acknowledgements are awaited, within a bound
  }
}

}  // namespace pendra::detail
