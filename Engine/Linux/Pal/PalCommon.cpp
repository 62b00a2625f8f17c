/*
 * Shared PAL helpers: a bounded name copy, record allocation through the memory callbacks, and a
 * mutex unlock that ends the process on error.
 */
#include <cstring>

#include "Engine/Linux/Pal/PalInternal.h"

namespace pal {

void CopyName(char (&dst)[PAL_NAME_SIZE], const char* name) {
    if (name == nullptr) {
        name = "unnamed";
    }
    // At most 47 characters are kept, so the NUL always fits; a null name becomes "unnamed".
    size_t len = strnlen(name, PAL_NAME_SIZE - 1);
    memcpy(dst, name, len);
    dst[len] = '\0';
}

void* AllocRecord(size_t size, PalMemFreeCb* freeCb, const char* op) {
    SPalMemCallbacks callbacks;
    PalInternalAlloc(&callbacks);
    void* record = callbacks.memAllocCb(size);
    if (record == nullptr) {
        PalFatal("%s: memory allocation of %zu bytes failed", op, size);
    }
    *freeCb = callbacks.memFreeCb;
    return record;
}

void UnlockOrFatal(pthread_mutex_t* mutex, const char* op, unsigned line) {
    int rc = pthread_mutex_unlock(mutex);
    if (rc != 0) {
        PalFatal("%s(%u): internal error: (%d) %s", op, line, rc, strerror(rc));
    }
}

}  // namespace pal
