// The configuration library that every holder of a configuration copy links: applying the
// configuration messages of the chain to the own copy, sending an item back to the menu, and the
// acknowledgements of the last holder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "kerdosem/source/messages.h"

// One item as a process hands it to send_configuration: the id, then the payload.
inline constexpr uint16_t CONFIGURATION_ITEM_SIZE = 271;
struct CONFIGURATION_ITEM_TYPE {
  be16 wConfigurationTypeId;
  uint8_t abPayload[CONFIGURATION_ITEM_SIZE - 2];
};
static_assert(sizeof(CONFIGURATION_ITEM_TYPE) == CONFIGURATION_ITEM_SIZE);

// Body layout of a configuration list (MSG_MC_CONFIGURATION / MSG_CC_CONFIGURATION).
inline constexpr uint16_t CONF_LIST_COUNT = 0;
inline constexpr uint16_t CONF_LIST_SENDER = 1;
inline constexpr uint16_t CONF_LIST_INSTANCE = 2;
inline constexpr uint16_t CONF_LIST_SEQUENCE = 3;
inline constexpr uint16_t CONF_LIST_ITEMS = 5;

// Applies a configuration message to the holder's copy. The menu forms (7, 92, 109, 111) are
// converted to the internal byte order in place and re-typed (140, 169, 142, 147), so that the
// caller can pass the same buffer on. Returns the number of records applied: 1 for a device record
// or a storage path, the applied items of a list, 0 otherwise.
uint8_t set_received_configuration(uint8_t own, LX_MSG_TYPE *message, ALL_CONF_TYPE *copy);

// Walks count items from *cursor, never past end. Each applied item moves *cursor past it and adds
// 1 to *applied. An item that cannot be delimited (unknown id or sub-item, or running past end)
// ends the walk with *cursor at that item's id.
void configuration_rcvd(uint8_t own, uint8_t **cursor, const uint8_t *end, uint8_t *applied, ALL_CONF_TYPE *copy,
                        uint8_t count, bool convert);

// Sends one item (internal byte order, item_size valid bytes) to the menu through trace_ctrl as a
// one-item MSG_MC_CONFIGURATION in the menu's byte order. The caller's item is left as it is; the
// copy gives the access type by which an access profile's physical settings are turned.
// Always returns 0.
int send_configuration(uint8_t sender, uint8_t instance, const CONFIGURATION_ITEM_TYPE *item, std::size_t item_size,
                       const ALL_CONF_TYPE *copy);

// The acknowledgement of the last holder for a device record, a list or a storage path it applied.
// Returns what the send returned, 0 when nothing was sent.
int config_snd_config_set_msg(const LX_MSG_TYPE *applied, uint8_t status);

// A digest of the copy: equal in two holders exactly when their copies hold the same bytes (the
// selected access profile counted by its index, not by the address of the holder's record). Every
// holder logs it once the full configuration is complete.
uint64_t configuration_digest(const ALL_CONF_TYPE *copy);

// The last holder's answer to the end of the full configuration: MSG_MC_FULL_CONFIGURATION_SET
// {token, 0} to trace_ctrl. Returns what the send returned, 0 when nothing was sent.
int config_snd_full_config_set_msg(uint8_t token);
