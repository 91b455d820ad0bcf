// main_ctrl's routing of menu messages, over real queues: the test writes menu-form messages into
// main_ctrl's queue as drv_comm does, and kpeer plays every owner row.
#include <cstring>

#include <gtest/gtest.h>

#include "support/topology.h"

using testsupport::kAny;
using testsupport::menu_msg;
using testsupport::Msg;
using testsupport::Topology;

namespace {

// Every row main_ctrl forwards to in these tests, each played by kpeer, so expect_nothing_else can
// check them all for leftovers.
const char *const kOwners[] = {"pl_ctrl", "ppp_ctrl", "sv_ctrl",    "test_ctrl",  "trace_ctrl", "mp_ctrl",
                               "hal_ctrl", "event",   "qrcode_ctrl", "tr069_ctrl", "dns_ctrl",   "drv_comm"};

// main_ctrl with every owner row played by kpeer; the start report is taken off trace_ctrl's queue.
const testsupport::Spec kMainCtrl = {.rows = {"main_ctrl"}, .kpeers = {std::begin(kOwners), std::end(kOwners)}};

// The menu's message as drv_comm hands it to main_ctrl.
void from_menu(Topology &t, LX_MSG_TYPE *m) { t.send("drv_comm", "main_ctrl", m); }

// Takes the start report off trace_ctrl's queue so it is not counted as a routed message.
void start(Topology &t) { ASSERT_TRUE(t.peer("trace_ctrl").expect("MSG_MC_APPL_STARTED")); }

// Sends a sentinel through main_ctrl and waits for it: everything sent before has been handled.
void drain(Topology &t) {
  // A line request for pl_ctrl with the marker 0xEE as body byte 15; main_ctrl handles its queue
  // in order, so once this arrives every earlier message has been handled.
  from_menu(t, menu_msg(MSG_MC_REQ, 0, 37, {0xEE}));
  ASSERT_TRUE(t.peer("pl_ctrl").expect([](const Msg &r) { return r.at(15) == 0xEE; }));
}

void expect_nothing_else(Topology &t) {
  // A zero wait is enough because drain has already shown that every earlier message was handled.
  for (const char *row : kOwners) EXPECT_TRUE(t.peer(row).quiet(kAny, 0));
}

// One menu message and the form its owner is expected to receive.
struct Route {
  const char *what;
  uint16_t type;
  uint8_t cls;
  uint8_t inst;
  std::vector<uint8_t> body;
  const char *owner;
  uint16_t internal_type;
  // For example lines (class 0) carry the instance in byte 11, virtual lines in 9, services in 6,
  // tests in 7; all other bytes 6..14 must stay 0.
  int address_byte;  // header byte that carries the instance; -1 none
  std::vector<uint8_t> internal_body;
};

// Some types keep their menu type (long-term trace, temperature request, USB, QR code, module
// power) while the others are retyped; line command 6 swaps its two value bytes, while line
// command 20 is delivered unchanged.
const Route kRoutes[] = {
    {"line request", MSG_MC_REQ, 0, 2, {1, 9, 8}, "pl_ctrl", MSG_CC_COMMON, 11, {1, 9, 8}},
    {"line confirmation", MSG_MC_CONF, 0, 4, {1}, "pl_ctrl", MSG_CC_CONF, 11, {1}},
    {"line command 6 swaps its value", MSG_MC_CMD, 0, 0, {6, 0x34, 0x12}, "pl_ctrl", MSG_CC_CMD, 11, {6, 0x12, 0x34}},
    {"line command 20 still delivered", MSG_MC_CMD, 0, 1, {20, 0x34, 0x12}, "pl_ctrl", MSG_CC_CMD, 11, {20, 0x34, 0x12}},
    {"virtual line request", MSG_MC_REQ, 1, 3, {1}, "ppp_ctrl", MSG_CC_COMMON, 9, {1}},
    {"virtual line confirmation", MSG_MC_CONF, 1, 7, {1}, "ppp_ctrl", MSG_CC_CONF, 9, {1}},
    {"service request", MSG_MC_REQ, 2, 5, {1}, "sv_ctrl", MSG_CC_COMMON, 6, {1}},
    {"service confirmation", MSG_MC_CONF, 2, 5, {1}, "sv_ctrl", MSG_CC_CONF, 6, {1}},
    {"service message", MSG_MC_SERVICE_REQ, 2, 11, {4, 1}, "sv_ctrl", MSG_CE_SERVICE_REQ_COMMON, 6, {4, 1}},
    {"maintenance", MSG_MC_MAINTENANCE_REQ, 2, 12, {2, 0x10, 0x20}, "sv_ctrl", MSG_CE_MAINTENANCE_REQ, 6, {2, 0x10, 0x20}},
    {"test message", MSG_MC_TEST, 3, 4, {12}, "test_ctrl", MSG_CE_TEST_COMMON, 7, {12}},
    {"test request", MSG_MC_TEST_REQ, 3, 10, {3}, "test_ctrl", MSG_CE_TEST_REQ_COMMON, 7, {3}},
    {"test start", MSG_MC_REQ, 3, 0, {1, 25, 6, 15}, "test_ctrl", MSG_CC_COMMON, 7, {1, 25, 6, 15}},
    {"trace on", MSG_MC_REQ, 7, 9, {1}, "trace_ctrl", MSG_CC_COMMON, -1, {1}},
    {"long-term trace", MSG_MC_LONGTERM_TRACE_REQ, 7, 0, {0, 5}, "trace_ctrl", MSG_MC_LONGTERM_TRACE_REQ, -1, {0, 5}},
    {"report request", MSG_MC_MP_REQ, 10, 1, {3}, "mp_ctrl", MSG_CC_MP_REQ, -1, {3}},
    {"report indication", MSG_MC_MP_IND, 10, 1, {4}, "mp_ctrl", MSG_CC_MP_IND, -1, {4}},
    {"audio", MSG_MC_AUDIO, 13, 0, {1}, "hal_ctrl", MSG_CC_AUDIO, -1, {1}},
    {"hardware request", MSG_MC_TEMPERATURE_REQ, 13, 2, {7}, "hal_ctrl", MSG_MC_TEMPERATURE_REQ, -1, {7}},
    {"temperature", 125, 13, 3, {1, 2}, "hal_ctrl", 125, -1, {1, 2}},
    {"USB request", MSG_MC_USB_REQ, 13, 8, {0, 1, 9}, "event", MSG_MC_USB_REQ, -1, {0, 1, 9}},
    {"QR code", MSG_MC_QR_CODE, 4, 0, {0, 'a', 'b'}, "qrcode_ctrl", MSG_MC_QR_CODE, -1, {0, 'a', 'b'}},
    {"module power", MSG_MC_XMD_POWER_CONF, 4, 0, {1, 1, 14, 3, 0}, "hal_ctrl", MSG_MC_XMD_POWER_CONF, -1, {1, 1, 14, 3, 0}},
    {"item acknowledgement", MSG_MC_CONFIGURATION_SET, 5, 0, {0, 0, 0x12, 0x34, 5, 4, 0}, "test_ctrl",
     MSG_CC_CONFIGURATION_SET, -1, {0, 0, 0x12, 0x34, 5, 4, 0}},
    {"liveness", MSG_MC_LINUX_OK_REQ, 4, 6, {1, 2, 3, 4}, "drv_comm", MSG_MC_LINUX_OK_CONF, -1, {1, 2, 3, 4}},
};

// A message main_ctrl must not forward, and the text its log must contain.
struct Dropped {
  uint16_t type;
  uint8_t cls;
  uint8_t inst;
  std::vector<uint8_t> body;
  const char *log;
};

// Unknown types per class, classes that take no such message, bodies too short for their fields,
// and process numbers outside the accepted ones.
const Dropped kDropped[] = {
    {99, 0, 0, {1}, "default -> unknown PHYSIC_LINE_ID msg -> ignore: 99"},
    {MSG_MC_TEST, 1, 0, {1}, "default -> unknown VL_ID msg -> ignore: 34"},
    {MSG_MC_TEST, 2, 0, {1}, "default -> unknown SERVICE_ID msg -> ignore: 34"},
    {MSG_MC_CONF, 3, 0, {1}, "default -> unknown TEST_ID msg -> ignore: 18"},
    {MSG_MC_REQ, 6, 0, {1}, "unexpected message with this MSG_TYPE_ID"},
    {MSG_MC_CONF, 7, 0, {1}, "unexpected message with this MSG_TYPE_ID"},
    {MSG_MC_REQ, 8, 0, {1}, "unexpected message with this MSG_TYPE_ID"},
    {MSG_MC_REQ, 10, 0, {1}, "MC 1365 handle_msg_type_id_mp:\r\033[50Cunexpected message with this MSG_TYPE_ID"},
    {MSG_MC_REQ, 11, 0, {1}, "MC 1382 handle_msg_type_id_tr069:\r\033[50Cunexpected message with this MSG_TYPE_ID"},
    {MSG_MC_REQ, 12, 0, {1}, "MC 1394 handle_msg_type_id_hal_startup:\r\033[50Cunexpected message with this MSG_TYPE_ID"},
    {MSG_MC_REQ, 14, 0, {1}, "MC  442 handle_msg_type_id_dummy:\r\033[50Cunexpected msg received for bMsgTypeId < 14 >"},
    {MSG_MC_REQ, 200, 0, {1}, "unexpected msg received for bMsgTypeId < 200 >"},
    {MSG_MC_AUDIO, 13, 3, {1}, "MC 1448 handle_msg_type_id_sys:\r\033[50Cdefault -> unknown SYS_TEMPERATURE message -> ignore: 165"},
    {MSG_MC_REQ, 13, 9, {1}, "MC 1526 handle_msg_type_id_sys:\r\033[50Cdefault -> unknown SYS_CTRL_ID instance -> ignore: 9"},
    {200, 4, 0, {1}, "MC  852 handle_msg_type_id_ctrl:\r\033[50Cdefault -> unknown -> ignore: 200"},
    {MSG_MC_DEVICE_CONFIG_REQ, 5, 0, {1}, "default -> unknown CONFIG_ID msg -> ignore: 9"},
    {MSG_MC_CMD, 0, 0, {}, "MSG_MC_CMD without its event byte dropped"},
    {MSG_MC_CMD, 0, 0, {6, 1}, "MSG_MC_CMD event 6 without its 16-bit value dropped"},
    {MSG_MC_CONFIGURATION_SET, 5, 0, {0, 0, 1, 0, 1, 14, 0}, "MSG_MC_CONFIGURATION_SET for process 14 dropped"},
    {MSG_MC_CONFIGURATION_SET, 5, 0, {0, 0, 1, 0, 1, 200, 0}, "MSG_MC_CONFIGURATION_SET for process 200 dropped"},
    {MSG_MC_CONFIGURATION_SET, 5, 0, {0, 0, 1}, "MSG_MC_CONFIGURATION_SET of 3 body bytes dropped"},
    {MSG_MC_XMD_POWER_CONF, 4, 0, {1, 1, 4, 3, 0}, "MSG_MC_XMD_POWER_CONF for process 4 dropped"},
    {MSG_MC_XMD_POWER_CONF, 4, 0, {1, 1, 76, 3, 0}, "MSG_MC_XMD_POWER_CONF for process 76 dropped"},
    {MSG_MC_USB_REQ, 13, 8, {}, "MSG_MC_USB_REQ without its event byte dropped"},
};

}  // namespace

// All messages are sent before any is read; each kpeer keeps its own queue in arrival order, so
// routes to one owner come out in table order.
TEST(MainCtrlRouting, MenuMessagesReachTheirOwnersRetypedWithTheInstanceInTheClassAddress) {
  Topology t(kMainCtrl);
  if (!t.ok()) return;
  start(t);
  // Bodies start at byte 15 on both sides, so the comparison below covers the whole body.
  for (const auto &r : kRoutes) from_menu(t, menu_msg(r.type, r.cls, r.inst, r.body));
  for (const auto &r : kRoutes) {
    SCOPED_TRACE(r.what);
    Msg got;
    ASSERT_TRUE(t.peer(r.owner).expect(kAny, &got));
    EXPECT_EQ(got.type(), r.internal_type);
    EXPECT_EQ(got.at(4), r.cls);
    EXPECT_EQ(got.at(5), r.inst);
    for (size_t b = 6; b <= 14; ++b) {
      EXPECT_EQ(got.at(b), static_cast<int>(b) == r.address_byte ? r.inst : 0) << "header byte " << b;
    }
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 15, got.bytes.end()), r.internal_body);
  }
  drain(t);
  expect_nothing_else(t);
}

// Every message goes unforwarded, each leaves its log line, and main_ctrl keeps running.
TEST(MainCtrlRouting, UnroutableMessagesAreLoggedAndDropped) {
  Topology t(kMainCtrl);
  if (!t.ok()) return;
  start(t);
  for (const auto &d : kDropped) from_menu(t, menu_msg(d.type, d.cls, d.inst, d.body));
  drain(t);
  expect_nothing_else(t);
  const std::string log = t.log();
  for (const auto &d : kDropped) EXPECT_NE(log.find(d.log), std::string::npos) << d.log;
  EXPECT_GT(t.pid_of("main_ctrl"), 0);
}

// A registration copies the request's class and instance; its body holds a flag, the port, the
// device kind as a big-endian u32 and the listener's process id.
TEST(MainCtrlRouting, UsbRegistrationsGoToEventOnBehalfOfTheirListener) {
  Topology t(kMainCtrl);
  if (!t.ok()) return;
  start(t);
  // A USB request with event 1 registers trace_ctrl at event; the request itself goes nowhere.
  from_menu(t, menu_msg(MSG_MC_USB_REQ, 13, 8, {1, 1, 9}));
  // USB power registers main_ctrl for USB device kind 1.
  from_menu(t, menu_msg(MSG_MC_USB_POWER_REQ, 4, 0, {1}));
  // The request's third byte, 9, becomes the kind 00 00 00 09, and trace_ctrl is the listener.
  struct {
    uint8_t cls, inst;
    std::vector<uint8_t> body;  // flag, port, u32 kind (big-endian), listener
  } want[] = {{13, 8, {1, 2, 0, 0, 0, 9, IPC_TRACE_CTRL}}, {4, 0, {1, 2, 0, 0, 0, 1, IPC_MAIN_CTRL}}};
  for (const auto &w : want) {
    Msg got;
    ASSERT_TRUE(t.peer("event").expect(kAny, &got));
    EXPECT_EQ(got.type(), MSG_CC_REG_FOR_USB_DEV_EVENTS);
    EXPECT_EQ(got.at(4), w.cls);
    EXPECT_EQ(got.at(5), w.inst);
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 15, got.bytes.end()), w.body);
  }
  drain(t);
  expect_nothing_else(t);
}

// Serial number and list item arrive converted: the serial's four bytes at 44..47 and the item's
// 16-bit value are turned from little-endian to big-endian, and the item's bytes {0, 48, 0} become
// {0, 0, 48}; the storage path and the full-configuration marker arrive unchanged.
TEST(MainCtrlRouting, ConfigurationIsAppliedThenReachesEveryHolderOnceAndTheChainLast) {
  Topology t(kMainCtrl);
  if (!t.ok()) return;
  start(t);
  std::vector<uint8_t> record(185, 0);
  const uint8_t serial_le[] = {0x78, 0x56, 0x34, 0x12};
  memcpy(&record[44], serial_le, 4);
  std::vector<uint8_t> record_internal = record;
  const uint8_t serial_be[] = {0x12, 0x34, 0x56, 0x78};
  memcpy(&record_internal[44], serial_be, 4);
  std::vector<uint8_t> path(104, 0);
  path[0] = 9;
  path[2] = 1;
  memcpy(&path[4], "/media/usb", 10);
  // A one-item list: GPON level check 01, 0x1234 (little-endian from the menu).
  const std::vector<uint8_t> list = {1, 0, 0, 7, 0, 48, 0, 0x01, 0x34, 0x12};
  const std::vector<uint8_t> list_internal = {1, 0, 0, 7, 0, 0, 48, 0x01, 0x12, 0x34};
  // Each holder gets the menu's message once, applied by main_ctrl: converted and re-typed.
  const struct {
    uint16_t menu, internal;
    std::vector<uint8_t> body, forwarded;
  } kForms[] = {{MSG_MC_DEVICE_CONFIG, MSG_CC_DEVICE_CONFIG, record, record_internal},
                {MSG_MC_STORAGE_PATH, MSG_CC_STORAGE_PATH, path, path},
                {MSG_MC_CONFIGURATION, MSG_CC_CONFIGURATION, list, list_internal},
                {MSG_MC_FULL_CONFIGURATION_SENT, MSG_CC_FULL_CONFIGURATION_SENT, {7}, {7}}};
  // test_ctrl, listed last, is the head of the chain; the others keep copies.
  const char *const holders[] = {"trace_ctrl", "mp_ctrl", "event", "tr069_ctrl", "qrcode_ctrl", "dns_ctrl", "test_ctrl"};
  // Each form is read from all seven holders before the next one is sent, so a second delivery of
  // one form would show up as a mismatch.
  for (const auto &f : kForms) {
    from_menu(t, menu_msg(f.menu, 5, 0, f.body));
    for (const char *h : holders) {
      SCOPED_TRACE(std::string(h) + " " + std::to_string(f.menu));
      Msg got;
      ASSERT_TRUE(t.peer(h).expect(kAny, &got));
      EXPECT_EQ(got.type(), f.internal);
      EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 15, got.bytes.end()), f.forwarded);
    }
  }
  // Nothing beyond one copy per holder may have been sent.
  drain(t);
  expect_nothing_else(t);
}
