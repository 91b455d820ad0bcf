// The catalogue of message types. Ranges: 0-3 the message library; 4-122 menu messages (MSG_MC_*,
// with 116-121 internal); 139 MSG_2_APPL; 140-174 commands between processes (MSG_CC_*); 175-272
// events and requests (MSG_CE_*); 273-276 the timer service; 277 end marker. Ids not listed are
// reserved or unnamed (125, 170, 171, 259 are used without a name).
#pragma once

#include <cstdint>

enum MSG_ID_TYPE : uint16_t {
#define X(id, name) name = id,
#include "kerdosem/source/msg_ids.def"
#undef X
};

// Placeholder type of the menu link's conversion buffers; never sent.
inline constexpr uint16_t MSG_LINK_PLACEHOLDER = 278;

// "MSG_..." for a named id, NULL otherwise.
const char *msg_name(uint16_t id);

// The id of a name given with or without the "MSG_" prefix; -1 when unknown.
int32_t msg_id_of_name(const char *name);

// Menu-bound messages go to trace_ctrl, except these four that go to drv_comm directly.
bool msg_goes_direct_to_drv_comm(uint16_t id);

// main_ctrl's in-place re-typing of menu messages (7 -> 140, ...); returns the id unchanged when the
// id is not re-typed.
uint16_t msg_internal_type_of(uint16_t menu_id);
