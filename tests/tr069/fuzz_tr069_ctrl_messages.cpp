// Fuzz target: tr069_ctrl's dispatch fed a run of messages as its queue would deliver them: the
// configuration chain and date, vl_ctrl's start and stop requests with the line's addresses, the
// VoIP configuration requests (every line has an ACS: by address on the even lines, by name on
// the odd ones), the name lookup's answers, the listener's reports, the session
// steps, timer expiries, and anything else. What it sends itself to its own queue is handed to it
// again (a bounded number of rounds). Input: messages in the harnesses' frame form
// (tests/fuzz/fuzz_support.h); an expiry whose first body byte is 0xE1 to 0xE5 carries the handle
// of timer 1 to 5. The listener's control process is recorded, never forked; no transfer runs (the
// session's jobs are made, never performed).
//
// The process starts afresh for every input, with the same data model: the built-in one with the
// harness's settings. The model (parsed once) and the transfer set-up are kept between inputs, as
// a second start of the process keeps them; an input that parsed the model anew (a session's start,
// a stop) or ended the transfer set-up gets them back as they were at its end, so that no input sees
// what an earlier one did, and what an input allocates of them it also frees (libFuzzer then has no
// leak to look for). Everything it sends has a length the queue reader takes; the listener's pid is
// only ever one its control process started (so no made-up pid is signalled).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "tr069/tr069_ctrl.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_settings.h"
#include "tr069/tr069_transport.h"

namespace {

xmlDocPtr g_pristine = nullptr;  // the model every input starts with (a copy of it is in use)
xmlDocPtr g_in_use = nullptr;    // that copy

// The model in use becomes a copy of the pristine one again when the input replaced it (a model
// changes only after it was parsed anew: a session's start).
void restore_model() {
  if (docDataModel == g_in_use && docDataModel != nullptr) return;
  if (docDataModel != nullptr) xmlFreeDoc(docDataModel);
  docDataModel = xmlCopyDoc(g_pristine, 1);
  if (docDataModel == nullptr) abort();
  g_in_use = docDataModel;
}

// Kept across the messages, as the process main keeps it.
TR069_CTX_TYPE g_ctx;

void handle(LX_MSG_TYPE *m) {
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) >= TIMER_HANDLE_SIZE && m->abBody[0] >= 0xE1 &&
      m->abBody[0] <= 0xE5) {
    memcpy(m->abBody, &ptTr069->a1tTimer[m->abBody[0] - 0xE1], TIMER_HANDLE_SIZE);
  }
  tr069_handle_message(g_ctx, m);
  for (int n = 0; n < 32; ++n) {
    LX_MSG_TYPE *own = nullptr;
    if (rcv_msg_extended(IPC_TR069_CTRL, &own, nullptr, 0) != 0 || own == nullptr) break;
    tr069_handle_message(g_ctx, own);
  }
  // No made-up report may name a living process to be ended (the harness has no children: what the
  // record takes is no process at all).
  if (program_reported(&ptTr069->tDaemon) && kill(ptTr069->tDaemon.tProgram, 0) == 0) abort();
  fuzz_drain(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string r = fuzz_sandbox("tr069_ctrl_messages");
    mkdir((r + "/etc").c_str(), 0700);
    const char *credentials = "username=cpe-0123456789ab\npassword=0123456789abcdef0123456789abcdef\n";
    fuzz_write_file(TR069_CREDENTIALS_FILE, reinterpret_cast<const uint8_t *>(credentials), strlen(credentials));
    const char *settings = "acs_url=https://acs.example.invalid:7547/cwmp\n";
    fuzz_write_file(TR069_SETTINGS_FILE, reinterpret_cast<const uint8_t *>(settings), strlen(settings));
    fuzz_become(IPC_TR069_CTRL, {IPC_TIMER, IPC_TRACE_CTRL, IPC_VL_CTRL, IPC_DNSLOOKUP, IPC_SV_CTRL, IPC_TEST_CTRL,
                                 IPC_MAIN_CTRL, IPC_DRV_COMM});
    program_set_starter(program_starter_forking_nothing);
    tr069_ctrl_start();
    g_pristine = xmlCopyDoc(docDataModel, 1);
    if (g_pristine == nullptr) abort();
    restore_model();
    return true;
  }();
  (void)ready;
  tr069_ctrl_start();
  // Lines with an ACS each: by address on the even lines, by name on the odd ones, so that a start
  // request reaches the lookup, the address and the session.
  for (unsigned vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    VIRTUAL_PROFILE_TYPE &r = ptTr069->tConf.a1tVirtualProfile[vl];
    const char *url = vl % 2 == 0 ? "http://192.0.2.10:7547/acs" : "https://acs.example.invalid/cwmp";
    snprintf(r.tServices.acAcsUrl, sizeof r.tServices.acAcsUrl, "%s", url);
    r.tServices.bAcsHttps = vl % 2;
  }
  fuzz_each_message(data, size, handle);
  curlRemoveMultiJob();
  tr069_curl_multi_init();
  restore_model();
  return 0;
}
