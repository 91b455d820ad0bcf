// The statistics of a VoIP call: what the VoIP engine's RTP packet, MOS and RTCP reports make of a
// call's record, the MOS values rated with the E-model, and the statistics records for the menu.
// Pure functions on one call record; the call tests' handlers (test_voip_call) send what they give.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t VOIP_NOF_CALLS = 30;

inline constexpr uint8_t VOIP_NA8 = 0xFE;        // u8 value not available
inline constexpr uint16_t VOIP_NA16 = 0xFFFE;    // u16 local value not available
inline constexpr uint16_t VOIP_NONE16 = 0xFFFF;  // u16 RTCP value not (yet) reported
inline constexpr uint8_t VOIP_NO_MOS_THRESHOLD = 0xFD;
inline constexpr uint16_t VOIP_NO_THRESHOLD16 = 0xFFFD;
inline constexpr uint32_t VOIP_NO_RTCP_YET = 0xFFFFFFFF;
inline constexpr uint8_t VOIP_FEEDBACK_EVERY = 5;  // MOS informations per receiver feedback

// Engine events (MSG_CE_TEST_COMMON, u16 event at message bytes 15..16, body from byte 17, big-endian).
inline constexpr std::size_t VOIP_EV_BODY_AT = 17;
// The bodies the statistics read, up to and including the call index.
inline constexpr std::size_t VOIP_RTP_INFO_CALL_AT = 39, VOIP_RTCP_INFO_CALL_AT = 30, VOIP_MOS_INFO_CALL_AT = 34;
// Receiver feedback, event 36 to the engine.
inline constexpr uint16_t VOIP_FEEDBACK_BODY = 12;

// Records to the menu and their sizes.
inline constexpr uint8_t VOIP_REC_RTP_STATS = 32, VOIP_REC_MOS = 33, VOIP_REC_RTCP_STATS = 34;
inline constexpr uint16_t VOIP_REC_RTP_STATS_SIZE = 36, VOIP_REC_MOS_SIZE = 13, VOIP_REC_RTCP_STATS_SIZE = 31;

// One side's E-model values: R as u8 (0..100), MOS x 10 as u8; 0xFE = not available.
struct VOIP_SIDE_MOS_TYPE {
  uint8_t bRInterval, bROverall;
  uint8_t bMosInterval, bMosMin, bMosMax, bMosBest, bMosOverall;
};

// The statistics part of a call's record.
struct VOIP_CALL_STATS_TYPE {
  uint8_t bCodec;
  uint32_t dwPackets;
  uint16_t wPacketDelta;
  uint32_t dwReceivedTotal;
  uint32_t dwRtpCounter2;
  uint32_t dwJitterSamples, dwJitterSum;
  uint16_t wJitterCur, wJitterAvg, wJitterMin, wJitterMax;
  uint16_t wLossRate, wLossRateMin, wLossRateMax;  // interval, 0.01 %
  uint16_t wCumLossRate;
  uint32_t dwCumLost, dwCumDiscarded;
  uint32_t dwRtpCounter3;
  VOIP_SIDE_MOS_TYPE tLocal, tRemote;
  uint8_t bMosThreshold;       // MOS x 10
  uint16_t wJitterThreshold;   // ms
  uint16_t wLossThreshold;     // 0.1 %
  uint32_t dwLastCumLost;      // of the last RTCP report
  uint16_t wLastRtcpLossRate;  // r of the last RTCP report
  uint32_t dwRttSum;
  uint16_t wRttCur, wRttMin, wRttMax, wRttAvg;
  uint32_t dwRttSamples;
  uint32_t dwRtcpReports;
  uint32_t dwRemoteLossSum;
  uint16_t wRemoteLossCur, wRemoteLossMin, wRemoteLossMax, wRemoteLossAvg;
  uint32_t dwRemoteJitterSum;
  uint16_t wRemoteJitterCur, wRemoteJitterMin, wRemoteJitterMax, wRemoteJitterAvg;
  uint8_t bFeedbackCountdown;
  uint8_t bFractionLost;
  uint32_t dwIvLost, dwIvReceived, dwIvJitter;
  uint32_t dwFeedbackJitter;
  uint32_t dwFeedbackCumLost;
  uint16_t wHighestSeq;
};

// Clears a call's statistics to their not-available values, with the profile's thresholds.
void voip_stats_init(VOIP_CALL_STATS_TYPE *c, uint8_t mos_threshold, uint16_t jitter_threshold,
                     uint16_t loss_threshold);

// One E-model rating: loss (percent) clamped to 20, a negative R taken as 0; R truncated, MOS x 10.
void voip_stats_rate(uint8_t codec, uint16_t rtt, uint16_t extra, float loss, uint8_t *r, uint8_t *mos_x10);

// Event 29. The body holds at least VOIP_RTP_INFO_CALL_AT + 1 bytes.
void voip_stats_rtp_packet_info(VOIP_CALL_STATS_TYPE *c, const uint8_t *body);

// Event 37 (at least VOIP_MOS_INFO_CALL_AT + 1 bytes): updates the call and the test's receive
// delay. Returns true when receiver feedback is due (never for the outgoing auto test); then
// feedback holds event 36's body for the call index given.
bool voip_stats_mos_info(VOIP_CALL_STATS_TYPE *c, uint16_t *receive_delay, const uint8_t *body, bool auto_call,
                         uint8_t call_index, uint8_t feedback[VOIP_FEEDBACK_BODY]);

// Event 31 (at least VOIP_RTCP_INFO_CALL_AT + 1 bytes).
void voip_stats_rtcp_info(VOIP_CALL_STATS_TYPE *c, uint16_t receive_delay, const uint8_t *body);

// The overall rating of one side from the whole call: local from the packet count and the losses,
// remote from the last RTCP report (nothing before the first).
enum VOIP_SIDE_TYPE : uint8_t { VOIP_SIDE_LOCAL = 0, VOIP_SIDE_REMOTE = 1 };
void voip_stats_overall(VOIP_CALL_STATS_TYPE *c, VOIP_SIDE_TYPE side, uint16_t receive_delay);

// Records 32, 34 and 33 (little-endian).
void voip_record_rtp_stats(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index, uint8_t out[VOIP_REC_RTP_STATS_SIZE]);
void voip_record_rtcp_stats(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index, uint8_t out[VOIP_REC_RTCP_STATS_SIZE]);
void voip_record_mos(const VOIP_CALL_STATS_TYPE &c, uint8_t call_index, uint8_t out[VOIP_REC_MOS_SIZE]);

// Threshold flags of the records: 0 no threshold, 1 violated, 2 within, 3 no value.
uint8_t voip_mos_flag(uint8_t threshold, uint8_t mos_x10);

// ---- the overview and QoS records (35, 36, 37)

inline constexpr uint8_t VOIP_REC_OVERVIEW = 35, VOIP_REC_OVERVIEW_OVERALL = 36, VOIP_REC_QOS = 37;
inline constexpr uint16_t VOIP_REC_OVERVIEW_SIZE = 36, VOIP_REC_QOS_SIZE = 21;

// The call's QoS: the IP profile's settings, what the packet-priority events measured, and the
// VoIP line's VLAN.
struct VOIP_CALL_QOS_TYPE {
  uint8_t bRtpType, bRtpValue0, bRtpValue1, bRtpVlanPrio;  // marking type 0 or 1, its values
  uint8_t bSipType, bSipValue0, bSipValue1, bSipVlanPrio;
  uint8_t bRtpMeasured, bRtpMeasured2, bRtpVlanMeasured;   // 0xFE until measured
  uint8_t bSipMeasured, bSipMeasured2, bSipVlanMeasured;
  uint8_t bVlanMode;                                       // 0 = the line has no VLAN
  uint16_t wVlanId;
};
void voip_qos_init(VOIP_CALL_QOS_TYPE *q, const uint8_t settings[8], uint8_t vlan_mode, uint16_t vlan_id);

// Records 35 (the latest interval's values) and 36 (the whole call's).
void voip_record_overview(const VOIP_CALL_STATS_TYPE &c, const VOIP_CALL_QOS_TYPE &q, bool overall,
                          uint8_t call_index, uint8_t out[VOIP_REC_OVERVIEW_SIZE]);
void voip_record_qos(const VOIP_CALL_QOS_TYPE &q, uint8_t call_index, uint8_t out[VOIP_REC_QOS_SIZE]);

// ---- the engine's events

// Engine events (MSG_CE_TEST_COMMON) about a call.
inline constexpr uint16_t VOIP_EV_PROGRESS = 27, VOIP_EV_CONNECTED = 28, VOIP_EV_RTP_INFO = 29, VOIP_EV_RTCP_INFO = 31,
                          VOIP_EV_DTMF = 32, VOIP_EV_HUNG_UP = 35, VOIP_EV_MOS_INFO = 37,
                          VOIP_EV_PACKET_PRIORITY = 38, VOIP_EV_REMOTE_ADDRESS = 40, VOIP_EV_ACTIVE_CODEC = 42,
                          VOIP_EV_JB_STARTED = 50, VOIP_EV_JB_TERMINATED = 51;

// The call index an engine event names (body from message byte 17, length bytes), when its body
// holds every byte its handler reads and the index is below nof_calls; otherwise the event is
// logged and -1 returned. Events that name no call give -1 without a log line.
int voip_engine_event_call(uint16_t event, const uint8_t *body, uint16_t length, uint8_t nof_calls);
