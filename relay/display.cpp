#include "relay/display.h"

#include <charconv>

#include <algorithm>

#include "base/text.h"

namespace pendra {

std::string mask_room_code(std::string_view code) {
  std::size_t keep = prefix_bytes_of_code_points(code, 2);
  std::size_t rest = count_code_points(code.substr(keep));
  std::string out(code.substr(0, keep));
  out.append(rest, '*');
  return out;
}

std::string short_identity(const Identity& identity) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(11);
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[identity[i] >> 4]);
    out.push_back(hex[identity[i] & 0xF]);
  }
  out.append("…");
  return out;
}

std::string member_label(std::uint64_t conn_id, const std::optional<Identity>& identity) {
  std::string out = "#" + std::to_string(conn_id) + ":";
  out += identity ? short_identity(*identity) : std::string("身份未确认");
  return out;
}

std::string member_list(std::vector<MemberView>& members) {
  std::sort(members.begin(), members.end(),
            [](const MemberView& a, const MemberView& b) { return a.conn_id < b.conn_id; });
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += member_label(members[i].conn_id, *members[i].identity);
  }
  out.push_back(']');
  return out;
}

std::string connection_list(std::vector<std::uint64_t>& ids) {
  std::string out;
  append_connection_list(out, ids);
  return out;
}

void append_connection_list(std::string& out, std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append("、");
    out.push_back('#');
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ids[i]);
    out.append(digits, end);
  }
}

}  // namespace pendra
