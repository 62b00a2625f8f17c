#include "Library/MPEGDASH/HttpRange.h"

bool IsRangeSatisfiable(const SHttpRange& range, uint64_t size)
{
    switch (range.kind)
    {
    case 3:
        return range.first < size && range.first <= range.last;
    case 1:
        return range.first < size;
    case 2:
        return range.last != 0;
    default:
        return false;
    }
}
