// The module table's names and the message catalogue as other processes and tools rely on them.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "kerdosem/source/msg_ids.h"
#include "kerdosem/source/process_table.h"

// Pins names of rows, including the two names after the last process row (76 "undefined", 77
// "invalid"), and rows 38 and 39, which share the names of 34 and 36.
TEST(ModuleTable, NamesAndStartFlags) {
  EXPECT_STREQ(get_proc_name(0), "timer");
  EXPECT_STREQ(get_proc_name(18), "trace_ctrl");
  EXPECT_STREQ(get_proc_name(67), "mp_ctrl");
  EXPECT_STREQ(get_proc_name(75), "ext_tq_lb_client");
  EXPECT_STREQ(get_proc_name(76), "undefined");
  EXPECT_STREQ(get_proc_name(77), "invalid");
  EXPECT_STREQ(get_proc_name(38), get_proc_name(34));
  EXPECT_STREQ(get_proc_name(39), get_proc_name(36));
  EXPECT_STREQ(get_proc_name(65), "opm_ctrl");
  EXPECT_STREQ(get_proc_name(71), "off_ctrl");

  // Only these ids have start flag 1, and every other id below NOF_IPC_IDS must report 0, so a
  // newly started row must be added here.
  const std::set<unsigned> started = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21,
                                      24, 25, 26, 67};
  for (unsigned i = 0; i < NOF_IPC_IDS; ++i) EXPECT_EQ(get_proc_start_flag(i), started.count(i) ? 1 : 0) << i;
  // An unknown name yields IPC_NONE.
  EXPECT_EQ(get_proc_id_of_name("stream_an-r"), 53);
  EXPECT_EQ(get_proc_id_of_name("nosuch"), IPC_NONE);
}

TEST(Catalogue, IdsNamesAndRouting) {
  struct {
    uint16_t id;
    const char *name;
  } pins[] = {
      {1, "MSG_PROCESS_CREATED"},     {6, "MSG_MC_LINUX_OK_CONF"},     {32, "MSG_MC_SYSTEM_ERROR"},
      {47, "MSG_MC_DPRAM_COMM_CTRL"}, {117, "MSG_DEBUG_INFO"},         {139, "MSG_2_APPL"},
      {144, "MSG_CC_COMMON"},         {198, "MSG_CE_HW_COMMON"},       {272, "MSG_CE_PL_BLUETOOTH_IND"},
      {195, "MSG_CE_IPV6E_RADVDUMP"}, {202, "MSG_CE_DNSMASQ_COMMON"},
      {273, "MSG_EXPIRY"},            {276, "MSG_KERDOSEM_CLEANUP"},   {277, "MSG_CHECK_LAST_ID"},
  };
  // Each name resolves both in full and without its first four characters, so "MSG_CC_COMMON" and
  // "CC_COMMON" both give 144.
  for (const auto &p : pins) {
    EXPECT_STREQ(msg_name(p.id), p.name);
    EXPECT_EQ(msg_id_of_name(p.name), p.id);
    EXPECT_EQ(msg_id_of_name(p.name + 4), p.id);
  }
  // Reserved and unnamed ids have no name.
  for (uint16_t id : {10, 11, 78, 79, 86, 87, 125, 141, 170, 188, 259, 278}) EXPECT_EQ(msg_name(id), nullptr) << id;
  unsigned named = 0;
  // Scans all 65536 ids: every named id must lie at or below 277, and exactly 217 ids have names,
  // so the reserved gaps checked above stay unnamed.
  for (unsigned id = 0; id < 0x10000; ++id) {
    if (msg_name(static_cast<uint16_t>(id)) != nullptr) {
      ++named;
      EXPECT_LE(id, 277u);
    }
  }
  EXPECT_EQ(named, 217u);

  // Below 300, only ids 6, 33, 42 and 53 go directly to drv_comm.
  for (uint16_t id = 0; id < 300; ++id)
    EXPECT_EQ(msg_goes_direct_to_drv_comm(id), id == 6 || id == 33 || id == 42 || id == 53) << id;
  // An MC type with an internal counterpart maps to it, and one without, as MSG_MC_IND, maps to
  // itself.
  EXPECT_EQ(msg_internal_type_of(MSG_MC_DEVICE_CONFIG), MSG_CC_DEVICE_CONFIG);
  EXPECT_EQ(msg_internal_type_of(MSG_MC_MAINTENANCE_REQ), MSG_CE_MAINTENANCE_REQ);
  EXPECT_EQ(msg_internal_type_of(MSG_MC_FULL_CONFIGURATION_SENT), MSG_CC_FULL_CONFIGURATION_SENT);
  EXPECT_EQ(msg_internal_type_of(MSG_MC_IND), MSG_MC_IND);
}
