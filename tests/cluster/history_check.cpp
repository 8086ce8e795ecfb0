/*
 * Judges the recorded events of a run and gathers the findings in a Report. check() hands the
 * history to a Checker, which groups the devices by room, looks for one order of each room's joins
 * and leaves with an OrderSearch, tests the told-first roles by time alone, and then matches the
 * frames received against the frames sent. Findings are added as text to violations or, where a
 * declared outage or a logged drop accounts for them, to excused. describe() sorts violations into
 * kinds by phrases inside those texts, so their wording and its table must change together.
 * History and options are held by reference and must outlive the check.
 */
#include "tests/cluster/history_check.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace pendra::test::history {
namespace {

// Later than any recorded time, so comparisons need no special case: it is the end of a leave and
// the starting value when the earliest receipt of a frame is sought.
constexpr Ms kNever = std::numeric_limits<Ms>::infinity();

std::string fmt_ms(Ms t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", t);
  return text;
}

std::string describe_got(const Received* r) {
  if (r == nullptr) return "nothing";
  switch (r->kind) {
    case Got::kPeerJoined: return "peer_joined " + std::to_string(r->members) + " at " + fmt_ms(r->at);
    case Got::kPeerLeft: return "peer_left at " + fmt_ms(r->at);
    default: return "another message at " + fmt_ms(r->at);
  }
}

// The window around node `node`'s declared outages that contains `t`, if any.
bool in_outage(const History& h, const Options& o, int node, Ms from, Ms to) {
  for (const auto& out : h.outages) {
    // A negative node asks about the outages of all nodes.
    if (node >= 0 && out.node != node) continue;
    // Two intervals overlap when each starts no later than the other ends. With a margin of 4000,
    // an outage from 10000 to 12000 covers 6000 to 16000, so the span 15000 to 19000 touches it
    // and 16001 to 19000 does not.
    if (from <= out.to + o.outage_margin && to >= out.from - o.outage_margin) return true;
  }
  return false;
}

std::optional<Ms> killed_at(const History& h, int node) {
  for (auto [k, t] : h.killed_nodes) {
    if (k == node) return t;
  }
  return std::nullopt;
}

//------------------------------------------------------------------------------
// The order search of one room.

struct Event {
  bool join;
  int local;  // index into the room's devices
  // A join runs from its request to its reply. A leave starts at left_at and ends at kNever, so it
  // cannot force another event to come after it.
  Ms start, end;
};

// A depth-first search with backtracking. Each step places one more event, replays it on state_
// and uses up the notices that the members present should have got for it; a branch ends as soon
// as one device's notices disagree. When gave_up() is true, a failed run() does not prove that no
// order exists.
class OrderSearch {
 public:
  // The list holds indices into the history's devices. Each of them must have been answered,
  // because joined_at becomes the end of its join. Inside the class a device is known by its
  // position in this list.
  OrderSearch(const History& h, const Options& o, std::vector<int> devices)
      : h_(h), o_(o), devices_(std::move(devices)) {
    std::size_t n = devices_.size();
    notices_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Device& d = dev(static_cast<int>(i));
      for (const auto& r : d.got) {
        // These are pointers into the history, kept in the order received. Joined replies and
        // frames are left out: the replies are looked up by joined_members(), and frames say
        // nothing about the order.
        if (r.kind == Got::kPeerJoined || r.kind == Got::kPeerLeft) notices_[i].push_back(&r);
      }
      events_.push_back({true, static_cast<int>(i), d.join_sent, d.joined_at});
      if (d.left_at >= 0) events_.push_back({false, static_cast<int>(i), d.left_at, kNever});
    }
    // Trying events by start time brings up the nearly chronological orders first, which matters
    // because the number of steps is bounded.
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
    placed_.assign(events_.size(), 0);
    state_.present.assign(n, 0);
    state_.deaf.assign(n, 0);
    state_.ptr.assign(n, 0);
    state_.extras.assign(n, {});
  }

  std::size_t joins() const { return devices_.size(); }
  std::size_t leaves() const { return events_.size() - devices_.size(); }

  // True when an order was found; otherwise why() tells where the longest
  // attempt stopped.
  bool run() { return dfs(); }
  bool gave_up() const { return steps_ > o_.search_budget; }

  std::string why() const {
    std::ostringstream out;
    out << "no order of its " << joins() << " joins and " << leaves() << " leaves fits what its devices were told";
    if (gave_up()) out << " (search stopped after " << o_.search_budget << " steps)";
    out << "; the longest fit, " << best_order_.size() << " events:";
    for (std::size_t i = 0; i < best_order_.size() && i < 30; ++i) out << ' ' << best_order_[i];
    if (best_order_.size() > 30) out << " ...";
    out << "; then " << best_reason_;
    return out.str();
  }

 private:
  struct State {
    // A deaf member still counts as being in the room, but no further notices are expected of it.
    // ptr[m] below is the position in notices_[m] of the first notice not yet explained.
    std::vector<char> present, deaf;
    std::vector<std::size_t> ptr;
    std::vector<std::vector<int>> extras;  // counts of joins a member may also have heard of
    int count = 0;
  };

  // Passes over member m's next notice when it is one of its extras.
  bool skip_extra(State& s, std::size_t m) const {
    const Received* r = next(s, static_cast<int>(m));
    if (r == nullptr || r->kind != Got::kPeerJoined) return false;
    auto& extras = s.extras[m];
    auto it = std::find(extras.begin(), extras.end(), r->members);
    if (it == extras.end()) return false;
    // One notice uses up one entry. With extras {2, 2}, two notices of peer_joined 2 can be passed
    // over, but not a third.
    extras.erase(it);
    ++s.ptr[m];
    return true;
  }

  // Turns a local position into the device itself: with devices_ {4, 9}, local 1 is device 9.
  const Device& dev(int local) const { return h_.devices[static_cast<std::size_t>(devices_[static_cast<std::size_t>(local)])]; }
  std::string name(int local) const {
    return "device " + std::to_string(devices_[static_cast<std::size_t>(local)]) + " (node " +
           std::to_string(dev(local).node) + ")";
  }
  // Gives "join 4=2" when device 4 was told members 2, and "leave 4" for its leave.
  std::string label(const Event& e) const {
    return (e.join ? "join " : "leave ") + std::to_string(devices_[static_cast<std::size_t>(e.local)]) +
           (e.join ? "=" + std::to_string(dev(e.local).got.empty() ? 0 : joined_members(e.local)) : "");
  }
  int joined_members(int local) const {
    for (const auto& r : dev(local).got) {
      if (r.kind == Got::kJoined) return r.members;
    }
    return 0;
  }
  const Received* next(const State& s, int m) const {
    auto& list = notices_[static_cast<std::size_t>(m)];
    return s.ptr[static_cast<std::size_t>(m)] < list.size() ? list[s.ptr[static_cast<std::size_t>(m)]] : nullptr;
  }

  // Every present member other than `subject` must hear of the change next
  // (or have stopped reading, with nothing left unexplained).
  bool notify(State& s, int subject, bool joined, int members, std::string& why) const {
    // Stops at the first member that disagrees, when earlier members may already have been moved
    // on, so the caller must discard the state on false.
    for (std::size_t m = 0; m < s.present.size(); ++m) {
      if (!s.present[m] || static_cast<int>(m) == subject || s.deaf[m]) continue;
      const Received* r = next(s, static_cast<int>(m));
      auto matches = [&] {
        // A peer_left carries no count to compare, so it fits whichever leave is being placed. The
        // lambda reads r by reference, so the loop below tests the new notice after each one it
        // skips.
        return r != nullptr && (joined ? r->kind == Got::kPeerJoined && r->members == members : r->kind == Got::kPeerLeft);
      };
      while (!matches() && skip_extra(s, m)) r = next(s, static_cast<int>(m));
      if (matches()) {
        ++s.ptr[m];
      } else if (r == nullptr && dev(static_cast<int>(m)).left_at >= 0) {
        // Allowed just for a device that has a left_at and whose notices have run out. One that
        // stayed must have been told, or the order is refused.
        s.deaf[m] = 1;  // it stopped reading before this reached it
      } else {
        why = name(static_cast<int>(m)) + " should hear " +
              (joined ? "peer_joined " + std::to_string(members) : std::string("peer_left")) + " next, but got " +
              describe_got(r);
        return false;
      }
    }
    return true;
  }

  // Changes the state in place, possibly in part before it returns false, so dfs() keeps a copy to
  // go back to.
  bool apply(State& s, const Event& e, std::string& why) const {
    std::size_t x = static_cast<std::size_t>(e.local);
    if (e.join) {
      int members = joined_members(e.local);
      // With two devices present, the next join must have been told 3.
      if (s.count + 1 != members) {
        why = name(e.local) + " was told members " + std::to_string(members) + " where the room held " +
              std::to_string(s.count);
        return false;
      }
      if (!notify(s, e.local, true, members, why)) return false;
      s.present[x] = 1;
      ++s.count;
      // As on one relay, a joiner may also hear of joins that were under way
      // when it asked: their notices go out after their own replies. Such a
      // notice is passed over only where the next change does not explain
      // it, since the two carry the same text.
      s.extras[x].clear();
      // order_ does not hold this event yet, since dfs() adds it after apply() succeeds. For a
      // device that asked at 150, a placed join answered at 180 is an extra, while one answered at
      // 140 is not.
      for (std::size_t i = 0; i < order_.size(); ++i) {
        const Event& j = events_[static_cast<std::size_t>(order_[i])];
        if (j.join && j.end > e.start) s.extras[x].push_back(joined_members(j.local));
      }
    } else {
      // eligible() alone does not ensure this: it compares times strictly, so a join answered at
      // the very moment its device left does not hold back the leave.
      if (!s.present[x]) {
        why = name(e.local) + " leaves before it joined";
        return false;
      }
      while (skip_extra(s, x)) {
      }
      // A notice left over here could be explained only by an event placed later, which a device
      // already gone cannot have heard of.
      if (!s.deaf[x] && s.ptr[x] != notices_[x].size()) {
        why = name(e.local) + " leaves with " + describe_got(next(s, e.local)) + " unexplained";
        return false;
      }
      s.present[x] = 0;
      --s.count;
      if (!notify(s, e.local, false, 0, why)) return false;
    }
    return true;
  }

  // Keeps real time: an event must wait for each join that was answered before the event began. A
  // join answered at 120 must be placed before an event that starts at 150, but not before one
  // that starts at 110.
  bool eligible(std::size_t i) const {
    const Event& e = events_[i];
    for (std::size_t j = 0; j < events_.size(); ++j) {
      if (j != i && !placed_[j] && events_[j].join && events_[j].end < e.start) return false;
    }
    return true;
  }

  void note_failure(const std::string& why) {
    // Keeps the failure with the most events placed, and the earlier one on a tie. The test for an
    // empty reason lets the first failure in even when nothing has been placed yet.
    if (!best_reason_.empty() && order_.size() <= best_order_.size()) return;
    best_order_.clear();
    for (int i : order_) best_order_.push_back(label(events_[static_cast<std::size_t>(i)]));
    best_reason_ = why;
  }

  bool dfs() {
    // The count runs over the whole search of the room and is not lowered on backtracking.
    if (++steps_ > o_.search_budget) return false;
    if (order_.size() == events_.size()) {
      // With all events placed, a notice still waiting at a present member can be explained only
      // as an extra.
      for (std::size_t m = 0; m < state_.present.size(); ++m) {
        while (skip_extra(state_, m)) {
        }
        if (state_.present[m] && !state_.deaf[m] && state_.ptr[m] != notices_[m].size()) {
          note_failure(name(static_cast<int>(m)) + " got " + describe_got(next(state_, static_cast<int>(m))) +
                       " that no join or leave explains");
          return false;
        }
      }
      return true;
    }
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (placed_[i] || !eligible(i)) continue;
      State saved = state_;
      std::string why;
      if (apply(state_, events_[i], why)) {
        placed_[i] = 1;
        order_.push_back(static_cast<int>(i));
        if (dfs()) return true;
        order_.pop_back();
        placed_[i] = 0;
      } else {
        note_failure("for " + label(events_[i]) + ": " + why);
      }
      // Undoes an event that did not fit as well as one that fitted but led nowhere. placed_ and
      // order_ are not part of State, so they are undone by hand above.
      state_ = std::move(saved);
      // Once the budget is spent, each level leaves its loop here, and the search unwinds without
      // trying further events.
      if (gave_up()) return false;
    }
    return false;
  }

  const History& h_;
  const Options& o_;
  std::vector<int> devices_;
  std::vector<std::vector<const Received*>> notices_;
  // placed_ runs parallel to this list and order_ holds indices into it, so it must not be
  // reordered after the constructor has sorted it.
  std::vector<Event> events_;
  std::vector<char> placed_;
  std::vector<int> order_;
  State state_;
  std::size_t steps_ = 0;
  std::vector<std::string> best_order_;
  std::string best_reason_;
};

//------------------------------------------------------------------------------

class Checker {
 public:
  Checker(const History& h, const Options& o) : h_(h), o_(o) {}

  // Moves the report out at the end, so it may run once per Checker. The map visits rooms by name,
  // which keeps the findings in the same order for the same history.
  Report run() {
    std::map<std::string, std::vector<int>> rooms;
    for (std::size_t i = 0; i < h_.devices.size(); ++i) {
      const Device& d = h_.devices[i];
      if (d.join_sent >= 0) rooms[d.room].push_back(static_cast<int>(i));
    }
    report_.rooms = rooms.size();
    for (auto& [room, devices] : rooms) check_room(room, devices);
    check_frames();
    return std::move(report_);
  }

 private:
  std::string name(int i) const {
    return "device " + std::to_string(i) + " (node " + std::to_string(h_.devices[static_cast<std::size_t>(i)].node) + ")";
  }
  // Present, by time alone, from before `from` until after `to`.
  bool certainly_present(const Device& d, Ms from, Ms to) const {
    // Strict at both ends. For a frame sent at 1000 with a settle of 4000, a device that left at
    // 5001 counts as present and one that left at 5000 does not.
    return d.joined_at >= 0 && d.joined_at < from && (d.left_at < 0 || d.left_at > to);
  }
  bool answered_in_outage(const Device& d) const { return in_outage(h_, o_, d.node, d.joined_at, d.joined_at); }

  void violation(std::string text) { report_.violations.push_back(std::move(text)); }
  void excuse(std::string text) { report_.excused.push_back(std::move(text)); }

  void check_room(const std::string& room, const std::vector<int>& all) {
    std::vector<int> answered;
    bool touched = false;  // by a declared outage
    for (int i : all) {
      const Device& d = h_.devices[static_cast<std::size_t>(i)];
      int joined = 0;
      for (const auto& r : d.got) {
        if (r.kind == Got::kJoined) {
          ++joined;
          if (r.first != (r.members == 1)) {
            violation("room " + room + ": " + name(i) + " was told role " + (r.first ? "first" : "member") +
                      " with members " + std::to_string(r.members));
          }
          if (r.first) ++report_.firsts;
        } else if (r.kind == Got::kOther) {
          violation("room " + room + ": " + name(i) + " got an unexpected message: " + r.text);
        }
      }
      if (joined > 1) violation("room " + room + ": " + name(i) + " got " + std::to_string(joined) + " joined replies");
      if (joined == 0 || d.joined_at < 0) {
        // With the run ending at 60000 and a settle of 4000, an unanswered join sent at 55999 is
        // reported, but one sent at 56000 is not, nor one whose device left. Reported or not, the
        // device takes no part in the order search.
        if (d.left_at < 0 && d.join_sent + o_.settle < h_.end) violation("room " + room + ": " + name(i) + "'s join was never answered");
        continue;
      }
      answered.push_back(i);
      Ms until = d.left_at >= 0 ? d.left_at : h_.end;
      // Asks about all nodes, because a device's notices also depend on joins and leaves made at
      // other nodes.
      if (in_outage(h_, o_, -1, d.join_sent, until)) touched = true;
    }
    check_firsts(room, answered);

    OrderSearch search(h_, o_, answered);
    report_.joins += search.joins();
    report_.leaves += search.leaves();
    // A search that ran out of steps returns false as well and is reported like a room without an
    // order; why() then mentions the budget.
    if (search.run()) {
      ++report_.rooms_ordered;
    } else if (touched) {
      excuse("room " + room + " (across a declared outage): " + search.why());
    } else {
      violation("room " + room + ": " + search.why());
    }
  }

  // By time alone, whatever the order: nobody is told `first` while another
  // device is certainly in the room.
  void check_firsts(const std::string& room, const std::vector<int>& answered) {
    for (int b : answered) {
      const Device& db = h_.devices[static_cast<std::size_t>(b)];
      bool first = std::any_of(db.got.begin(), db.got.end(), [](const Received& r) { return r.kind == Got::kJoined && r.first; });
      if (!first) continue;
      for (int m : answered) {
        if (m == b) continue;
        const Device& dm = h_.devices[static_cast<std::size_t>(m)];
        bool m_first = std::any_of(dm.got.begin(), dm.got.end(), [](const Received& r) { return r.kind == Got::kJoined && r.first; });
        bool clash = false;
        std::string how;
        // The other device was in the room for the whole of this request: answered before it was
        // sent, and not gone when its reply came.
        if (dm.joined_at < db.join_sent && (dm.left_at < 0 || dm.left_at > db.joined_at)) {
          clash = true;
          how = name(m) + " had joined before it asked and had not left";
        } else if (m_first && m < b && dm.join_sent < db.joined_at && db.join_sent < dm.joined_at) {
          // Here the two requests overlapped, and m < b reports such a pair once. With joins from
          // 100 to 180 and 150 to 220, both told first, it is a clash if neither had left by 220.
          // If the first left at 200, the room may have been empty in between, and nothing is
          // reported.
          Ms both = std::max(dm.joined_at, db.joined_at);
          if ((dm.left_at < 0 || dm.left_at > both) && (db.left_at < 0 || db.left_at > both)) {
            clash = true;
            how = name(m) + ", joining at the same time and staying, was told first too";
          }
        }
        if (!clash) continue;
        std::string text = "room " + room + ": " + name(b) + " was told first at " + fmt_ms(db.joined_at) + " though " + how;
        if (answered_in_outage(db) || answered_in_outage(dm)) {
          excuse(text + " (across a declared outage)");
        } else {
          violation(text);
        }
      }
    }
  }

  void check_frames() {
    std::map<std::pair<int, int>, std::size_t> index;
    // Sender and seq together must be unique among the frames, since a later entry would replace
    // an earlier one here.
    for (std::size_t f = 0; f < h_.frames.size(); ++f) index[{h_.frames[f].sender, h_.frames[f].seq}] = f;
    report_.frames = h_.frames.size();
    // receipts[f]: the devices that got frame f, with when.
    std::vector<std::vector<std::pair<int, Ms>>> receipts(h_.frames.size());
    for (std::size_t y = 0; y < h_.devices.size(); ++y) {
      std::map<int, int> last_seq;  // per sender
      for (const auto& r : h_.devices[y].got) {
        if (r.kind != Got::kFrame) continue;
        auto it = index.find({r.sender, r.seq});
        if (it == index.end()) {
          violation(name(static_cast<int>(y)) + " got a frame nobody sent (sender " + std::to_string(r.sender) + " seq " +
                    std::to_string(r.seq) + "), or a damaged one");
          continue;
        }
        auto& got = receipts[it->second];
        // A repeated frame is neither counted as a delivery nor tested for order.
        if (std::any_of(got.begin(), got.end(), [&](auto& p) { return p.first == static_cast<int>(y); })) {
          violation(name(static_cast<int>(y)) + " got frame " + std::to_string(r.sender) + "/" + std::to_string(r.seq) + " twice");
          continue;
        }
        got.emplace_back(static_cast<int>(y), r.at);
        ++report_.deliveries;
        auto last = last_seq.find(r.sender);
        // Gaps pass this test; missing frames are judged in the second half of the method.
        if (last != last_seq.end() && last->second > r.seq) {
          violation(name(static_cast<int>(y)) + " got frame " + std::to_string(r.sender) + "/" + std::to_string(r.seq) +
                    " after " + std::to_string(r.sender) + "/" + std::to_string(last->second) + ": the sender's order broken");
        }
        // Keeps the highest number seen, so after 5, 3, 4 both the 3 and the 4 are reported as
        // late.
        last_seq[r.sender] = std::max(r.seq, last == last_seq.end() ? r.seq : last->second);
      }
    }

    for (std::size_t f = 0; f < h_.frames.size(); ++f) {
      const Sent& s = h_.frames[f];
      const Device& sender = h_.devices[static_cast<std::size_t>(s.sender)];
      std::string id = "frame " + std::to_string(s.sender) + "/" + std::to_string(s.seq) + " (room " + sender.room + ", sent at " +
                       fmt_ms(s.at) + ")";
      // The earliest receipt by any device. A receiver that sent its join later than this is
      // reported below.
      Ms first_receipt = kNever;
      for (auto [y, at] : receipts[f]) first_receipt = std::min(first_receipt, at);
      std::set<int> got;
      for (auto [y, at] : receipts[f]) {
        got.insert(y);
        const Device& d = h_.devices[static_cast<std::size_t>(y)];
        // One receipt gives at most one violation, from the first test that matches. The identity
        // test applies only when the device's announce was confirmed before the frame was sent.
        if (y == s.sender) violation(id + " came back to its sender");
        else if (d.room != sender.room) violation(id + " reached " + name(y) + " of room " + d.room);
        else if (d.join_sent > first_receipt) violation(id + " reached " + name(y) + ", which asked to join after it was delivered");
        else if (s.directed && y != s.target && d.identified_at >= 0 && d.identified_at < s.at)
          violation(id + " reached " + name(y) + ", whose identity is not its target's");
      }
      auto killed = killed_at(h_, sender.node);
      for (std::size_t y = 0; y < h_.devices.size(); ++y) {
        const Device& d = h_.devices[y];
        int yi = static_cast<int>(y);
        if (yi == s.sender || d.room != sender.room || !certainly_present(d, s.at, s.at + o_.settle)) continue;
        // A directed frame is required of its target and also of devices that never announced; one
        // that announced and is not the target is passed over.
        if (s.directed && yi != s.target && d.announce_sent >= 0) continue;
        if (killed && *killed < s.at + o_.settle) continue;  // its sender's node may have died with it
        // Counted before the excuses below, so an excused loss is still among the required
        // deliveries.
        ++report_.required_deliveries;
        if (got.count(yi)) continue;
        std::string text = id + " never reached " + name(yi) + ", in the room from " + fmt_ms(d.joined_at) +
                           (d.left_at >= 0 ? " to " + fmt_ms(d.left_at) : " to the end");
        // The logged drop is matched to the frame by size, and it excuses only receivers on
        // another node than the sender's.
        if (d.node != sender.node && std::count(sender.dropped_sizes.begin(), sender.dropped_sizes.end(), s.size) > 0) {
          excuse(text + " (its node logged it as not sent to other nodes)");
          continue;
        }
        bool outage = in_outage(h_, o_, sender.node, s.at, s.at + o_.settle) || in_outage(h_, o_, d.node, s.at, s.at + o_.settle);
        // logged_losses covers the whole run rather than this one frame.
        if (outage && h_.logged_losses > 0) {
          excuse(text + " (across a declared outage, losses logged)");
        } else if (outage) {
          violation(text + ": lost across a declared outage without a log line");
        } else {
          violation(text);
        }
      }
    }
  }

  const History& h_;
  const Options& o_;
  Report report_;
};

}  // namespace

Report check(const History& history, const Options& options) { return Checker(history, options).run(); }

std::string dump_room(const History& h, const std::string& room) {
  std::ostringstream out;
  for (std::size_t i = 0; i < h.devices.size(); ++i) {
    const Device& d = h.devices[i];
    if (d.room != room || d.join_sent < 0) continue;
    out << "device " << i << " node " << d.node << ": join " << fmt_ms(d.join_sent) << ", left "
        << (d.left_at < 0 ? std::string("never") : fmt_ms(d.left_at)) << ":";
    // A line reads, for example, [120 ms joined 1 first] [180 ms +2] [300 ms -]: its own reply, a
    // peer's join with the new count, and a peer's leave.
    for (const auto& r : d.got) {
      if (r.kind == Got::kJoined) out << " [" << fmt_ms(r.at) << " joined " << r.members << (r.first ? " first" : "") << "]";
      if (r.kind == Got::kPeerJoined) out << " [" << fmt_ms(r.at) << " +" << r.members << "]";
      if (r.kind == Got::kPeerLeft) out << " [" << fmt_ms(r.at) << " -]";
    }
    out << "\n";
  }
  return out.str();
}

std::string Report::describe(std::size_t max_lines) const {
  std::ostringstream out;
  out << rooms << " rooms (" << rooms_ordered << " with one order found), " << joins << " joins, " << leaves << " leaves, "
      << firsts << " first; " << frames << " frames, " << deliveries << " deliveries, " << required_deliveries
      << " required; " << violations.size() << " violations, " << excused.size() << " excused\n";
  // How many of each kind, by the words that each kind's text carries.
  static const std::pair<const char*, const char*> kinds[] = {
      {"no order", "no order of joins and leaves"},
      {"was told first", "first while another was in the room"},
      {"role", "role and members disagree"},
      {"never answered", "join never answered"},
      {"unexpected message", "unexpected message"},
      {"without a log line", "frame lost across an outage, unlogged"},
      {"never reached", "frame lost"},
      {"asked to join after", "frame to a device that joined after it"},
      {"twice", "frame twice"},
      {"order broken", "sender's order broken"},
      {"of room", "frame to another room"},
      {"came back", "frame back to its sender"},
      {"identity is not", "directed frame to another identity"},
      {"nobody sent", "unknown or damaged frame"},
      {"declared its link down", "outage declared where none may be"},
  };
  std::map<std::string, std::size_t> tally;
  for (const auto& v : violations) {
    // The first phrase found decides the kind, so the table's order matters: a loss across an
    // outage contains both "without a log line" and "never reached", and the former must come
    // first. A text with none of the phrases is left out of the tally but still listed below.
    for (auto [word, kind] : kinds) {
      if (v.find(word) != std::string::npos) {
        ++tally[kind];
        break;
      }
    }
  }
  for (auto& [kind, n] : tally) out << "  " << n << " x " << kind << "\n";
  std::size_t shown = 0;
  for (const auto& v : violations) {
    // With a limit of 40 and 45 violations, 40 are printed, followed by "... 5 more violations".
    if (shown++ == max_lines) {
      out << "  ... " << violations.size() - max_lines << " more violations\n";
      break;
    }
    out << "  VIOLATION " << v << "\n";
  }
  shown = 0;
  for (const auto& e : excused) {
    // Excuses get half the limit, so 20 lines when max_lines is 40.
    if (shown++ == max_lines / 2) {
      out << "  ... " << excused.size() - max_lines / 2 << " more excused\n";
      break;
    }
    out << "  excused " << e << "\n";
  }
  return out.str();
}

}  // namespace pendra::test::history
