// The WLAN interface type. On virtual line 25 with the selected WLAN profile in access-point mode
// the device is the access point: hostapd runs under a control process with a configuration file
// written at each start. Everywhere else the WLAN link is the physical line's business and the
// type only registers the interface for statistics and answers.
//
// The file holds the passphrase: it is written 0600, never through a link, and the settings that
// go into it are refused when a control character (a newline would add a directive) or a
// passphrase of the wrong length would make it say something else than the profile. The
// passphrase is never logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/file_func.h"
#include "common_lib/virtual_lines.h"
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_program.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace {

constexpr uint16_t TIMER_START = 3, TIMER_STOP = 1;
constexpr uint32_t GUARD_SECONDS = 10;
constexpr uint8_t STOP_OK = 2, STOP_FAILED = 4;
// The selected WLAN profile: access-point switch at 0, SSID at 1 (33), passphrase at 34 (41),
// channel at 75.
constexpr size_t AP_SWITCH_AT = 0, SSID_AT = 1, SSID_SIZE = 33, KEY_AT = 34, KEY_SIZE = 41, CHANNEL_AT = 75;
constexpr size_t DEVICE_TYPE_SIZE = 15;
constexpr size_t KEY_MIN = 8, KEY_MAX = 63;
constexpr uint8_t LAST_2G_CHANNEL = 14, FIRST_HT40_MINUS_CHANNEL = 5;

IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }

const uint8_t *profile(const IF_BASE_CTX_TYPE &ctx) {
  const MANAGEMENT_PROFILE_TYPE *p = conf_management_profile_in_use(inst(ctx)->ptAllConf);
  return p != nullptr ? reinterpret_cast<const uint8_t *>(p) : nullptr;
}

bool access_point(const IF_BASE_CTX_TYPE &ctx) {
  const uint8_t *p = profile(ctx);
  return p != nullptr && p[AP_SWITCH_AT] == 1 && inst(ctx)->dwFirstVl == VL_MANAGEMENT_2;
}

std::string field(const uint8_t *at, size_t size) {
  return std::string(reinterpret_cast<const char *>(at), strnlen(reinterpret_cast<const char *>(at), size));
}

bool printable(const std::string &s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// ---- hostapd.conf ----

// The file's text; empty (logged) when a setting cannot go into it as it stands.
std::string hostapd_conf(const IF_BASE_CTX_TYPE &ctx) {
  const uint8_t *p = profile(ctx);
  const std::string ssid = field(&p[SSID_AT], SSID_SIZE - 1);
  const std::string key = field(&p[KEY_AT], KEY_SIZE - 1);
  const std::string device_type = field(inst(ctx)->ptAllConf->tDeviceConfig.ab22, DEVICE_TYPE_SIZE);
  if (ssid.empty() || !printable(ssid)) {
    IFBM_LOG("SSID empty or with control characters, no access point");
    return {};
  }
  if (key.size() < KEY_MIN || key.size() > KEY_MAX || !printable(key)) {
    IFBM_LOG("WPA passphrase not of 8 to 63 printable characters, no access point");
    return {};
  }
  if (!printable(device_type)) {
    IFBM_LOG("device type with control characters, no access point");
    return {};
  }
  const int channel = p[CHANNEL_AT];
  std::string t;
  char line[160];
  const auto add = [&](const char *format, auto... v) {
    snprintf(line, sizeof line, format, v...);
    t += line;
  };
  add("interface=%s\n", inst(ctx)->acIfName);
  t += "ctrl_interface=/var/run/hostapd\n";
  add("ssid=%s\n", ssid.c_str());
  add("channel=%d\n", channel);
  t += "wpa=2\n";
  t += "wpa_passphrase=" + key + "\n";
  t += "eap_server=1\n";
  t += "model_name=Zelvo\n";
  add("model_number=%s\n", device_type.c_str());
  add("device_name=%s\n", device_type.c_str());
  add("manufacturer=%s\n", "morva");
  add("serial_number=%lu\n", static_cast<unsigned long>(inst(ctx)->ptAllConf->tDeviceConfig.dwSerialNumber.get()));
  t += "device_type=6-0050F204-1\n";
  t += "driver=nl80211\n";
  t += "beacon_int=100\n";
  t += channel > LAST_2G_CHANNEL ? "hw_mode=a\n" : "hw_mode=g\n";
  t += "ieee80211n=1\n";
  t += "ieee80211d=1\n";
  t += "country_code=DE\n";
  if (channel <= LAST_2G_CHANNEL) {
    t += channel < FIRST_HT40_MINUS_CHANNEL ? "ht_capab=[HT40+][SHORT-GI-20][SHORT-GI-40][DSSS_CCK-40]\n"
                                            : "ht_capab=[HT40-][SHORT-GI-20][SHORT-GI-40][DSSS_CCK-40]\n";
  }
  t += "wpa_key_mgmt=WPA-PSK\n";
  t += "wpa_pairwise=CCMP\n";
  t += "wme_enabled=0\n";
  t += "max_num_sta=8\n";
  t += "wpa_group_rekey=86400\n";
  return t;
}

bool write_hostapd_conf(const IF_BASE_CTX_TYPE &ctx) {
  const std::string text = hostapd_conf(ctx);
  if (text.empty()) return false;
  char dir[VL_FILE_PATH_SIZE];
  make_vl_dir(dir, VL_MANAGEMENT_2);
  IF_CTRL_BASE_WLAN_TYPE &w = inst(ctx)->tWlan;
  snprintf(w.acConf, sizeof w.acConf, "%.40s/hostapd.conf", dir);
  const std::string path = root_path(w.acConf);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    IFBM_LOG("cannot write <%s>: %s", w.acConf, strerror(errno));
    return false;
  }
  const bool ok = fchmod(fd, 0600) == 0 && file_func_write_all(fd, text.data(), text.size());
  close(fd);
  if (!ok) IFBM_LOG("cannot write <%s>", w.acConf);
  return ok;
}

// ---- hostapd ----

IF_CTRL_BASE_PROGRAM_TYPE g_program;
const char *g_argv[3];

void if_ctrl_base_wlan_start_hostapd_ctrl_process(const IF_BASE_CTX_TYPE &ctx) {
  g_argv[0] = "hostapd";
  g_argv[1] = inst(ctx)->tWlan.acConf;
  g_argv[2] = nullptr;
  g_program = IF_CTRL_BASE_PROGRAM_TYPE{};
  g_program.pcSource = "source/if_ctrl_base_wlan";
  g_program.apcFunction[CTRL_FAIL_FORK_CTRL] = "if_ctrl_base_wlan_start_hostapd_ctrl_process";
  g_program.apcFunction[CTRL_FAIL_FORK_PROGRAM] = "if_ctrl_base_wlan_hostapd_ctrl_process";
  g_program.apcFunction[CTRL_FAIL_EXEC] = "if_ctrl_base_wlan_start_hostapd_process";
  g_program.pcDevicePath = "/usr/sbin/hostapd_realtek/hostapd";
  g_program.ppcArgv = g_argv;
  g_program.bVl = static_cast<uint8_t>(inst(ctx)->dwFirstVl);
  g_program.bStarted = IF_CE_HOSTAPD_STARTED;
  g_program.bEnded = IF_CE_HOSTAPD_ENDED;
  if_ctrl_base_start_program(&g_program, &inst(ctx)->tWlan.tRun);
}

// False when the access point cannot be started (its settings or its file).
bool if_ctrl_base_wlan_start_interface(const IF_BASE_CTX_TYPE &ctx) {
  if (!write_hostapd_conf(ctx)) return false;
  if_ctrl_base_wlan_start_hostapd_ctrl_process(ctx);
  if_ctrl_base_start_timer(inst(ctx), TIMER_START, GUARD_SECONDS);
  return true;
}

// STOP_OK, or STOP_FAILED when the interface could not be taken down.
uint8_t if_ctrl_base_wlan_stop_interface(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_INSTANCE_TYPE *i = inst(ctx);
  if (i->tWlan.boAccessPoint == 1 && program_reported(&i->tWlan.tRun)) {
    const bool removed = i->bDeviceRemoved == 1;
    if (if_ctrl_base_signal_program(&i->tWlan.tRun, removed ? SIGKILL : SIGTERM, "hostapd")) {
      if_ctrl_base_start_timer(i, TIMER_STOP, GUARD_SECONDS);
    }
    if (!removed && !if_ctrl_base_main_set_interface(i, IF_DOWN, i->acIfName)) {
      i->bStopResult = 0;
      return STOP_FAILED;
    }
  }
  i->bStopResult = 1;
  return STOP_OK;
}

// ---- the states ----

void activated(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_send_statistics(inst(ctx), 0);
  inst(ctx)->bStartResult = 1;
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
}

void if_ctrl_base_wlan_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

void if_ctrl_base_wlan_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_WLAN_TYPE &w = inst(ctx)->tWlan;
  if (!access_point(ctx)) {
    activated(ctx);
    return;
  }
  w.boAccessPoint = 1;
  if (w.boLaunched == 0) {
    if (!if_ctrl_base_wlan_start_interface(ctx)) {
      // The waiting lines hear of it at once; the release takes the instance back to IDLE.
      inst(ctx)->bStartResult = 0;
      if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
      if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
      return;
    }
    w.boLaunched = 1;
    return;
  }
  if (!program_reported(&w.tRun)) return;  // started, its start report comes first
  if_ctrl_base_stop_timer(inst(ctx));
  activated(ctx);
}

void if_ctrl_base_wlan_state_activated(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
}

void if_ctrl_base_wlan_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if (if_ctrl_base_wlan_stop_interface(ctx) == STOP_FAILED) {
    if_base_log("COMM", __LINE__, __func__, "BaseInterface stop error");
  }
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
  // hostapd's end report runs STOPPING; without a running hostapd there is nothing to wait for.
  if (inst(ctx)->tWlan.boAccessPoint == 1 && program_running(&inst(ctx)->tWlan.tRun)) return;
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

void if_ctrl_base_wlan_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));
  if (inst(ctx)->bStartResult == 1) if_ctrl_base_send_statistics(inst(ctx), 1);
  if (inst(ctx)->tWlan.boLaunched == 1) {
    if_ctrl_base_main_send_gone(inst(ctx), false);  // hostapd may never have come up
  } else {
    if_ctrl_base_main_send_pending_requests(inst(ctx), 0);  // a refused start was answered then
  }
  if_ctrl_base_main_release_instance(inst(ctx));
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

void if_ctrl_base_wlan_state_nothing(const IF_BASE_CTX_TYPE &ctx) {}

constexpr IF_CTRL_BASE_HANDLERS_TYPE WLAN_STATES = {
    {if_ctrl_base_wlan_state_idle, if_ctrl_base_wlan_state_starting, if_ctrl_base_wlan_state_activated,
     if_ctrl_base_wlan_state_deact_awaiting, if_ctrl_base_wlan_state_stopping, if_ctrl_base_wlan_state_nothing,
     if_ctrl_base_wlan_state_nothing, if_ctrl_base_wlan_state_nothing},
    IF_CTRL_BASE_NOF_STATES};

}  // namespace

void reg_if_ctrl_base_wlan_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) {
  if_ctrl_base_register_states(i, WLAN_STATES);
  i->tWlan = IF_CTRL_BASE_WLAN_TYPE{};
  i->dwProcess = 0;
}
