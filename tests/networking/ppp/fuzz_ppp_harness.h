// The PPP code's fuzz harness, for the row of ppp_ctrl or of pptp_ctrl (fuzz_ppp_harness.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// One input of the harness, with the PPP code running as the row `own` (the first call decides the
// row for the process).
int ppp_fuzz_input(uint8_t own, const uint8_t *data, size_t size);
