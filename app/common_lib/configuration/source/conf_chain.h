// The configuration chain: every process that keeps a configuration copy, and where each one
// passes a configuration message on once it has applied it.
//
// main_ctrl applies the menu's form (converting it to the internal form in place), sends the same
// buffer to the copy holders beside the chain, each of which only keeps its copy, and hands it to
// test_ctrl; from there every link applies it and passes it on, if_ctrl also to the two leaves
// if_ctrl_base_main and if_ctrl_vlan, down to hal_ctrl, which acknowledges it to the menu. Rows
// whose own code is not built yet take their link in appcore's default module main.
//
// A module joins the chain through its row in the table (conf_chain.cpp): its dispatch calls
// conf_chain_take(own, &msg, &copy) for every message conf_chain_message() accepts, then releases
// what msg still holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/configuration.h"

enum CONF_CHAIN_ROLE_TYPE : uint8_t {
  CONF_CHAIN_FORWARD,      // apply, copies to a1eKept, the buffer to eNext
  CONF_CHAIN_LEAF,         // apply and keep the copy; the message stays with the caller
  CONF_CHAIN_ACKNOWLEDGE,  // the end of the chain: apply and answer the menu
};

inline constexpr unsigned CONF_CHAIN_MAX_KEPT = 6;

struct CONF_CHAIN_LINK_TYPE {
  uint8_t eHolder;                          // IpcId of the holder of this copy
  CONF_CHAIN_ROLE_TYPE eRole;
  uint8_t a1eKept[CONF_CHAIN_MAX_KEPT];     // forward: leaves that get the buffer first, kept (IPC_NONE: none)
  uint8_t eNext;                            // forward: the link that takes the buffer
};

// The process where a message from the menu enters the chain.
inline constexpr uint8_t CONF_CHAIN_HEAD = IPC_MAIN_CTRL;

// The whole table, one row per holder (for the checks that walk it).
const CONF_CHAIN_LINK_TYPE *conf_chain_links(std::size_t *count);
// The row of a holder, NULL for a process that keeps no copy.
const CONF_CHAIN_LINK_TYPE *conf_chain_link(uint8_t own);

// The internal forms that travel the chain: 140, 142, 147 and 169.
bool conf_chain_message(uint16_t type);

// Applies *msg to the holder's copy (set_received_configuration) and does what the holder's row
// says: a forwarding link sends the buffer on and sets *msg to NULL (a failed send leaves it with
// the caller), a leaf leaves it, the last link acknowledges it to the menu. A process without a row
// or a message that is no configuration is logged and left as it is. Returns the applied count.
uint8_t conf_chain_take(uint8_t own, LX_MSG_TYPE **msg, ALL_CONF_TYPE *copy);
