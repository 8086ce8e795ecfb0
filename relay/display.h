#pragma once
// The forms in which connections, room codes and identities appear in the
// event log. The log never shows a room code in full or an identity beyond
// its first four bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/identity.h"

namespace pendra {

// The first two characters (Unicode scalar values) as they are, then one "*"
// per further character: "4821" -> "48**".
std::string mask_room_code(std::string_view code);

// The first four bytes as eight lowercase hex digits, then "…" (U+2026).
std::string short_identity(const Identity& identity);

// "#12:3f00a17c…", or "#12:身份未确认" for a member without identity.
std::string member_label(std::uint64_t conn_id, const std::optional<Identity>& identity);

struct MemberView {
  std::uint64_t conn_id;
  const std::optional<Identity>* identity;
};

// "[#9:身份未确认 #12:3f00a17c…]": labels in ascending numeric order of
// conn_id, joined by one space. Sorts `members` in place.
std::string member_list(std::vector<MemberView>& members);

// "#2、#5、#11": connection numbers sorted ascending, joined by "、". Sorts
// `ids` in place.
std::string connection_list(std::vector<std::uint64_t>& ids);
// The same, appended to `out`.
void append_connection_list(std::string& out, std::vector<std::uint64_t>& ids);

}  // namespace pendra
