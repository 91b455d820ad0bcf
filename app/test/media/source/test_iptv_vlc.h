// The IPTV player test (test type 22): a video-on-demand stream played by the outside player "vlc",
// started from the VOD profile. The player joins the message system: its reports come to test_ctrl
// as MSG_CE_TEST_COMMON events of the test's index and it takes its start and stop on ext_ip_tv.
// The test turns the statistics reports into records for the menu and ends with a summary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tIptvVlcRow;

enum IPTV_VLC_STATE_TYPE : uint32_t {
  IPTV_VLC_STATE_IDLE = 0,
  IPTV_VLC_STATE_RUNNING = 1,
  IPTV_VLC_STATE_END_AWAITING = 2,
  IPTV_VLC_STATE_KILL = 3,
};

// The player's events (to test_ctrl) and the requests to it.
inline constexpr uint16_t IPTV_VLC_EV_READY = 79, IPTV_VLC_EV_START = 80, IPTV_VLC_EV_STOP = 83,
                          IPTV_VLC_EV_END_OF_PLAY = 84, IPTV_VLC_EV_INFO_1 = 85, IPTV_VLC_EV_INFO_2 = 86,
                          IPTV_VLC_EV_87 = 87, IPTV_VLC_EV_STATISTICS = 88, IPTV_VLC_EV_89 = 89;
inline constexpr uint16_t IPTV_VLC_TIMER_START = 1, IPTV_VLC_TIMER_END = 2, IPTV_VLC_TIMER_KILL = 3;
inline constexpr uint32_t IPTV_VLC_START_S = 30, IPTV_VLC_END_S = 3, IPTV_VLC_KILL_S = 10;
inline constexpr uint8_t IPTV_VLC_ERROR_PLAYER = 31, IPTV_VLC_ERROR_KILL = 32, IPTV_VLC_ERROR_FRAMEWORK = 34;
inline constexpr uint8_t IPTV_VLC_RECORD_INFO_1 = 14, IPTV_VLC_RECORD_INFO_2 = 15, IPTV_VLC_RECORD_16 = 16,
                         IPTV_VLC_RECORD_18 = 18, IPTV_VLC_RECORD_19 = 19, IPTV_VLC_RECORD_SUMMARY = 21;

// The VOD profile as held in the configuration (big-endian).
inline constexpr std::size_t VOD_PROFILE_SIZE = 176;
inline constexpr std::size_t VOD_PROTOCOL_AT = 0, VOD_SERVER_AT = 1, VOD_SERVER_SIZE = 80, VOD_PORT_AT = 81,
                             VOD_PATH_AT = 83, VOD_PATH_SIZE = 60, VOD_RTSP_TRANSPORT_AT = 143,
                             VOD_RTSP_KIND_AT = 144, VOD_CACHING_AT = 145, VOD_LIMIT_A_AT = 147,
                             VOD_LIMIT_B_AT = 149;
// The IP profile's index of its VOD profile.
inline constexpr std::size_t IPTV_VLC_IP_VOD_PROFILE_AT = 678;

// The statistics report (event 88), message bytes.
inline constexpr std::size_t VLC_ST_VALUES_AT = 17, VLC_ST_PROGRESS_AT = 129, VLC_ST_TAIL_AT = 129,
                             VLC_ST_BYTES_AT = 153, VLC_ST_157 = 157, VLC_ST_161 = 161, VLC_ST_162 = 162,
                             VLC_ST_TIME_AT = 166, VLC_ST_X_AT = 170, VLC_ST_Z_AT = 172, VLC_ST_174 = 174,
                             VLC_ST_Y_AT = 178, VLC_ST_180 = 180, VLC_ST_NO_VIDEO_AT = 192, VLC_ST_TEXT_AT = 193,
                             VLC_ST_TEXT_SIZE = 19, VLC_ST_END = 212;
inline constexpr uint16_t VLC_MARKER = 0xFFFE, VLC_NO_VALUE = 65530;

struct IPTV_VLC_AREA_TYPE {
  uint8_t abProfile[VOD_PROFILE_SIZE];
  uint8_t boPlaying;
  uint8_t boSummarySent;
  uint8_t bStatus;
  uint32_t dw157;
  uint8_t b161;
  uint32_t dwMaxBitrate;
  uint32_t dwBitrate;
  uint32_t dwBytes;
  uint32_t dw162;
  uint32_t dwBytesBefore;
  uint32_t dwTime;
  uint32_t dwTimeBefore;
  uint16_t wX, wMinX;
  uint32_t dwSumX, dwCountX;
  uint16_t wMaxX;
  uint16_t wZ;
  uint32_t dwSumZ1, dwSumZ2;
  uint32_t dw174, dw174Before;
  uint32_t dwProgress, dwProgressBefore;
  uint16_t wMaxY, wY;
  uint32_t dw180, dw184, dw188;
  uint8_t boNoVideo;
  uint8_t abValues[140];
  char acText[20];
  uint32_t dwReports;  // statistics reports evaluated: the first has no interval
};
static_assert(sizeof(IPTV_VLC_AREA_TYPE) + alignof(IPTV_VLC_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

void reg_iptv_vlc_state_machine(TEST_CTX_TYPE &ctx);
IPTV_VLC_AREA_TYPE &iptv_vlc_area(TEST_CTX_TYPE &ctx);
// The player's argument vector for the context instance's profile and line: false (and a log line)
// when the profile's protocol has no player form. The texts live in the caller's buffer.
struct IPTV_VLC_ARGV_TYPE {
  char acCaching[8], acAddr[16], acTestNo[4], acUrl[8 + VOD_SERVER_SIZE + 7 + 1 + VOD_PATH_SIZE];
  const char *apcArgv[12];
};
bool iptv_vlc_argv(TEST_CTX_TYPE &ctx, IPTV_VLC_ARGV_TYPE *out);
// One statistics report (message bytes, length of the message) evaluated and its records sent.
void iptv_vlc_statistics(TEST_CTX_TYPE &ctx, const uint8_t *m, std::size_t length);
void iptv_vlc_send_summary(TEST_CTX_TYPE &ctx);
