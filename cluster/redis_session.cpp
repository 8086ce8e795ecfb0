#include "cluster/redis_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include "cluster/asio_hiredis.h"

namespace pendra {
namespace {

// The kernel's watch over a connection that goes quiet: probes after this
// many seconds idle, three of them a third of that apart, and unacknowledged
// data given up on after USER_TIMEOUT_MS. The link's own checks (every
// command answered within the stall limit, the subscriber hearing this
// node's probe) notice sooner; these catch a peer that vanished while
// nothing was being sent.
constexpr int KEEPALIVE_IDLE_S = 10;
constexpr unsigned USER_TIMEOUT_MS = 10000;
constexpr std::size_t SUBSCRIBER_READ_BUFFER_BYTES = 2u << 20;

void watch_socket(int fd) {
  int on = 1;
  int idle = KEEPALIVE_IDLE_S;
  int interval = KEEPALIVE_IDLE_S / 3;
  int count = 3;
  unsigned user_timeout = USER_TIMEOUT_MS;
  // Best effort: a socket that refuses an option keeps the link's own checks.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace

std::string_view reply_text(const redisReply* r) { return {r->str, r->len}; }

bool is_error(const redisReply* r) { return r->type == REDIS_REPLY_ERROR; }

const redisReply* reply_element(const redisReply* r, std::size_t i) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || i >= r->elements) return nullptr;
  return r->element[i];
}

std::optional<long long> integer_at(const redisReply* r, std::size_t i) {
  const redisReply* e = reply_element(r, i);
  if (e == nullptr || e->type != REDIS_REPLY_INTEGER) return std::nullopt;
  return e->integer;
}

std::vector<std::string> strings_of(const redisReply* r) {
  std::vector<std::string> out;
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
  out.reserve(r->elements);
  for (std::size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type == REDIS_REPLY_STRING) out.emplace_back(reply_text(r->element[i]));
  }
  return out;
}

std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return out;
}

std::string reply_failure(const redisReply* r) {
  return r != nullptr && is_error(r) ? "Redis 返回错误：" + one_line(reply_text(r)) : "Redis 回复格式不对";
}

// A script call that falls back to EVAL when the store does not know the
// script. The fallback is sent after commands already queued; only a flush
// by hand causes it.
struct RedisSession::ScriptCall final : Reply {
  RedisSession* session = nullptr;
  const ScriptShas* shas = nullptr;
  Script script = Script::kHeartbeat;
  int numkeys = 0;
  std::vector<std::string> args;
  std::function<void(redisReply*)> then;
  bool retried = false;

  bool on_reply(redisReply* r) override {
    if (r != nullptr && is_error(r) && !retried && reply_text(r).starts_with("NOSCRIPT")) {
      retried = true;
      session->send_script(this, true);  // sent again, or answered and deleted
      return true;
    }
    then(r);
    return false;
  }
};

RedisSession::RedisSession(redisAsyncContext* ac, bool subscriber, std::uint64_t generation,
                           SessionListener& listener)
    : ac_(ac), subscriber_(subscriber), generation_(generation), listener_(listener) {}

std::unique_ptr<RedisSession> RedisSession::open(const std::string& address, int port, boost::asio::io_context& io,
                                                 bool subscriber, std::uint64_t generation,
                                                 SessionListener& listener, std::string& error) {
  redisAsyncContext* ac = redisAsyncConnect(address.c_str(), port);
  if (ac == nullptr) {
    error = "内存不足";
    return nullptr;
  }
  if (ac->err) {
    error = one_line(ac->errstr);
    redisAsyncFree(ac);
    return nullptr;
  }
  watch_socket(ac->c.fd);
  // hiredis frees its read buffer whenever it is empty with more than
  // 16 KiB to spare, so a subscriber taking messages of frames (up to a
  // mebibyte and a quarter) would grow it again, copy by copy, for every
  // one. It keeps up to this much spare room instead.
  if (subscriber) ac->c.reader->maxbuf = SUBSCRIBER_READ_BUFFER_BYTES;
  std::unique_ptr<RedisSession> session(new RedisSession(ac, subscriber, generation, listener));
  ac->data = session.get();
  std::function<void()> after_write;
  if (!subscriber) after_write = [&listener] { listener.session_wrote(); };
  boost::system::error_code ec;
  session->adapter_ = AsioHiredis::attach(ac, io, std::move(after_write), ec);
  if (!session->adapter_) {
    error = one_line(ec.message());
    session->ac_ = nullptr;
    redisAsyncFree(ac);
    return nullptr;
  }
  redisAsyncSetConnectCallback(ac, &on_connect);
  redisAsyncSetDisconnectCallback(ac, &on_disconnect);
  return session;
}

RedisSession::~RedisSession() {
  if (redisAsyncContext* ac = ac_) {
    ac_ = nullptr;
    redisAsyncFree(ac);  // runs the callbacks still waiting, with no reply
  }
}

std::size_t RedisSession::buffered() const { return ac_ == nullptr ? 0 : sdslen(ac_->c.obuf); }

void RedisSession::note_sent() {
  if (outstanding_++ == 0) progress_ = Clock::now();
}

void RedisSession::note_reply() {
  if (outstanding_ > 0) --outstanding_;
  progress_ = Clock::now();
}

void RedisSession::on_connect(const redisAsyncContext* ac, int status) {
  auto* s = static_cast<RedisSession*>(ac->data);
  if (status != REDIS_OK) {
    s->ac_ = nullptr;  // hiredis frees it after this returns
    s->listener_.session_failed(one_line(ac->errstr), s->generation_);
  }
}

void RedisSession::on_disconnect(const redisAsyncContext* ac, int status) {
  auto* s = static_cast<RedisSession*>(ac->data);
  s->ac_ = nullptr;
  s->listener_.session_failed(status == REDIS_OK ? std::string("连接已关闭") : one_line(ac->errstr), s->generation_);
}

void RedisSession::on_reply(redisAsyncContext* ac, void* r, void* privdata) {
  auto* reply = static_cast<Reply*>(privdata);
  if (r != nullptr) static_cast<RedisSession*>(ac->data)->note_reply();
  if (!reply->on_reply(static_cast<redisReply*>(r))) delete reply;
}

void RedisSession::on_publish_reply(redisAsyncContext*, void* r, void* privdata) {
  auto* s = static_cast<RedisSession*>(privdata);
  std::uint32_t frames = 0;
  if (!s->publish_frames_.empty()) {
    frames = s->publish_frames_.front();
    s->publish_frames_.pop_front();
  }
  if (r == nullptr) {
    if (frames > 0) s->listener_.publish_lost(frames);
    return;
  }
  s->note_reply();
  // The number of subscribers that got it: none means the node it was for
  // has lost its subscription (it died, or is reconnecting).
  const auto* reply = static_cast<const redisReply*>(r);
  if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0 && frames > 0) s->listener_.publish_unheard(frames);
}

void RedisSession::on_plain_reply(redisAsyncContext*, void* r, void* privdata) {
  if (r != nullptr) static_cast<RedisSession*>(privdata)->note_reply();
}

void RedisSession::on_sub_message(redisAsyncContext*, void* r, void* privdata) {
  auto* s = static_cast<RedisSession*>(privdata);
  auto* reply = static_cast<redisReply*>(r);
  const redisReply* kind = reply_element(reply, 0);
  if (kind == nullptr || kind->type != REDIS_REPLY_STRING) return;
  std::string_view k = reply_text(kind);
  if (k == "message") {
    const redisReply* payload = reply_element(reply, 2);
    if (payload != nullptr && payload->type == REDIS_REPLY_STRING) {
      s->listener_.session_message(s->generation_, reply_text(payload));
    }
  } else if (k == "subscribe" && !s->subscribed_) {
    s->subscribed_ = true;
    s->note_reply();
    s->listener_.session_subscribed(s->generation_);
  }
}

bool RedisSession::send(Reply* reply, const std::vector<std::string_view>& argv) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (std::string_view a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  if (ac_ == nullptr || redisAsyncCommandArgv(ac_, &on_reply, reply, static_cast<int>(argv.size()), ptrs.data(),
                                              lens.data()) != REDIS_OK) {
    if (!reply->on_reply(nullptr)) delete reply;
    return false;
  }
  note_sent();
  return true;
}

void RedisSession::call(const ScriptShas& shas, Script script, std::vector<std::string> keys,
                        std::vector<std::string> args, std::function<void(redisReply*)> then) {
  auto* c = new ScriptCall;
  c->session = this;
  c->shas = &shas;
  c->script = script;
  c->numkeys = static_cast<int>(keys.size());
  c->args = std::move(keys);
  c->args.insert(c->args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  c->then = std::move(then);
  send_script(c, false);
}

// Sends EVALSHA (or EVAL with the text) for `c`. Returns true when sent;
// otherwise `c` has been answered with null and deleted.
bool RedisSession::send_script(ScriptCall* c, bool with_text) {
  std::string numkeys = std::to_string(c->numkeys);
  std::vector<std::string_view> argv;
  argv.reserve(3 + c->args.size());
  argv.push_back(with_text ? "EVAL" : "EVALSHA");
  argv.push_back(with_text ? script_body(c->script) : std::string_view((*c->shas)[static_cast<int>(c->script)]));
  argv.push_back(numkeys);
  for (const std::string& a : c->args) argv.push_back(a);
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  for (std::string_view a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  if (ac_ == nullptr || redisAsyncCommandArgv(ac_, &on_reply, c, static_cast<int>(argv.size()), ptrs.data(),
                                              lens.data()) != REDIS_OK) {
    c->then(nullptr);
    delete c;
    return false;
  }
  note_sent();
  return true;
}

bool RedisSession::send_formatted(std::string_view command) {
  if (ac_ == nullptr ||
      redisAsyncFormattedCommand(ac_, &on_plain_reply, this, command.data(), command.size()) != REDIS_OK) {
    return false;
  }
  note_sent();
  return true;
}

bool RedisSession::send_publish(std::string_view command, std::uint32_t frames) {
  if (ac_ == nullptr ||
      redisAsyncFormattedCommand(ac_, &on_publish_reply, this, command.data(), command.size()) != REDIS_OK) {
    return false;
  }
  publish_frames_.push_back(frames);
  note_sent();
  return true;
}

bool RedisSession::subscribe(const std::string& channel) {
  const char* ptrs[] = {"SUBSCRIBE", channel.data()};
  std::size_t lens[] = {9, channel.size()};
  return ac_ != nullptr && redisAsyncCommandArgv(ac_, &on_sub_message, this, 2, ptrs, lens) == REDIS_OK;
}

}  // namespace pendra
