// USB port power through `portpins`, and the polling of the ports while a registered kind of
// device is missing: with both ports to poll, power alternates between them (only one is powered
// at a time, each for the settle time); with one port, it is switched on for the settle time and off
// for a fixed off phase, so that a device that hangs on power-up gets a fresh start.
#include <sys/wait.h>

#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"
#include "main_ctrl/event/run_program.h"

uint32_t event_time_divisor = 1;

namespace {

// `portpins` options of ports 0 and 1.
struct PORT_OPTIONS_TYPE {
  const char *on;
  const char *off;
};
constexpr PORT_OPTIONS_TYPE a1tPortOptions[2] = {{"-s", "-t"}, {"-q", "-r"}};

void run_portpins(const char *option) {
  const char *argv[] = {"portpins", option, nullptr};
  const int status = run_program({argv, nullptr, false, true});
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    EVENT_LOG(0, "portpins %s failed (status %d)", option, status);
  }
}

void port_on(uint8_t port) {
  if (tEvent.abPortOn[port] != 0) {
    EVENT_LOG(0, "usb port %d power already on.", port);
    return;
  }
  run_portpins(a1tPortOptions[port].on);
  tEvent.abPortOn[port] = 1;
}

void port_off(uint8_t port) {
  if (tEvent.bNfsRoot != 0) return;  // the root file system may hang on a USB network adapter
  if (tEvent.abPortOn[port] == 0) {
    EVENT_LOG(0, "usb port %d power already off.", port);
    return;
  }
  run_portpins(a1tPortOptions[port].off);
  tEvent.abPortOn[port] = 0;
}

// Both ports for port 2; anything above is a caller's mistake (registrations carry the port).
template <typename F>
void for_port(uint8_t port, F f) {
  if (port == 2) {
    f(0);
    f(1);
  } else if (port < 2) {
    f(port);
  } else {
    EVENT_LOG(0, "invalid usb port %d", port);
  }
}

uint32_t scaled(uint32_t ms) { return ms / (event_time_divisor == 0 ? 1 : event_time_divisor); }

// Kinds without a settle time would make the ports switch in a busy loop: they poll at the pace of
// the off phase.
uint32_t poll_interval() {
  return scaled(tEvent.dwPollIntervalMs != 0 ? tEvent.dwPollIntervalMs : POLL_OFF_PHASE_MS);
}

}  // namespace

void event_report_over_current(uint8_t port) {
  const uint8_t body[USB_IND_BODY_LENGTH] = {0, port};
  event_send_usb_ind(body);
  run_portpins(port == 1 ? "-X" : "-Y");
}

void event_power_usb_on(uint8_t port) { for_port(port, port_on); }
void event_power_usb_off(uint8_t port) { for_port(port, port_off); }

void event_port_off_unwanted(uint8_t port) {
  if (port < 2 && tEvent.abPollPort[port] != 0 && tEvent.abPortOn[port] != 0 && tEvent.bNfsRoot == 0) {
    event_power_usb_off(port);
  }
}

void event_compute_ports_to_poll() {
  for (uint8_t p = 0; p < 2; ++p) tEvent.abPollPort[p] = event_port_serves_registrant(p, USB_NOF_KINDS) ? 0 : 1;
}

void event_start_polling() {
  if (tEvent.bPollActive != 0) {
    event_compute_ports_to_poll();
    return;
  }
  if (!event_registered_kind_missing()) return;
  event_compute_ports_to_poll();
  if (tEvent.abPollPort[0] != 0 || tEvent.abPollPort[1] != 0) {
    tEvent.bPollActive = 1;
    event_next_polling_interval();
  }
}

void event_stop_polling() {
  if (tEvent.bPollActive == 0) return;
  if (event_registered_kind_missing()) {
    event_compute_ports_to_poll();
    if (tEvent.abPollPort[0] != 0 || tEvent.abPollPort[1] != 0) return;
  }
  for (uint8_t p = 0; p < 2; ++p) {
    if (tEvent.abPollPort[p] != 0 && tEvent.abPortOn[p] != 0 && tEvent.bNfsRoot == 0) event_power_usb_off(p);
    tEvent.abPollPort[p] = 0;
  }
  tEvent.bOnPhase = 0;
  stop_timer(&tEvent.tPollTimer);
  tEvent.bPollActive = 0;
}

void event_next_polling_interval() {
  const bool p0 = tEvent.abPollPort[0] != 0;
  const bool p1 = tEvent.abPollPort[1] != 0;
  if (p0 && p1) {
    if (tEvent.bPort0Turn != 0) {
      event_power_usb_off(1);
      event_power_usb_on(0);
    } else {
      event_power_usb_off(0);
      event_power_usb_on(1);
    }
    tEvent.bPort0Turn = tEvent.bPort0Turn != 0 ? 0 : 1;
    tEvent.bOnPhase = 0;
    start_timer_ms(&tEvent.tPollTimer, poll_interval());
  } else if (p0 || p1) {
    const uint8_t p = p0 ? 0 : 1;
    tEvent.bOnPhase = tEvent.bOnPhase != 0 ? 0 : 1;
    if (tEvent.bOnPhase != 0) {
      if (tEvent.abPortOn[p] == 0) event_power_usb_on(p);
      start_timer_ms(&tEvent.tPollTimer, poll_interval());
    } else {
      if (tEvent.abPortOn[p] != 0) event_power_usb_off(p);
      start_timer_ms(&tEvent.tPollTimer, scaled(POLL_OFF_PHASE_MS));
    }
  } else {
    EVENT_LOG(0, "No USB ports available for polling");
  }
}

void event_reevaluate_after_removal(const USB_KIND_SLOT_TYPE &removed) {
  const USB_DEVICE_TABLE_TYPE &row = a1tUsbDeviceTable[removed.wRow.get() % USB_DEVICE_TABLE_ROWS];
  const uint16_t bus = removed.tInfo.wBusNumber.get();
  if (row.bTurnFlag != 0 && event_kind_has_registrant(row.dwKind)) {
    // The device changes its identity (a modem leaving its storage mode) and comes back on the
    // same port: keep that port powered and poll it first.
    tEvent.bPort0Turn = bus == 3 ? 1 : 0;
    event_start_polling();
    return;
  }
  const uint8_t port = event_port_of_bus(bus);
  if (port != USB_PORT_NONE && tEvent.abPortOn[port] != 0 && !event_port_serves_registrant(port, USB_NOF_KINDS)) {
    event_power_usb_off(port);
  }
  event_start_polling();
}
