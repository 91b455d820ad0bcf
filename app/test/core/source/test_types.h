// The test types: the one place that knows them. A row gives the type ids it serves, the
// registration of its type machine, and what test control must know of the type besides: whether
// it needs full performance (power management off), how many simultaneous connections it opens
// and whether it runs over the special router.
//
// A test type joins by its row: its registration function creates the type machine of the context's
// instance in ctx.ptInst->ptTypeSm with its states from id 0 (adt_sm_new_with_states). The machine
// starts in state 0, is driven by the messages the generic machine passes it with the context (the
// first is hal_ctrl's MSG_CC_COMMON event 8, the environment ready), reads the message in hand
// (ctx.ptMsg), keeps its state in the instance's type area, sends its end record with
// send_msg_mc_test_end and reports its end by going back to state 0. How a type's code takes the
// context: the recipe at TEST_CTX_TYPE (test_ctrl.h). A type whose own machine is not built yet
// registers the contract stub (reg_test_contract_stub), which does exactly that and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

struct TEST_CTX_TYPE;

enum TEST_CONNECTIONS_TYPE : uint8_t {
  TEST_CONNECTIONS_NONE = 0,
  TEST_CONNECTIONS_ONE = 1,             // one connection (the downloads)
  TEST_CONNECTIONS_SERVER_PROFILE = 2,  // the server profile's number of parallel uploads
};

inline constexpr unsigned TEST_TYPE_ROW_IDS = 4;
inline constexpr uint8_t TEST_TYPE_ROW_NO_ID = 0xFF;

// What test control does differently for a type besides running its machine (TEST_TYPE_ROW_TYPE::bFlags).
enum TEST_TYPE_FLAG_TYPE : uint8_t {
  TEST_TYPE_SPECIAL_ROUTER = 0x01,      // runs over the special router: its end report reaches the menu always
  TEST_TYPE_INCOMING_CALL = 0x02,       // a call coming in: a stop before its service came waits for it
  TEST_TYPE_TAKES_CALLS = 0x04,         // a running test of the type takes the incoming-call requests of peers
  TEST_TYPE_MENU_HANDSHAKE = 0x08,      // from the menu: the lines' own update checks are held off around it
  TEST_TYPE_UPLOAD_REQUEST = 0x10,      // the start request carries the result-upload request (bytes 19..44)
  TEST_TYPE_HAL_ENV_AT_END = 0x20,      // the end always removes hal_ctrl's environment
};

struct TEST_TYPE_ROW_TYPE {
  uint8_t a1bTypes[TEST_TYPE_ROW_IDS];  // the TEST_TYPE ids of the row; TEST_TYPE_ROW_NO_ID pads
  const char *pcName;
  void (*fpRegister)(TEST_CTX_TYPE &ctx);  // creates the type machine; NULL: the type has none
  uint8_t boPmSensitive;
  TEST_CONNECTIONS_TYPE eConnections;
  uint16_t wServerProfileAt;            // TEST_CONNECTIONS_SERVER_PROFILE: the IP-profile byte naming the profile
  uint8_t bFlags;                       // TEST_TYPE_FLAG_TYPE
  void (*fpPresetArea)(uint8_t *area);  // writes start values into the freshly cleared type area, or NULL
};

// The device's table; test_set_type_table puts another in its place (tests with rows of their own).
extern const TEST_TYPE_ROW_TYPE a1tTestTypeTable[];
extern const std::size_t dwNofTestTypeRows;
void test_set_type_table(const TEST_TYPE_ROW_TYPE *table, std::size_t rows);
// The row of a type id, NULL when the table has none.
const TEST_TYPE_ROW_TYPE *test_type_row(uint32_t type);
// The row's flags of a type id (0 for a type without a row).
uint8_t test_type_flags(uint32_t type);
inline bool test_type_has(uint32_t type, TEST_TYPE_FLAG_TYPE flag) { return (test_type_flags(type) & flag) != 0; }
// The simultaneous connections a test of the type opens, by the configuration given.
uint8_t test_type_connections(uint32_t type, const ALL_CONF_TYPE &conf);

// The contract stub of a type whose machine is not built yet: waits in state 0 for the environment,
// runs until a stop or a failure of its service, then ends with the end record {0, 1}.
void reg_test_contract_stub(TEST_CTX_TYPE &ctx);
inline constexpr uint32_t TEST_STUB_NOF_STATES = 2;
