// The E-model of ITU-T G.107: rates a voice call from its codec, one-way delay and packet loss as
// the transmission rating R and the mean opinion score (MOS) estimated from it.
//
// One parameter set per process. Every rating runs the operations in this order:
// set_default_values, emodel_set_codec, emodel_set_delay, emodel_set_ppl, compute_r, compute_mos.
// Only the codec index (and a qdu below 1 corrected by compute_r) carries over between ratings.
#pragma once

#include <cstdint>

inline constexpr uint8_t EMODEL_CODEC_COUNT = 27;

// The parameters, G.107 names; integers signed 32-bit, Bpl and Ppl single precision.
struct EMODEL_PARAMS {
  int32_t SLR;
  int32_t RLR;
  int32_t STMR;
  int32_t Ds;
  int32_t Dr;
  int32_t TELR;
  int32_t WEPL;
  int32_t T;
  int32_t Tr;
  int32_t Ta;
  int32_t qdu;
  int32_t Ie;
  float Bpl;
  float Ppl;
  int32_t BurstR;
  int32_t Nc;
  int32_t Nfor;
  int32_t Ps;
  int32_t Pr;
  int32_t A;
  uint8_t codec_index;
};

// One row of the codec table: the delay the codec adds (ms), its packet-loss robustness and its
// equipment impairment.
struct EMODEL_CODEC_ROW {
  int32_t delay;
  float Bpl;
  int32_t Ie;
};

// The process's parameter set (read-only view, for tests and diagnostics).
const EMODEL_PARAMS &emodel_params();
const EMODEL_CODEC_ROW &emodel_codec_row(uint8_t codec);

void set_default_values();
// A codec above 26 is logged and changes nothing.
void emodel_set_codec(uint8_t codec);
// One-way delay d = codec delay + rtt / 2 + extra (ms): T = Ta = d, Tr = 2 d.
void emodel_set_delay(uint16_t rtt, uint16_t extra);
// Packet-loss probability in percent.
void emodel_set_ppl(float ppl);
float compute_r();
float compute_mos(float r);

// The stored form of a MOS: MOS x 10 truncated to u8, multiplied in single precision so that a
// MOS rounded to one decimal (3.80, 4.10) keeps its tenth.
uint8_t emodel_mos_x10(float mos);
