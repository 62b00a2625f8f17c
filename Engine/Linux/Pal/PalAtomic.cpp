/*
 * Implements the PAL atomics with GCC builtins, each in sequentially consistent order.
 */
#include "Engine/Linux/Pal/Pal.h"

extern "C" int32_t PalAtomicIncrement(volatile int32_t* word) {
    return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
}

extern "C" int32_t PalAtomicDecrement(volatile int32_t* word) {
    return __atomic_sub_fetch(word, 1, __ATOMIC_SEQ_CST);
}

extern "C" int32_t PalAtomicExchange(volatile int32_t* word, int32_t value) {
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}

extern "C" int32_t PalAtomicCompareExchange(volatile int32_t* word, int32_t expected,
                                            int32_t desired) {
    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // On failure the builtin writes the current value into expected; on success expected already
    // held it. Either way the caller detects success by comparing the return with the expected
    // value it passed.
    return expected;  // the old value in either case
}
