// pendra-ceiling: the least a relay of this protocol can do on this machine,
// for bench/run to measure pendra-server against. It is not a server for
// devices: one thread, one epoll set, no TLS, no health route, no identities
// and no directed frames, only what pendra-bench's scenarios use (the
// upgrade, join, ping, broadcast frames, leaving and the closing handshake).
// The WebSocket framing is the server's own (base/ws_codec), so the frames'
// checks cost the same.
//
//   pendra-ceiling [--log] [--port N]
//
// Without --log ("ceiling") it writes no event log, and gathers what one
// wake-up produces for a connection into one send with Nagle's algorithm
// off. With --log ("ceiling-log") it pays what the relay must pay: one
// event-log line per event written to standard error with one write each,
// one send per message, Nagle's algorithm left as the system sets it.
//
// It prints the same banner as pendra-server, so bench/run starts it the same
// way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include "base/ws_codec.h"

namespace {

using pendra::WsEvent;
using pendra::WsOpcode;
using pendra::WsReader;

bool with_log = false;

// ------------------------------------------------------------------ log

// One line, one write(2), as the relay's event log does; the stamp is
// formatted once a second.
void log_line(std::uint64_t id, std::string_view message) {
  static std::time_t stamped = 0;
  static char stamp[32] = {};
  std::time_t now = std::time(nullptr);
  if (now != stamped) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] #", &tm);
    stamped = now;
  }
  std::string line = stamp;
  line += std::to_string(id);
  line += ' ';
  line += message;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ------------------------------------------------------------------ connections

struct Room;

struct Conn {
  int fd = -1;
  std::uint64_t id = 0;
  bool upgraded = false;
  bool closing = false;   // close sent or connection failed: no more input
  bool dirty = false;     // on the flush list of this wake-up
  bool want_out = false;  // EPOLLOUT registered
  std::string http;       // the request until its header is complete
  std::string out;        // bytes the socket has not taken yet
  WsReader reader;
  Room* room = nullptr;
  std::string room_code;
};

struct Room {
  std::vector<Conn*> members;
};

int epfd = -1;
std::uint64_t next_id = 0;
std::unordered_map<std::string, Room> rooms;
std::vector<Conn*> flush_list;
std::vector<Conn*> dead;

void set_events(Conn& c, bool out) {
  if (c.want_out == out) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
  c.want_out = out;
}

// Sends as much of `out` as the socket takes now; false when the connection
// is broken.
bool flush(Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  set_events(c, !c.out.empty());
  return true;
}

// Queues one server frame. With the log, and for large payloads always, it
// goes out at once in one send (the header and payload gathered); otherwise
// it waits for the end of the wake-up, with everything else for `c`.
void send_frame(Conn& c, WsOpcode op, std::string_view payload) {
  if (c.fd < 0 || c.closing) return;
  std::uint8_t header[10];
  std::size_t h = pendra::encode_frame_header(header, op, payload.size());
  bool now = with_log || payload.size() >= 16384;
  if (now && c.out.empty()) {
    iovec iov[2] = {{header, h}, {const_cast<char*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == h + payload.size()) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.closing = true;
      return;
    }
    if (sent < h) c.out.append(reinterpret_cast<char*>(header) + sent, h - sent);
    c.out.append(payload.substr(sent > h ? sent - h : 0));
    set_events(c, true);
    return;
  }
  c.out.append(reinterpret_cast<char*>(header), h);
  c.out.append(payload);
  if (now) {
    if (!flush(c)) c.closing = true;
  } else if (!c.dirty) {
    c.dirty = true;
    flush_list.push_back(&c);
  }
}

void send_text(Conn& c, std::string_view text) { send_frame(c, WsOpcode::text, text); }

std::string id_list(const std::vector<Conn*>& list) {
  std::string s;
  for (const Conn* m : list) {
    if (!s.empty()) s += "、";
    s += '#';
    s += std::to_string(m->id);
  }
  return s;
}

std::string masked(const std::string& code) { return code.substr(0, 2) + "**"; }

void join(Conn& c, const std::string& code) {
  if (c.room) {
    if (with_log) log_line(c.id, "重复加入请求，已忽略");
    return;
  }
  Room& r = rooms[code];
  bool first = r.members.empty();
  r.members.push_back(&c);
  c.room = &r;
  c.room_code = code;
  std::string n = std::to_string(r.members.size());
  if (with_log) {
    log_line(c.id, "加入房间 房间=" + masked(code) + " 身份=" + (first ? "创建者" : "加入者") + " 成员数=" + n +
                       " 成员列表=[" + id_list(r.members) + "]");
  }
  send_text(c, "{\"action\":\"joined\",\"members\":" + n + ",\"role\":\"" + (first ? "first" : "member") + "\"}");
  std::string notice = "{\"action\":\"peer_joined\",\"members\":" + n + "}";
  for (Conn* m : r.members) {
    if (m != &c) send_text(*m, notice);
  }
  if (with_log) log_line(c.id, "已通知 " + std::to_string(r.members.size() - 1) + " 台设备：新设备加入");
}

void leave(Conn& c) {
  if (!c.room) return;
  auto& members = c.room->members;
  members.erase(std::find(members.begin(), members.end(), &c));
  for (Conn* m : members) send_text(*m, "{\"action\":\"peer_left\"}");
  if (with_log) {
    log_line(c.id, "离开房间 房间=" + masked(c.room_code) + " 剩余成员=" + std::to_string(members.size()) +
                       (members.empty() ? " 房间已销毁" : " 已通知其他设备"));
  }
  if (members.empty()) rooms.erase(c.room_code);
  c.room = nullptr;
}

// The control messages pendra-bench sends, read by matching their text: the
// ceiling measures the relay's path, not a JSON parser.
void on_text(Conn& c, const std::string& text) {
  if (text.find("\"ping\"") != std::string::npos) {
    send_text(c, "{\"action\":\"pong\"}");
    return;
  }
  std::size_t at = text.find("\"room\":\"");
  if (text.find("\"join\"") != std::string::npos && at != std::string::npos && at + 12 <= text.size()) {
    join(c, text.substr(at + 8, 4));
    return;
  }
  if (with_log) log_line(c.id, "文本消息格式错误，已忽略 字节数=" + std::to_string(text.size()));
}

void on_binary(Conn& c, const std::string& frame) {
  if (!c.room) {
    if (with_log) log_line(c.id, "未加入房间时收到数据帧，已丢弃");
    return;
  }
  std::vector<Conn*>& members = c.room->members;
  for (Conn* m : members) {
    if (m != &c) send_frame(*m, WsOpcode::binary, frame);
  }
  if (with_log) {
    std::size_t others = members.size() - 1;
    std::string line = "广播数据帧 房间=" + masked(c.room_code) + " 字节数=" + std::to_string(frame.size()) + " ";
    if (others == 0) {
      line += "未转发给任何设备";
    } else {
      line += "转发给 " + std::to_string(others) + " 台设备（";
      bool sep = false;
      for (Conn* m : members) {
        if (m == &c) continue;
        if (sep) line += "、";
        line += '#' + std::to_string(m->id);
        sep = true;
      }
      line += "）";
    }
    log_line(c.id, line);
  }
}

void close_with(Conn& c, std::uint16_t code) {
  std::uint8_t body[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  send_frame(c, WsOpcode::close, std::string_view(reinterpret_cast<char*>(body), code ? 2 : 0));
  c.closing = true;
}

// Case-insensitive search for a header's value in a request header block.
std::string_view header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (head.size() - pos > name.size() && head[pos + name.size()] == ':' &&
        std::equal(name.begin(), name.end(), head.begin() + static_cast<std::ptrdiff_t>(pos),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      std::size_t v = pos + name.size() + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      std::size_t end = head.find("\r\n", v);
      return head.substr(v, end - v);
    }
  }
  return {};
}

// Reads the upgrade request; returns the bytes after it, or sets `closing`.
void on_http(Conn& c, const char* data, std::size_t n) {
  c.http.append(data, n);
  std::size_t end = c.http.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.http.size() > 8192) c.closing = true;
    return;
  }
  std::string_view head(c.http.data(), end + 2);
  std::string_view key = header_value(head, "sec-websocket-key");
  if (head.substr(0, 8) != "GET /ws " || key.empty()) {
    std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.out.append(reply);
    c.closing = true;
    return;
  }
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  c.out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  c.out.append(accept.data(), accept.size());
  c.out += "\r\n\r\n";
  c.upgraded = true;
  std::string rest = c.http.substr(end + 4);
  std::string().swap(c.http);
  if (!c.dirty) {
    c.dirty = true;
    flush_list.push_back(&c);
  }
  if (!rest.empty()) {
    // Handled by the caller's WebSocket path.
    c.http = std::move(rest);
  }
}

void on_ws(Conn& c, const std::uint8_t* data, std::size_t n) {
  while (n > 0 && !c.closing) {
    WsEvent ev;
    std::size_t used = c.reader.feed(data, n, ev);
    data += used;
    n -= used;
    switch (ev.kind) {
      case WsEvent::Kind::none:
        break;
      case WsEvent::Kind::text:
        on_text(c, c.reader.message());
        break;
      case WsEvent::Kind::binary:
        on_binary(c, c.reader.message());
        break;
      case WsEvent::Kind::ping:
        send_frame(c, WsOpcode::pong, c.reader.control_payload());
        break;
      case WsEvent::Kind::pong:
        break;
      case WsEvent::Kind::close:
        if (with_log) log_line(c.id, "收到关闭请求");
        close_with(c, ev.code ? pendra::ws_close::normal : 0);
        break;
      case WsEvent::Kind::error:
        close_with(c, ev.code);
        break;
    }
  }
}

void finish(Conn& c) {
  if (c.fd < 0) return;
  leave(c);
  if (with_log && c.upgraded) log_line(c.id, "连接关闭");
  epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.fd = -1;
  dead.push_back(&c);
}

alignas(64) std::uint8_t scratch[1 << 16];

void on_readable(Conn& c) {
  for (;;) {
    ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      finish(c);
      return;
    }
    if (c.closing) continue;  // input after the close is dropped
    auto size = static_cast<std::size_t>(n);
    if (!c.upgraded) {
      on_http(c, reinterpret_cast<char*>(scratch), size);
      if (c.upgraded && !c.http.empty()) {
        std::string rest = std::move(c.http);
        std::string().swap(c.http);
        on_ws(c, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
      }
    } else {
      on_ws(c, scratch, size);
    }
    if (size < sizeof scratch) return;
  }
}

void accept_all(int listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!with_log) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto* c = new Conn;
    c->fd = fd;
    c->id = ++next_id;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    if (with_log) {
      char addr[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      log_line(c->id, std::string("连接建立 来源=") + addr + ":" + std::to_string(ntohs(peer.sin_port)));
    }
  }
}

// A connection that has sent its close (or failed) ends once its output has
// gone.
void settle(Conn& c) {
  if (c.fd < 0) return;
  if (!flush(c)) {
    finish(c);
    return;
  }
  if (c.closing && c.out.empty()) finish(c);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9527;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--log") {
      with_log = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: pendra-ceiling [--log] [--port N]\n");
      return 2;
    }
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::fprintf(stderr, "无法监听端口 %d：%s\n", port, std::strerror(errno));
    return 1;
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &lev);
  std::printf("Pendra 中继服务已启动：0.0.0.0:%d\n", port);
  std::fflush(stdout);

  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epfd, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (!c) {
        accept_all(listener);
        continue;
      }
      if (c->fd < 0) continue;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(*c);
      if (c->fd >= 0 && (events[i].events & EPOLLOUT)) settle(*c);
      if (c->fd >= 0 && c->closing && !c->dirty) settle(*c);
    }
    // Everything this wake-up produced goes out before the next wait.
    for (std::size_t k = 0; k < flush_list.size(); ++k) {
      Conn* c = flush_list[k];
      c->dirty = false;
      settle(*c);
    }
    flush_list.clear();
    for (Conn* c : dead) delete c;
    dead.clear();
  }
}
