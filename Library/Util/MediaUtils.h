#pragma once

#include <cstdint>

// floor(x) when x - floor(x) is at most 0.5, else ceil(x): 2.5 gives 2, 2.51 gives 3.
double RoundHalfUp(double x);
