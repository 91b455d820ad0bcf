// The data area every service instance keeps for its sub-service: one member per sub-service that
// needs data of its own, all in one union (a slot runs one sub-service for the whole process life).
// A new sub-service adds its record as a member here and reads it as sv::inst(ctx).uSsv.<member>.
#pragma once

#include <cstdint>

union SSV_DATA_TYPE {
  uint8_t abRaw[256];
};
