#include "relay/control.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/json/serialize.hpp>

#include "relay/control_message.h"
#include "relay/display.h"
#include "base/text.h"
#include "base/event_log.h"
#include "base/metrics.h"

namespace pendra {
namespace json = boost::json;

std::string serialize_sorted(const json::object& object) {
  std::vector<const json::key_value_pair*> fields;
  fields.reserve(object.size());
  for (const auto& kv : object) fields.push_back(&kv);
  std::sort(fields.begin(), fields.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += json::serialize(json::string_view(fields[i]->key()));
    out.push_back(':');
    out += json::serialize(fields[i]->value());
  }
  out.push_back('}');
  return out;
}

// Every join makes these two texts. Their shape is fixed (keys already in
// order, one number, fixed words), so they are written directly: through a
// JSON object, sorted and serialised, they cost about a sixth of a whole
// handshake's instructions.
std::string joined_json_text(std::uint64_t members, bool first) {
  std::string out = R"({"action":"joined","members":)";
  out += std::to_string(members);
  out += first ? R"(,"role":"first"})" : R"(,"role":"member"})";
  return out;
}

std::string peer_joined_json_text(std::uint64_t members) {
  std::string out = R"({"action":"peer_joined","members":)";
  out += std::to_string(members);
  out.push_back('}');
  return out;
}

bool send_json_text(const OutboxSender& to, std::shared_ptr<const std::string> text) {
  return to.push(OutMessage{std::move(text), false});
}

bool send_json(const OutboxSender& to, const json::object& object) {
  return send_json_text(to, std::make_shared<const std::string>(serialize_sorted(object)));
}

namespace {

std::shared_ptr<const std::string> fixed_json(std::initializer_list<std::pair<json::string_view, json::value>> kv) {
  json::object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return std::make_shared<const std::string>(serialize_sorted(o));
}

// Joins `code` on this node and answers: the joined reply, the notices to
// the members here, and the two log lines. `counts` are the room's counts
// over every node when a cluster gave them; without them (a single node, or
// a cluster link that is down) the members here are counted.
void complete_join(Connection& conn, std::string_view code, std::optional<ClusterJoinCounts> counts) {
  ClusterLink* cluster = conn.registry->cluster();
  std::size_t before, after;
  std::string list;
  {
    auto reg = conn.registry->lock();
    JoinResult r = reg.join_room(code, conn.conn_id, conn.outbox);
    before = r.members_before;
    after = r.members_after;
    list = r.room->member_list();
  }
  const std::size_t local = after;
  if (counts) {
    before = counts->members_before;
    // Never fewer than the members this node holds itself.
    after = std::max(counts->members_after, local);
  }
  conn.current_room = std::string(code);
  const std::string& room = *conn.current_room;
  const std::string elsewhere = cluster ? remote_suffix(after - local) : std::string();
  log_event(conn.conn_id, "加入房间 房间=" + mask_room_code(room) + " 身份=" + (before == 0 ? "创建者" : "加入者") +
                              " 成员数=" + std::to_string(after) + " 成员列表=" + list + elsewhere);
  send_json_text(conn.outbox, std::make_shared<const std::string>(joined_json_text(after, before == 0)));

  auto notice = std::make_shared<const std::string>(peer_joined_json_text(after));
  auto reg = conn.registry->lock();
  std::size_t notified = 0;
  if (Room* r = reg.find_room(room)) {
    for (const auto& [id, member] : r->members) {
      if (id == conn.conn_id) continue;
      send_json_text(member.outbox, notice);
      ++notified;
    }
  }
  log_event(conn.conn_id, "已通知 " + std::to_string(notified) + " 台设备：新设备加入" + elsewhere);
}

void handle_join(Connection& conn, const JoinMsg& msg) {
  if (conn.current_room || conn.join_pending) {
    log_event(conn.conn_id, "重复加入请求，已忽略");
    return;
  }
  std::string_view code = trim_room_code(msg.room);
  if (!is_valid_room_code(code)) {
    log_event(conn.conn_id, "配对码格式错误，已拒绝 位数=" + std::to_string(code.size()));
    send_json_text(conn.outbox, room_code_error_json());
    return;
  }
  // From the request to the answer, which on a cluster includes the wait
  // for the shared store.
  const auto asked = std::chrono::steady_clock::now();
  ClusterLink* cluster = conn.registry->cluster();
  if (!cluster || !conn.control) {
    complete_join(conn, code, std::nullopt);
    metrics::observe(metrics::Histogram::join_latency, std::chrono::steady_clock::now() - asked);
    return;
  }
  // The room's counts live on the shared store: the connection handles
  // nothing more until they are in, so that what the device sends after its
  // join finds it joined, as on a single node.
  conn.join_pending = true;
  conn.control->pause_input();
  cluster->join(std::string(code), conn.conn_id, conn.control->executor(),
                [&conn, code = std::string(code), alive = conn.control->keep_alive(), asked](
                    std::optional<ClusterJoinCounts> counts) {
                  conn.join_pending = false;
                  if (!conn.control->open()) {
                    // The connection ended meanwhile; take it off the store
                    // again.
                    conn.registry->cluster()->leave(code, conn.conn_id, false);
                    return;
                  }
                  complete_join(conn, code, counts);
                  metrics::observe(metrics::Histogram::join_latency, std::chrono::steady_clock::now() - asked);
                  conn.control->resume_input();
                });
}

void handle_announce(Connection& conn, const JoinMsg& msg) {
  if (!conn.current_room) {
    log_event(conn.conn_id, "身份登记请求未加入房间，已忽略");
    return;
  }
  if (msg.pub.size() != 64) {
    log_event(conn.conn_id, "身份标识格式错误，已忽略 位数=" + std::to_string(msg.pub.size()));
    return;
  }
  std::optional<Identity> id = decode_identity_text(msg.pub);
  if (!id) {
    log_event(conn.conn_id, "身份标识格式错误，已忽略 位数=64");
    return;
  }
  const std::string& room = *conn.current_room;
  auto reg = conn.registry->lock();
  SetIdentityResult r = reg.set_identity(room, conn.conn_id, *id);
  if (r.status == SetIdentityStatus::Set) {
    log_event(conn.conn_id, "登记身份 房间=" + mask_room_code(room) + " 标识=" + short_identity(*id) +
                                (r.unchanged ? "（无变化）" : ""));
  }
  if (r.room) log_event(conn.conn_id, "当前成员 " + r.room->member_list());
}

}  // namespace

std::string remote_suffix(std::size_t remote) {
  return " 其他节点 " + std::to_string(remote) + " 台";
}

const std::shared_ptr<const std::string>& pong_json() {
  static const auto text = fixed_json({{"action", "pong"}});
  return text;
}

const std::shared_ptr<const std::string>& peer_left_json() {
  static const auto text = fixed_json({{"action", "peer_left"}});
  return text;
}

const std::shared_ptr<const std::string>& room_code_error_json() {
  static const auto text = fixed_json({{"action", "error"}, {"message", "房间号必须为4位数字"}});
  return text;
}

void handle_text(Connection& conn, std::string_view text) {
  std::optional<JoinMsg> msg = parse_join_msg(text);
  if (!msg) {
    log_event(conn.conn_id, "文本消息格式错误，已忽略 字节数=" + std::to_string(text.size()));
    return;
  }
  if (msg->action == "join") {
    handle_join(conn, *msg);
  } else if (msg->action == "ping") {
    metrics::add(metrics::Counter::json_pings);
    send_json_text(conn.outbox, pong_json());
  } else if (msg->action == "announce") {
    handle_announce(conn, *msg);
  } else {
    // Escaped so a device cannot end the line and forge log lines.
    log_event(conn.conn_id, "未知指令=" + escape_for_log(msg->action) + "，已忽略");
  }
}

}  // namespace pendra
