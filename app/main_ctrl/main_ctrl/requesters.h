// Answers of the menu that name their receiver in the body. Only a process that sends the matching
// request to the menu may receive an answer: any other id (or one outside the module table) is
// logged and the answer dropped.
#pragma once

#include <cstdint>

enum MENU_ANSWER_KIND : uint8_t {
  MENU_ANSWER_CONFIGURATION_SET,  // MSG_MC_CONFIGURATION_SET, receiver in body byte 5
  MENU_ANSWER_XMD_POWER_CONF,     // MSG_MC_XMD_POWER_CONF, receiver in body byte 2
};

bool main_ctrl_answer_receiver_ok(MENU_ANSWER_KIND kind, uint8_t receiver);
