// The spectrum analyzer test (type 71): sweeps of the ravell accessory's 2.4 GHz spectrum by
// sp_ctrl, every sweep's samples to the menu, the next sweep started as soon as one has ended, and
// new sweep parameters from the menu taken at the next sweep. Beside it, a linear-equation solver
// and a polynomial least-squares fit built on it.
#pragma once

#include "test/core/source/test_ctrl.h"

void reg_spectrum_analyzer_test_state_machine(TEST_CTX_TYPE &ctx);

// Solves the m equations of the m x (m + 1) matrix a (row after row, the last column the right-hand
// side; n = m + 1) into x[0..m-1] by Gaussian elimination with row swaps towards the larger pivot
// (of equal magnitudes the upper row stays). The matrix is overwritten. A zero pivot is not
// detected: it gives infinite or undefined values.
void gaussEliminationLS(int m, int n, double *a, double *x);

// The coefficients (constant term first, d + 1 of them) of the polynomial of degree d that fits the
// N points (x, y) best in the least-squares sense; false when one of them is not a number, or for a
// degree below 0 or above POLYNOMIAL_FIT_MAX_DEGREE (nothing written then).
inline constexpr int POLYNOMIAL_FIT_MAX_DEGREE = 16;
bool polynomial_least_squares_fit(double *coefficients, int N, const double *x, const double *y, int d);
