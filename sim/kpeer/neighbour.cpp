/*
 * Keeps three module-level lists that the setup calls fill and that are drained while kpeer
 * receives: the rows that configuration messages are passed on to, the reply rules, and the
 * answers waiting for their time. set_pass_config and add_rule run before receiving. take runs for
 * each received message: it forwards configuration types to every pass row, then runs every rule
 * whose type and match words fit, building an answer that goes out at once or is queued with a due
 * time. send_due sends the queued answers that are due and returns how long until the next one, so
 * the receive loop can wait that long.
 */
#include "kpeer/neighbour.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "kpeer/msg_text.h"

namespace neighbour {

namespace {

// One reply rule as add_rule parsed it: match holds the key=value words a request must satisfy,
// and fields holds the words applied to the answer; add_rule checked both before storing the rule.
struct Rule {
  uint16_t request_type;
  std::vector<std::string> match;
  uint16_t reply_type;
  std::vector<std::string> fields;
  // Never negative, since add_rule refuses that; 0 makes answer send from inside take instead of
  // queueing.
  long delay_ms;
  int to;  // a row, or -1: the request's sender
};

// An answer already built and addressed but not yet sent; msg stays here until send_due hands it
// to send_answer.
struct Pending {
  long long due_ms;
  uint8_t dest;
  LX_MSG_TYPE *msg;
};

// IPC ids in the order --pass-config gave them; empty means configuration messages are not passed
// on.
std::vector<uint8_t> g_pass_rows;
std::vector<Rule> g_rules;
// Kept in the order answers were queued, not by due time; send_due searches it for the earliest.
std::vector<Pending> g_pending;

// Monotonic, so due times do not move when the wall clock is set; tv_sec 5 and tv_nsec 250000000
// give 5250.
long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Falls back to "?" for a type msg_name does not know, so printf is never handed a null pointer.
const char *name_of(uint16_t type) {
  const char *name = msg_name(type);
  return name != nullptr ? name : "?";
}

bool is_configuration(uint16_t type) {
  return type == MSG_CC_DEVICE_CONFIG || type == MSG_CC_CONFIGURATION || type == MSG_CC_FULL_CONFIGURATION_SENT ||
         type == MSG_CC_STORAGE_PATH;
}

// The description is taken before the send, because __snd_msg is given &m and m is not read after
// a successful send; on failure the message is released here and the line says TXFAIL.
void send_answer(uint8_t dest, LX_MSG_TYPE *m) {
  const std::string d = msgtext::describe(m);
  if (__snd_msg(dest, &m, 1) < 0) {
    release_msg(&m);
    printf("TXFAIL %s\n", d.c_str());
  } else {
    printf("TX %s\n", d.c_str());
  }
  fflush(stdout);
}

// Sends the received message itself to each row, with a final argument of 0 where send_answer
// passes 1, and never releases it. A failure for one row turns the line into PASSFAIL, but the
// remaining rows are still tried; the row list prints as "A,B".
void pass_on(LX_MSG_TYPE *m) {
  std::string rows;
  bool failed = false;
  for (uint8_t row : g_pass_rows) {
    failed |= __snd_msg(row, &m, 0) < 0;
    rows += (rows.empty() ? "" : ",") + std::string(get_proc_name(row));
  }
  const uint16_t type = msg_type(m);
  printf("%s %s(%u) to %s\n", failed ? "PASSFAIL" : "PASS", name_of(type), type, rows.c_str());
  fflush(stdout);
}

// The destination is r.to when the rule names a row, otherwise the request's sender. An eSender
// above MAX_IPC_ID means the request names none, and then no answer is built.
void answer(uint8_t own, const Rule &r, const LX_MSG_TYPE *req) {
  const int dest = r.to >= 0 ? r.to : req->tCtrl.eSender;
  if (dest > MAX_IPC_ID) {
    printf("NOREPLY %s: the request names no sender\n", name_of(r.reply_type));
    fflush(stdout);
    return;
  }
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(r.reply_type, r.fields, &err);
  if (m == nullptr) return;  // the fields were checked when the rule was added
  // Bytes 4..12 of the request overwrite the fresh header. Sender and receiver are set afterwards
  // so that they win over what the copy brought, and the fields are applied again last so that a
  // rule's own keys override copied header bytes.
  memcpy(msg_bytes(m) + 4, msg_bytes(req) + 4, 9);
  m->tCtrl.eSender = own;
  m->tCtrl.eReceiver = static_cast<uint8_t>(dest);
  msgtext::apply(m, r.fields, &err);
  // A delayed answer is due at now + delay: with now 10000 and a delay of 500, send_due sends it
  // from 10500 on.
  if (r.delay_ms > 0) {
    g_pending.push_back({monotonic_ms() + r.delay_ms, static_cast<uint8_t>(dest), m});
  } else {
    send_answer(static_cast<uint8_t>(dest), m);
  }
}

}  // namespace

// Splits on commas. Because the loop runs while start <= size, a trailing comma or an empty string
// yields one empty name for parse_ipc to judge. For "3,5": "3" is read from 0 to 1, then "5" from
// 2 to the end, and start 4 ends the loop. The list is cleared first, so on an error the rows read
// before the bad one stay set.
bool set_pass_config(const std::string &rows, std::string *err) {
  g_pass_rows.clear();
  size_t start = 0;
  while (start <= rows.size()) {
    size_t end = rows.find(',', start);
    if (end == std::string::npos) end = rows.size();
    const std::string name = rows.substr(start, end - start);
    const int id = msgtext::parse_ipc(name);
    if (id < 0) {
      *err = "--pass-config: no such row: " + name;
      return false;
    }
    g_pass_rows.push_back(static_cast<uint8_t>(id));
    start = end + 1;
  }
  return true;
}

bool add_rule(const std::vector<std::string> &words, std::string *err) {
  size_t i = 0;
  Rule r{};
  // Example words: MSG_A ev=7 reply delay=200 to=3 MSG_B ev=8; the first word is the request type
  // and ev=7 becomes a match word.
  const int req = words.empty() ? -1 : msgtext::parse_type(words[i++]);
  if (req < 0) {
    *err = "on: unknown message type";
    return false;
  }
  r.request_type = static_cast<uint16_t>(req);
  while (i < words.size() && words[i] != "reply") r.match.push_back(words[i++]);
  // Equality means no "reply" word was found; the post-increment also steps i past "reply" when it
  // was found.
  if (i++ == words.size()) {
    *err = "on: no reply";
    return false;
  }
  std::vector<std::string> rest(words.begin() + static_cast<long>(i), words.end());
  // take_option reads delay= from rest, with 0 when it is absent; after the to= word is taken out,
  // rest[0] must be the reply type.
  r.delay_ms = msgtext::take_option(&rest, "delay", 0);
  r.to = -1;
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    if (it->rfind("to=", 0) != 0) continue;
    r.to = msgtext::parse_ipc(it->substr(3));
    if (r.to < 0) {
      *err = "on: reply to an unknown row: " + *it;
      return false;
    }
    // Only the first to= word counts; the loop breaks right after erase because erase invalidates
    // the iterator.
    rest.erase(it);
    break;
  }
  const int rep = rest.empty() ? -1 : msgtext::parse_type(rest[0]);
  if (rep < 0 || r.delay_ms < 0) {
    *err = "on: reply [delay=MS] [to=ROW] TYPE [fields]";
    return false;
  }
  r.reply_type = static_cast<uint16_t>(rep);
  r.fields.assign(rest.begin() + 1, rest.end());
  // The words are checked now, so that a bad rule is a usage error and not a silent test.
  for (const auto *w : {&r.match, &r.fields}) {
    LX_MSG_TYPE *probe = msgtext::build(r.request_type, *w, err);
    // build has already written the reason into err, and the rule is not stored.
    if (probe == nullptr) return false;
    release_msg(&probe);
  }
  g_rules.push_back(std::move(r));
  return true;
}

// Passing on happens before the rules and does not depend on them. Every rule that fits answers,
// in the order the rules were added, so one message can bring several answers; the reason a match
// failed is discarded.
void take(uint8_t own, LX_MSG_TYPE *m) {
  const uint16_t type = msg_type(m);
  if (!g_pass_rows.empty() && is_configuration(type)) pass_on(m);
  for (const auto &r : g_rules) {
    std::string why;
    if (r.request_type == type && msgtext::matches(m, r.match, &why)) answer(own, r, m);
  }
}

// Each pass re-reads the clock and scans for the earliest due time; the strict < keeps equal times
// in the order they were queued. Due answers are removed before they are sent, and the loop
// repeats until none is due: with the next one due at 10500 and now at 10200 it returns 300, and
// with nothing queued it returns -1.
long send_due() {
  for (;;) {
    const long long now = monotonic_ms();
    size_t first = g_pending.size();
    for (size_t i = 0; i < g_pending.size(); ++i) {
      if (first == g_pending.size() || g_pending[i].due_ms < g_pending[first].due_ms) first = i;
    }
    if (first == g_pending.size()) return -1;
    const Pending p = g_pending[first];
    if (p.due_ms > now) return static_cast<long>(p.due_ms - now);
    g_pending.erase(g_pending.begin() + static_cast<long>(first));
    send_answer(p.dest, p.msg);
  }
}

}  // namespace neighbour
