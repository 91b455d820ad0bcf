/*
 * Builds messages from kpeer's words and feeds them either to PlHere or straight to a port
 * family's handlers, then reads back what each neighbour queue received. Port-level tests register
 * the RECORDING callbacks, which append each call as text to g_calls; the list is cleared just
 * before the indication is applied, so only that indication's calls remain. The access profile
 * helper writes profile 3 into the shared configuration and reselects it, so later messages see
 * the new mode.
 */
#include "phys/pl_test.h"

#include <sstream>

#include "common_lib/configuration/source/predicates.h"
#include "kpeer/msg_text.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"

namespace phystest {

std::vector<std::string> g_calls;

namespace {
void cb_up(PL_CTX_TYPE &) { g_calls.push_back("up"); }
void cb_down(PL_CTX_TYPE &, uint8_t lost) { g_calls.push_back("down(" + std::to_string(lost) + ")"); }
void cb_removed(PL_CTX_TYPE &) { g_calls.push_back("removed"); }
void cb_ready(PL_CTX_TYPE &) { g_calls.push_back("ready"); }
void cb_term(PL_CTX_TYPE &) { g_calls.push_back("term"); }
void cb_rate(PL_CTX_TYPE &, uint64_t down, uint64_t up) {
  g_calls.push_back("rate(" + std::to_string(down) + "," + std::to_string(up) + ")");
}
// Records the lookup and returns no instance.
PL_INST_TYPE *cb_instance(PL_CTX_TYPE &) {
  g_calls.push_back("instance");
  return nullptr;
}

// If the first word names a message type it becomes the type; otherwise type 0 is used and every
// word stays a field. A failed build is reported as a test failure and yields nullptr.
LX_MSG_TYPE *build_ind(const std::string &text) {
  std::vector<std::string> words = msgtext::split_words(text);
  int type = 0;
  if (!words.empty() && (type = msgtext::parse_type(words[0])) >= 0) {
    words.erase(words.begin());
  } else {
    type = 0;
  }
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(static_cast<uint16_t>(type), words, &err);
  EXPECT_NE(m, nullptr) << err;
  return m;
}
}  // namespace

const PL_INST_CALLBACKS_TYPE RECORDING = {cb_up, cb_down, cb_removed, cb_ready, cb_term, cb_rate, cb_instance};

void PlTest::port_ind(uint8_t line, const std::string &words) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  ASSERT_NE(f, nullptr) << "line " << int(line);
  f->ptOps->fpRegCb(line, &RECORDING);
  LX_MSG_TYPE *m = build_ind(words);
  ASSERT_NE(m, nullptr);
  // Cleared after building, so g_calls holds only the calls that this indication makes.
  g_calls.clear();
  PL_CTX_TYPE ctx;
  // The handler gets the body that follows the message header and its length, with a fresh
  // context.
  f->ptOps->fpInd(ctx, line, &msg_bytes(m)[LX_MSG_HEADER_SIZE], msg_body_length(m));
  release_msg(&m);
}

void PlTest::family_ind(const PL_PORT_FAMILY_TYPE &f, const std::string &words) {
  f.ptOps->fpRegCb(f.ePhysicLineId, &RECORDING);
  LX_MSG_TYPE *m = build_ind(words);
  ASSERT_NE(m, nullptr);
  g_calls.clear();
  bool dropped = false;
  PL_CTX_TYPE ctx;
  pl_port_apply(ctx, f, f.ePhysicLineId, &msg_bytes(m)[LX_MSG_HEADER_SIZE], msg_body_length(m), &dropped);
  release_msg(&m);
}

void PlTest::in(const std::string &text, uint8_t from) {
  LX_MSG_TYPE *m = testsupport::msg_from_text(text, from);
  ASSERT_NE(m, nullptr) << text;
  pl.handle(m);
}

void PlTest::request(uint8_t vl, uint8_t event, uint8_t line, const std::string &more) {
  in("MSG_CC_COMMON class=1 len=1986 pl=" + std::to_string(line) + " instnr=" + std::to_string(vl) +
     " vl=" + std::to_string(vl) + " ev=" + std::to_string(event) + " " + more);
}

void PlTest::hal(uint8_t event, uint8_t line, const std::string &more) {
  std::string text = "MSG_CC_COMMON class=0 len=1986 pl=" + std::to_string(line) + " ev=" + std::to_string(event);
  // Event 8 carries the eth0 line data, so pl_ctrl's answer names the base interface e1.6.
  if (event == 8) text += std::string(" ") + ETH0_LINE_DATA;
  in(text + " " + more, IPC_HAL_CTRL);
}

void PlTest::eth_ind(uint8_t type, uint8_t value, uint8_t speed, uint8_t line) {
  in("MSG_CE_PL_ETH_IND class=0 len=21 pl=" + std::to_string(line) + " ev=" + std::to_string(type) +
         " u8@16=" + std::to_string(value) + " u8@17=" + std::to_string(speed),
     IPC_HAL_CTRL);
}

std::vector<Msg> PlTest::sent(uint8_t queue) {
  // Collects first so that messages still in the FIFOs are counted, then empties the stored list
  // so the next call sees only newer ones.
  pl.collect();
  std::vector<Msg> out;
  for (const std::vector<uint8_t> &b : pl.got(queue)) out.push_back(testsupport::msg_from_bytes(b));
  pl.got(queue).clear();
  return out;
}

std::vector<std::string> PlTest::brief(uint8_t queue) {
  std::vector<std::string> out;
  for (const Msg &m : sent(queue)) {
    std::string s = m.name() + " " + std::to_string(m.event());
    if (queue == IPC_IF_CTRL) s += " nr=" + std::to_string(m.at(10));
    out.push_back(s);
  }
  return out;
}

ACCESS_PROFILE_TYPE &PlTest::select_access(uint8_t access, uint8_t mode, uint8_t pl_type) {
  // Always overwrites profile 3 and selects it; update_access_mode_flags recomputes the derived
  // flags from the new selection.
  ACCESS_PROFILE_TYPE &ap = ptAllConf->a1tAccessProfile[3];
  ap.bAccess = access;
  ap.tSettings.bMode = mode;
  ap.bPlType = pl_type;
  ptAllConf->bAccessProfileI = 3;
  ptAllConf->ptSelectedAccessProfile.set(&ap);
  update_access_mode_flags(ptAllConf);
  return ap;
}

int PlTest::state(uint8_t line) const {
  PL_INST_TYPE *inst = a1ptPlInst[line];
  return inst != nullptr ? static_cast<int>(adt_sm_get_state_id(&inst->ptSm)) : -1;
}

size_t PlTest::log_count(const std::string &text) const {
  // Counts the lines of pl.log that contain the text, so an empty log gives 0.
  std::istringstream s(pl.log());
  size_t n = 0;
  for (std::string line; std::getline(s, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace phystest
