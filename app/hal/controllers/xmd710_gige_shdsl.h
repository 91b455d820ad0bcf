// Integer rate arithmetic of the xmd710 Gigabit-Ethernet-over-SHDSL module: data and frame rates
// from counters, line utilization, and how a frame generator spaces its frames to reach a target
// bandwidth. Every function writes its result through its first argument(s); quotients are rounded
// to the nearest integer with 64-bit products formed before dividing. A zero divisor is logged and
// gives 0.
#pragma once

#include <cstdint>

// kbit/s from bytes counted over duration_us.
void xmd710_gige_shdsl_calculate_datarate(uint32_t *kbit_per_s, uint64_t bytes, uint32_t duration_us);
// kbit/s with overhead bits added per frame.
void xmd710_gige_shdsl_calculate_framedrate(uint32_t *kbit_per_s, uint64_t bytes, uint64_t frames,
                                            uint32_t duration_us, uint8_t overhead);
// As the frame rate with the 160 bits of preamble and inter-frame gap added per frame.
void xmd710_gige_shdsl_calculate_utilization_with_framedrate(uint32_t *kbit_per_s, uint64_t bytes, uint64_t frames,
                                                             uint32_t duration_us, uint8_t overhead);
// The utilization above in parts per ten thousand of an interface of speed_mbit.
void xmd710_gige_shdsl_calculate_utilization_in_parts_per_tenthousand_with_framedrate(
    uint32_t *parts, uint64_t bytes, uint64_t frames, uint32_t duration_us, uint16_t speed_mbit, uint8_t overhead);
// percent_hundredths of speed_kbit.
void xmd710_gige_shdsl_calculate_target_bandwidth_with_interface_speed_and_percent(uint32_t *kbit_per_s,
                                                                                   uint32_t speed_kbit,
                                                                                   uint16_t percent_hundredths);

// Frame spacing: mode 0 spaces by a distance in 20-ns steps, mode 1 by an inter-frame gap in bytes
// (12 to 26); the one whose rate stays closest to the bandwidth without exceeding it wins.
enum XMD710_SPACING_MODE : uint8_t { XMD710_SPACING_DISTANCE = 0, XMD710_SPACING_GAP = 1 };
void xmd710_gige_shdsl_calculate_distance_with_bandwidth(uint8_t *mode, uint32_t *distance, uint8_t *gap,
                                                         uint16_t frame_size, uint32_t bandwidth_kbit);
// The spacing for percent_hundredths of speed_kbit; with a target of 0 nothing is written and 0
// returned.
uint8_t xmd710_gige_shdsl_calculate_distance(uint8_t *mode, uint32_t *distance, uint8_t *gap, uint16_t frame_size,
                                             uint32_t speed_kbit, uint16_t percent_hundredths);
