/*
 * Rounds to a whole number with exact halves going down; -2.5 gives -3.
 */
#include "Library/Util/MediaUtils.h"

#include <cmath>

double RoundHalfUp(double x)
{
    const double low = std::floor(x);
    if (x - low <= 0.5)
        return low;
    return std::ceil(x);
}
