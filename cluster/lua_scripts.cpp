#include "cluster/lua_scripts.h"

#include <string>

namespace pendra {
namespace {

// Shared by the scripts that publish. Every key they touch comes in KEYS;
// only channel names (not keys) are built here, in the form of
// cluster_protocol.cpp.
//
// notify: sends `msg` to every node holding members of the room (the fields
// of its holders hash), except `skip`. Costs one step per node, whatever the
// room's size.
// drop_node: removes every member of `node` from the room (`hash`, its
// version key `ver` and holders hash `holders`), and publishes one event
// listing them, made by `publisher`, skipping nobody. Returns how many.
constexpr std::string_view HELPERS = R"lua(
local function notify(holders, skip, msg)
  for _, n in ipairs(redis.call('HKEYS', holders)) do
    if n ~= skip then
      redis.call('PUBLISH', 'pendra:ch:' .. n, msg)
    end
  end
end
local function drop_node(room, hash, ver, holders, node, publisher)
  local fields = redis.call('HGETALL', hash)
  local gone = {}
  for i = 1, #fields, 2 do
    if fields[i + 1] == node then
      redis.call('HDEL', hash, fields[i])
      gone[#gone + 1] = '-' .. fields[i]
    end
  end
  redis.call('HDEL', holders, node)
  if #gone > 0 then
    local v = redis.call('INCR', ver)
    local after = redis.call('HLEN', hash)
    notify(holders, false, 'M' .. publisher .. ' ' .. room .. ' ' .. v .. ' ' .. after .. ' ' .. table.concat(gone, ' '))
  end
  return #gone
end
)lua";

constexpr std::string_view HEARTBEAT = R"lua(
local existed = redis.call('EXISTS', KEYS[2])
redis.call('SET', KEYS[2], '1', 'PX', ARGV[2])
redis.call('SADD', KEYS[1], ARGV[1])
return existed
)lua";

constexpr std::string_view JOIN = R"lua(
local before = redis.call('HLEN', KEYS[1])
local ver
local others = {}
if redis.call('HSETNX', KEYS[1], ARGV[2], ARGV[1]) == 1 then
  for _, n in ipairs(redis.call('HKEYS', KEYS[5])) do
    if n ~= ARGV[1] then others[#others + 1] = n end
  end
  redis.call('HINCRBY', KEYS[5], ARGV[1], 1)
  ver = redis.call('INCR', KEYS[2])
  notify(KEYS[5], false, 'M' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ver .. ' ' .. (before + 1) .. ' +' .. ARGV[2])
else
  before = before - 1
  ver = tonumber(redis.call('GET', KEYS[2]) or '0')
end
redis.call('SADD', KEYS[3], ARGV[3])
if redis.call('EXISTS', KEYS[6]) == 1 then redis.call('SADD', KEYS[4], ARGV[1]) end
local members = {}
if ARGV[4] == '1' then members = redis.call('HKEYS', KEYS[1]) end
return {ver, before, before + 1, members, others}
)lua";

// The event goes to the leaving node too while it still holds members of the
// room: they hear of the leave in the room's order. Returns {removed, this
// node still a holder}: the event came back to this node when both are 1.
constexpr std::string_view LEAVE = R"lua(
local removed = 0
if redis.call('HDEL', KEYS[1], ARGV[2]) == 1 then
  removed = 1
  if redis.call('HINCRBY', KEYS[4], ARGV[1], -1) <= 0 then redis.call('HDEL', KEYS[4], ARGV[1]) end
  local ver = redis.call('INCR', KEYS[2])
  local after = redis.call('HLEN', KEYS[1])
  notify(KEYS[4], false, 'M' .. ARGV[1] .. ' ' .. ARGV[3] .. ' ' .. ver .. ' ' .. after .. ' -' .. ARGV[2])
end
local holder = redis.call('HEXISTS', KEYS[4], ARGV[1])
if holder == 0 then redis.call('SREM', KEYS[3], ARGV[3]) end
return {removed, holder}
)lua";

constexpr std::string_view SYNC = R"lua(
local want = {}
for i = 3, #ARGV do want[ARGV[i]] = true end
local fields = redis.call('HGETALL', KEYS[1])
local changes = {}
local have = {}
local mine = 0
for i = 1, #fields, 2 do
  if fields[i + 1] == ARGV[1] then
    if want[fields[i]] then
      have[fields[i]] = true
      mine = mine + 1
    else
      redis.call('HDEL', KEYS[1], fields[i])
      changes[#changes + 1] = '-' .. fields[i]
    end
  end
end
for i = 3, #ARGV do
  if not have[ARGV[i]] then
    have[ARGV[i]] = true
    mine = mine + 1
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[1])
    changes[#changes + 1] = '+' .. ARGV[i]
  end
end
if mine > 0 then
  redis.call('HSET', KEYS[5], ARGV[1], mine)
else
  redis.call('HDEL', KEYS[5], ARGV[1])
end
local ver
local after = redis.call('HLEN', KEYS[1])
if #changes > 0 then
  ver = redis.call('INCR', KEYS[2])
  notify(KEYS[5], ARGV[1], 'M' .. ARGV[1] .. ' ' .. ARGV[2] .. ' ' .. ver .. ' ' .. after .. ' ' .. table.concat(changes, ' '))
else
  ver = tonumber(redis.call('GET', KEYS[2]) or '0')
end
if #ARGV >= 3 then
  redis.call('SADD', KEYS[3], ARGV[2])
  if redis.call('EXISTS', KEYS[6]) == 1 then redis.call('SADD', KEYS[4], ARGV[1]) end
else
  redis.call('SREM', KEYS[3], ARGV[2])
end
return {ver, after, redis.call('HKEYS', KEYS[1])}
)lua";

constexpr std::string_view PRUNE = R"lua(
local removed = 0
for i = 2, #ARGV do
  local k = 2 + (i - 2) * 3
  removed = removed + drop_node(ARGV[i], KEYS[k], KEYS[k + 1], KEYS[k + 2], ARGV[1], ARGV[1])
  redis.call('SREM', KEYS[1], ARGV[i])
end
return removed
)lua";

// The heartbeat's absence and the node's registration are checked in the
// same step as the removal, and the node leaves "pendra:nodes" in it, so of
// several survivors running this at once exactly one removes a given dead
// node.
constexpr std::string_view REAP = R"lua(
if redis.call('SISMEMBER', KEYS[1], ARGV[1]) == 0 or redis.call('EXISTS', KEYS[2]) == 1 then
  return {-1, 0}
end
local removed = 0
for i = 3, #ARGV do
  local k = 4 + (i - 3) * 3
  removed = removed + drop_node(ARGV[i], KEYS[k], KEYS[k + 1], KEYS[k + 2], ARGV[1], ARGV[2])
  redis.call('SREM', KEYS[3], ARGV[i])
end
if redis.call('SCARD', KEYS[3]) > 0 then return {0, removed} end
redis.call('SREM', KEYS[1], ARGV[1])
return {1, removed}
)lua";

constexpr std::string_view PEEK = R"lua(
local out = {}
for i = 1, #KEYS do out[i] = redis.call('PTTL', KEYS[i]) end
return out
)lua";

// What a reap by another node would do, done by the node itself before it
// exits, so that the other nodes' members hear of its departure at once.
constexpr std::string_view DEPART = R"lua(
local removed = 0
for i = 2, #ARGV do
  local k = 4 + (i - 2) * 3
  removed = removed + drop_node(ARGV[i], KEYS[k], KEYS[k + 1], KEYS[k + 2], ARGV[1], ARGV[1])
end
redis.call('DEL', KEYS[3], KEYS[2])
redis.call('SREM', KEYS[1], ARGV[1])
return removed
)lua";

std::string with_helpers(std::string_view body) { return std::string(HELPERS) + std::string(body); }

}  // namespace

std::string_view script_body(Script script) {
  // Built once; the scripts are loaded on every new connection.
  static const std::string bodies[SCRIPT_COUNT] = {
      std::string(HEARTBEAT), with_helpers(JOIN),  with_helpers(LEAVE), with_helpers(SYNC),
      with_helpers(PRUNE),    with_helpers(REAP),  std::string(PEEK),   with_helpers(DEPART),
  };
  return bodies[static_cast<int>(script)];
}

}  // namespace pendra
