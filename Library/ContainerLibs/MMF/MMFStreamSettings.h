#pragma once

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFContainers.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"

namespace MMF
{
// The library-wide table of known rational frame rates, filled at start-up
// and only read afterwards (no lock). A member of the interface object.
class CStreamSettingsObject : public CMMFStreamSettingsObject
{
public:
    CStreamSettingsObject();
    ~CStreamSettingsObject() override = default;

    uint32_t GetObjectType() const override { return MMF_OBJECT_TYPE_CONFIGURATION; }
    // The object lives as long as the library: releasing it halts.
    virtual void Release();
    // False when the pair is present already or cannot be stored.
    virtual bool AddFrameRate(uint32_t numerator, uint32_t denominator);

    // Adds 30000/1001 and 60000/1001; 0 or 1.
    uint32_t Start();
    // The first entry nearest to rate within tolerance.
    bool FindFrameRate(uint32_t* numerator, uint32_t* denominator, double rate, double tolerance) const;
    void SetErrorReporting(CErrorReporting* errors) { m_errors = errors; }
    uint32_t GetLastError() const { return m_errorCode; }
    uint32_t GetCount() const { return m_rates.GetCount(); }

private:
    mutable CMMFList m_rates;
    CErrorReporting* m_errors = nullptr;
    uint32_t m_errorCode = 0;
};

// Base of the reader's per-file and per-table contexts: whether the file
// still has to be parsed. A context kept by the shared reader-file cache
// also knows the cache entry that owns it.
class CFileContext
{
public:
    CFileContext() = default;
    virtual ~CFileContext() = default;
    virtual void MarkLoaded() { m_needsLoading = 0; }
    bool NeedsLoading() const { return m_needsLoading != 0; }
    void SetCacheEntry(void* entry) { m_cacheEntry = entry; }
    void* GetCacheEntry() const { return m_cacheEntry; }

private:
    uint8_t m_needsLoading = 1;
    void* m_cacheEntry = nullptr;
};

// Lets several readers that share one parsed file load a table once: the
// first caller of Begin does the work under the lock and calls End; the
// others wait in Begin and get its outcome.
class CMMFOnceGuard
{
public:
    explicit CMMFOnceGuard(CErrorReporting* errors);
    // True when the work was done before (success = its outcome, error 29
    // reported when it failed); false with the lock held when the caller must
    // do it and call End.
    bool Begin(bool* success, CErrorReporting* errors);
    bool End(bool success);

private:
    CMutex m_mutex;
    uint8_t m_done = 0;
    uint8_t m_failed = 0;
};
} // namespace MMF
