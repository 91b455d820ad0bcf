// Scenarios of hwstub: one rule per line, read from the file named by --script=FILE or by the
// environment variable HWSTUB_SCRIPT ('#' starts a comment).
//
//   [procid=N] [prog=NAME] [times=N] WHEN ACTION [WORDS...]
//   times=N      the rule acts on its first N occasions only
//   match=N:HEX  (on=, then=) only for a message whose bytes from N are HEX (a test command's mode)
//   WHEN    launch      at start-up, before the program joins the message system (its queue is
//                       made): a program slow to come up (delay) or one that ends first (exit)
//           start       at start-up, before the ready report
//           after=MS    MS milliseconds after start-up
//           on=ID[/EV]  when a message of that id (name or number) and event arrives, before the
//                       program's own answer (the event of MSG_CE_TEST_COMMON is its u16)
//           then=ID[/EV]  the same, after the program's own answer
//           carrier-down=IF, carrier-up=IF  when the network interface IF loses (gets) its
//                       carrier, as a port's PHY sees its cable's far end go (come); the program
//                       looks every 100 ms, and acts on each change after its start
//   ACTION  ready       send the ready report now (a start rule with ready or noready replaces the
//                       report that is otherwise sent at once)
//           noready     never send the ready report
//           send TYPE WORDS   a message given as kpeer gives it (dest=ROW, default hal_ctrl)
//           reply TYPE WORDS  a message to the sender of the one that came, under its class,
//                       instance and test index (a module's report to a test), with the fields
//           ind TYPE WORDS    the role's line indication of that type, with further fields
//           drop        no answer of the program's own to this message
//           delay MS    wait before going on
//           answer EV   answer a MSG_CE_HW_COMMON request with event EV instead of event + 1
//           sender N    answer it under the sender word N instead of the request's
//           set WORDS   fields of the program's own answer to it, as kpeer gives them (u8@27=2)
//           hold        keep the program's own answers to it until a release (a rule on MSG_CE_CMD,
//                       which a test can send the program at the moment it chooses)
//           release     send the answers kept so far
//           exit STATUS end now with that exit status
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwstub {

enum class When : uint8_t { Launch, Start, After, On, Then, CarrierDown, CarrierUp };

struct Rule {
  int procid = -1;         // -1: any
  std::string program;     // "": any
  When when = When::Start;
  long ms = 0;             // After
  int id = -1;             // On, Then
  int event = -1;          // On, Then; -1 any
  std::string iface;       // CarrierDown, CarrierUp
  std::string action;
  std::vector<std::string> words;
  int times = -1;          // acts this many times; -1 always
  int match_at = -1;       // On, Then: the message's bytes from here must be `match`; -1 any
  std::vector<uint8_t> match;
  int acted = 0;
  bool done = false;       // After rules run once
};

// Reads the rules that apply to this program and queue; false (with *err) on a line it cannot read.
bool load_script(const std::string &path, const std::string &program, int procid, std::vector<Rule> *rules,
                 std::string *err);

}  // namespace hwstub
