// kpeer as a neighbour module: what a row played by kpeer does with the messages it receives, so
// that it stands in for a process that is not built yet.
//
//   --pass-config ROWS   ROWS: row names or numbers, comma-separated. Every configuration message
//                        the row receives (MSG_CC_DEVICE_CONFIG, MSG_CC_CONFIGURATION,
//                        MSG_CC_FULL_CONFIGURATION_SENT, MSG_CC_STORAGE_PATH) is passed on,
//                        unchanged, to each of the rows in that order, as a link of the
//                        configuration chain passes the buffer on; printed as
//                        "PASS <name>(<id>) to <row>,<row>". The acknowledgement to the menu stays
//                        with the chain's last link (hal_ctrl).
//   on TYPE [key=value ...] reply [delay=MS] [to=ROW] TYPE [key=value ...]
//                        a reply rule (a command, given before the receiving commands): a received
//                        message of the first TYPE whose fields match (the keys of expect, e.g.
//                        ev=7 vl=3) is answered with a message of the second TYPE. The answer
//                        starts from the request's control block (class .. module, bytes 4-12),
//                        goes from the own row to the request's sender (or to ROW), and then takes
//                        the given fields (the keys of send, e.g. ev=8 file@16=FIXTURE). With a
//                        delay it is sent that many milliseconds later, while kpeer goes on
//                        receiving. Every rule whose request matches answers, in the order given.
//                        Printed as "TX ..." when sent, "TXFAIL ..." when the send failed.
// Both act while kpeer receives (recv, listen, expect); answers still delayed when kpeer ends are
// not sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kerdosem/source/messages.h"

namespace neighbour {

// The rows of --pass-config; false and *err on an unknown row.
bool set_pass_config(const std::string &rows, std::string *err);
// A reply rule from the words after "on"; false and *err on a bad rule.
bool add_rule(const std::vector<std::string> &words, std::string *err);
// Every received message, after kpeer has printed it: passed on, answered.
void take(uint8_t own, LX_MSG_TYPE *m);
// Sends the delayed answers that are due; the milliseconds until the next one, or -1 when none waits.
long send_due();

}  // namespace neighbour
