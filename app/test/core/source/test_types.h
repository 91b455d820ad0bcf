// The test types: the one place that knows them. A row gives the type ids it serves, the
// registration of its type machine, and what test control must know of the type besides: whether
// it needs full performance (power management off), how many simultaneous connections it opens
// and whether it runs over the special router.
//
// A test type joins by its row: its registration function creates the type machine of the current
// instance in ptTest->ptInst->ptTypeSm with its states from id 0 (adt_sm_new_with_states). The
// machine starts in state 0, is driven by the messages the generic machine passes it (the first is
// hal_ctrl's MSG_CC_COMMON event 8, the environment ready), reads the current message
// (ptTest->ptMsg), keeps its state in the instance's type area, sends its end record with
// send_msg_mc_test_end and reports its end by going back to state 0. A type whose own machine is
// not built yet registers the contract stub (reg_test_contract_stub), which does exactly that and
// nothing more.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

enum TEST_CONNECTIONS_TYPE : uint8_t {
  TEST_CONNECTIONS_NONE = 0,
  TEST_CONNECTIONS_ONE = 1,             // one connection (the downloads)
  TEST_CONNECTIONS_SERVER_PROFILE = 2,  // the server profile's number of parallel uploads
};

inline constexpr unsigned TEST_TYPE_ROW_IDS = 4;
inline constexpr uint8_t TEST_TYPE_ROW_NO_ID = 0xFF;

struct TEST_TYPE_ROW_TYPE {
  uint8_t a1bTypes[TEST_TYPE_ROW_IDS];  // the TEST_TYPE ids of the row; TEST_TYPE_ROW_NO_ID pads
  const char *pcName;
  void (*fpRegister)();                 // creates the type machine; NULL: the type has none
  uint8_t boPmSensitive;
  TEST_CONNECTIONS_TYPE eConnections;
  uint16_t wServerProfileAt;            // TEST_CONNECTIONS_SERVER_PROFILE: the IP-profile byte naming the profile
  uint8_t boSpecialRouter;
  void (*fpPresetArea)(uint8_t *area);  // writes start values into the freshly cleared type area, or NULL
};

// The device's table; test_set_type_table puts another in its place (tests with rows of their own).
extern const TEST_TYPE_ROW_TYPE a1tTestTypeTable[];
extern const std::size_t dwNofTestTypeRows;
void test_set_type_table(const TEST_TYPE_ROW_TYPE *table, std::size_t rows);
// The row of a type id, NULL when the table has none.
const TEST_TYPE_ROW_TYPE *test_type_row(uint32_t type);
// The simultaneous connections a test of the type opens, by the configuration given.
uint8_t test_type_connections(uint32_t type, const ALL_CONF_TYPE &conf);

// The contract stub of a type whose machine is not built yet: waits in state 0 for the environment,
// runs until a stop or a failure of its service, then ends with the end record {0, 1}.
void reg_test_contract_stub();
inline constexpr uint32_t TEST_STUB_NOF_STATES = 2;
