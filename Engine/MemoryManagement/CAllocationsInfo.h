#pragma once
// CAllocationsInfo: the allocation tracker. When it exists the tracked
// allocation functions surround each block with a header and guard words,
// keep every live block listed, check a block again when it is freed, write
// each problem into the issues file with a time stamp, and at exit write the
// leaks grouped by source location into the same file, which then gets its
// report name ("MemoryAllocationIssuesReport_...log").
//
// Free accepts only an address that the tracker handed out and that is still
// live: any other pointer (interior, wild, freed twice) is looked up in the
// tracker's own table of live addresses, reported and left alone, without any
// byte around it being read. Nothing on the free path throws: when the issues
// file cannot be opened the messages go to standard error.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Engine/Modules/Config/ConfigReadKeys.h"
#include "Engine/Linux/Pal/Pal.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

class CAllocationsInfo {
public:
    enum EMode { kMinimal = 1, kStandard = 2 };
    enum EConfigKey { kKeyDetectionMode, kKeyReportPath, kKeyAlwaysCreate, kKeyListBlockSettings, kKeyCount };

    // Creates the global tracker, configured from the default configuration
    // file. 1 when created or when tracking is disabled, 0 when a tracker
    // exists already or the configuration failed.
    static int CreateGlobal();
    // settings: kKeyCount records in EConfigKey order, or null to read path
    // (or the default file when path is null).
    static int Create(const char* path, const SConfigEntry* settings);
    static int CreateFromFile(const char* path) { return Create(path, nullptr); }
    static int CreateFromSettings(const SConfigEntry* settings) { return Create(nullptr, settings); }
    // Writes the report, destroys the tracker and clears the global.
    static void Destroy();
    static CAllocationsInfo* Global();

    void* Alloc(size_t size, const SourceLocation& location, bool nothrow, uint32_t infoCount,
                const SAllocationInfoValue* info);
    void Free(void* pointer, const SourceLocation& location) noexcept;
    int UpdateInfo(void* pointer, uint32_t index, uint32_t kind, const char* name, uint64_t value,
                   const SourceLocation& location) noexcept;
    // Writes the leak report and moves the issues file to its report name.
    void Report() noexcept;

    EMode GetMode() const { return m_mode; }
    // Bytes from the start of a standard-mode header to the caller's bytes.
    static uint32_t StandardHeaderSize();
    const char* GetIssuesFilePath() const { return m_issuesPath; }
    // Number of live allocations (under the mutex).
    uint32_t GetLiveCount();

    struct SMinHeader;
    struct SStdHeader;
    struct SBlockEntry;
    struct SListBlock;

private:
    CAllocationsInfo();
    ~CAllocationsInfo();
    int Configure(const char* path, const SConfigEntry* settings);

    FILE* GetReportFile() noexcept;
    void Write(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
    void Flush() noexcept;
    void BeginCriticalIssues() noexcept;
    const char* FormatTimeOfDay() noexcept;

    bool AddListBlock();
    bool IsInListBlock(const void* address) const;
    int CheckAllocation(void* pointer, SStdHeader* header, const SourceLocation& location, const char* operation);
    void WriteAdditionalInfo(const SStdHeader* header, bool corrupted);
    void ReportMissingPrefix(const void* pointer, const char* operation, const SourceLocation& location) noexcept;
    bool CheckInfo(void* pointer, SStdHeader* header, const SourceLocation& location, bool onDelete);
    void WriteLeakGroup(uint32_t number, SStdHeader* group);
    void ReportMinimal();
    void ReportStandard();

    size_t LiveHash(const void* pointer) const;
    void** LiveFind(const void* pointer);

    EMode m_mode;
    SPalMutex m_mutexStorage;
    bool m_mutexCreated;
    FILE* m_file;
    bool m_fileIsStderr;
    char m_timeText[32];
    char m_issuesPath[512];
    char m_reportDir[512];
    bool m_criticalHeading;
    bool m_corruptedHeading;
    bool m_leaksHeading;
    bool m_alwaysCreate;
    // Live allocations in allocation order: minimal headers or block entries.
    void* m_liveFirst;
    void* m_liveLast;
    uint32_t m_liveCount;
    // Table of live addresses (chained through the headers / entries).
    void** m_liveTable;
    SStdHeader** m_groupTable;  // leak groups while reporting (standard mode)
    SListBlock* m_listBlocks;
    SBlockEntry* m_freeEntries;
    uint32_t m_listBlockSize;
    uint32_t m_leftMargin;
    uint32_t m_rightMargin;
    SConfigEntry m_entries[kKeyCount];
    SConfigEntry m_scratch;
    uint16_t m_created[7];
};
