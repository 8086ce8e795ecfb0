#pragma once
// One connection to Redis through hiredis's asynchronous API: opening it on
// the link's event loop, sending commands and scripts, and the accounting
// that tells a stalled store from a busy one. Everything here runs on the
// link's thread, most of it inside hiredis callbacks; what the connection
// hears (a failure, a subscriber message, the subscription's confirmation)
// goes to its SessionListener from there, and the listener must not free the
// session from inside such a call (it handles failures on the next turn).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cluster/lua_scripts.h"

struct redisAsyncContext;
struct redisReply;

namespace pendra {

class AsioHiredis;

// What a connection reports to the link. Called on the link's thread,
// from inside hiredis callbacks.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  // The connection failed or closed; `generation` is the session's.
  virtual void session_failed(std::string reason, std::uint64_t generation) = 0;
  // The subscriber connection's subscription was confirmed.
  virtual void session_subscribed(std::uint64_t generation) = 0;
  // A message on the subscribed channel.
  virtual void session_message(std::uint64_t generation, std::string_view payload) = 0;
  // A PUBLISH of `frames` frames got no reply (its connection went away).
  virtual void publish_lost(std::uint32_t frames) = 0;
  // A PUBLISH of `frames` frames reached no subscriber.
  virtual void publish_unheard(std::uint32_t frames) = 0;
  // hiredis wrote some of the command connection's output buffer.
  virtual void session_wrote() = 0;
};

// Helpers for reading replies.
std::string_view reply_text(const redisReply* r);
bool is_error(const redisReply* r);
const redisReply* reply_element(const redisReply* r, std::size_t i);
std::optional<long long> integer_at(const redisReply* r, std::size_t i);
std::vector<std::string> strings_of(const redisReply* r);
// Error texts come from the store or the system; keeps the log line one line.
std::string one_line(std::string_view s);
// "Redis 返回错误：..." for an error reply, else "Redis 回复格式不对".
std::string reply_failure(const redisReply* r);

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

// The SHA1 of each script as SCRIPT LOAD returned it on this connection.
using ScriptShas = std::array<std::string, SCRIPT_COUNT>;

class RedisSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts connecting to `address`:`port` on `io`, with TCP keepalive and a
  // user timeout on the socket (non-blocking; the result
  // comes as the reply to the first command, or as session_failed). Returns
  // null with `error` set when the connection cannot even start.
  static std::unique_ptr<RedisSession> open(const std::string& address, int port, boost::asio::io_context& io,
                                            bool subscriber, std::uint64_t generation, SessionListener& listener,
                                            std::string& error);
  // Closes the connection; the replies still awaited are told null.
  ~RedisSession();
  RedisSession(const RedisSession&) = delete;
  RedisSession& operator=(const RedisSession&) = delete;

  bool subscriber() const { return subscriber_; }
  std::uint64_t generation() const { return generation_; }
  // Whether hiredis still has the connection.
  bool usable() const { return ac_ != nullptr; }
  // Bytes in hiredis's output buffer, not yet written to the socket.
  std::size_t buffered() const;
  // Commands written and not yet answered.
  std::size_t outstanding() const { return outstanding_; }
  // Whether commands have waited for an answer, with none coming, for
  // longer than `limit`.
  bool stalled(Clock::time_point now, Clock::duration limit) const {
    return outstanding_ > 0 && now - progress_ > limit;
  }

  // Sends `argv`. When it cannot be sent (the connection is going away) the
  // reply is told null at once, as it would be later, and false returned.
  bool send(Reply* reply, const std::vector<std::string_view>& argv);
  // Runs `script` by EVALSHA with `keys` and `args`, falling back to EVAL
  // when the store does not know it (SCRIPT FLUSH since the connection
  // loaded it); `then` gets the reply, or null when the connection went.
  void call(const ScriptShas& shas, Script script, std::vector<std::string> keys, std::vector<std::string> args,
            std::function<void(redisReply*)> then);
  // Writes a whole command already in the wire protocol, whose reply only
  // counts for the stall accounting. False when it cannot.
  bool send_formatted(std::string_view command);
  // The same for a PUBLISH that carries `frames` frames (0 for the later
  // pieces of a large frame, whose first piece counts it): one that reaches
  // nobody, or gets no reply, is reported to the listener with that count.
  bool send_publish(std::string_view command, std::uint32_t frames);
  // SUBSCRIBE `channel` for the connection's whole life.
  bool subscribe(const std::string& channel);

 private:
  struct ScriptCall;

  RedisSession(redisAsyncContext* ac, bool subscriber, std::uint64_t generation, SessionListener& listener);

  bool send_script(ScriptCall* c, bool with_text);
  void note_sent();
  void note_reply();

  static void on_connect(const redisAsyncContext* ac, int status);
  static void on_disconnect(const redisAsyncContext* ac, int status);
  static void on_reply(redisAsyncContext* ac, void* r, void* privdata);
  static void on_publish_reply(redisAsyncContext* ac, void* r, void* privdata);
  static void on_plain_reply(redisAsyncContext* ac, void* r, void* privdata);
  static void on_sub_message(redisAsyncContext* ac, void* r, void* privdata);

  redisAsyncContext* ac_;  // null once hiredis freed it
  std::shared_ptr<AsioHiredis> adapter_;
  const bool subscriber_;
  const std::uint64_t generation_;
  SessionListener& listener_;
  bool subscribed_ = false;
  // Commands written and not yet answered, and when the last answer came
  // (or when the first of them was written): the store stalls when this
  // gets old.
  std::size_t outstanding_ = 0;
  Clock::time_point progress_{};
  // The frames each PUBLISH awaiting its reply carries, in the order they
  // were sent (the order the replies come in).
  std::deque<std::uint32_t> publish_frames_;
};

}  // namespace pendra
