/*
 * Tracks allocations in one of two modes chosen by configuration and logs problems to a file.
 * Minimal mode puts a small header before each allocation; standard mode lays out optional
 * checksummed info records, a checksummed header, a left margin word, the caller's bytes and a
 * right margin word, with a bookkeeping entry in separate list blocks that cross-points with the
 * header. Live allocations are linked in allocation order and hashed by the caller's address,
 * which Free and UpdateInfo consult before reading headers. One mutex guards the state; Create
 * installs the global tracker and Destroy writes the leak report and renames the log.
 */
#include "Engine/MemoryManagement/CAllocationsInfo.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>
#include <algorithm>

namespace {

// Fixed patterns written into headers and margins and compared word for word later; a mismatch is
// what reveals overwritten memory.
const uint64_t kPrefix = 0x824921239da1c0dfULL;
const uint64_t kLeftMargin = 0x51832ac7d5816f77ULL;
const uint64_t kRightMargin = 0x21847825a7ca49f1ULL;
const size_t kLiveTableSize = 65536;
const size_t kGroupTableSize = 65536;
// List block size and margins used until a valid listBlockSettings replaces them.
const uint32_t kDefaultListBlock = 5001216;
const uint32_t kDefaultMargin = 1048576;

CAllocationsInfo* g_tracker = nullptr;

// e.g. RoundUp(13, 8) = 16.
size_t RoundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Fields are year, month, day, hour, minute, second and millisecond; all stay zero when the clock
// can't be read, and the file names then carry zeros.
void LocalTime(uint16_t out[7]) {
    struct timeval tv;
    struct tm tmv;
    memset(out, 0, 7 * sizeof(uint16_t));
    if (gettimeofday(&tv, nullptr) != 0) return;
    time_t seconds = tv.tv_sec;
    if (localtime_r(&seconds, &tmv) == nullptr) return;
    out[0] = static_cast<uint16_t>(tmv.tm_year + 1900);
    out[1] = static_cast<uint16_t>(tmv.tm_mon + 1);
    out[2] = static_cast<uint16_t>(tmv.tm_mday);
    out[3] = static_cast<uint16_t>(tmv.tm_hour);
    out[4] = static_cast<uint16_t>(tmv.tm_min);
    out[5] = static_cast<uint16_t>(tmv.tm_sec);
    out[6] = static_cast<uint16_t>(tv.tv_usec / 1000);
}

// One info record as stored in an allocation's info area; a string record is followed inline by
// its text padded to a multiple of 8, and its m_value is stored as 0.
struct SInfoRecord {
    const char* m_name;
    uint32_t m_kind;
    uint32_t m_textLength;  // kind 6: text length with its terminator
    uint64_t m_value;
};

// Only whole 8-byte words are summed; a tail shorter than 8 bytes is ignored.
uint64_t Sum64(const void* from, size_t bytes) {
    uint64_t sum = 0;
    const uint8_t* p = static_cast<const uint8_t*>(from);
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        uint64_t word;
        memcpy(&word, p + i, 8);
        sum += word;
    }
    return sum;
}

// Adds up the text in 4-byte words; a 1 to 3 byte tail is zero-padded and shifted right by (32 - 8
// * remaining) / 2 bits, e.g. 12 for one leftover byte and 4 for three. Null hashes to 0.
uint32_t TextHash(const char* text) {
    if (text == nullptr) return 0;
    uint32_t sum = 0;
    size_t length = strlen(text);
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        uint32_t word;
        memcpy(&word, text + i, 4);
        sum += word;
    }
    size_t remaining = length - i;
    if (remaining != 0) {
        uint32_t word = 0;
        memcpy(&word, text + i, remaining);
        sum += word >> ((32 - 8 * remaining) / 2);
    }
    return sum;
}

}  // namespace

// Minimal mode: the header in front of the caller's bytes.
struct CAllocationsInfo::SMinHeader {
    uint64_t m_prefix;
    SMinHeader* m_next;
    SMinHeader* m_previous;
    SMinHeader* m_data;
    const char* m_path;
    uint32_t m_line;
    uint32_t m_size;
    SMinHeader* m_liveNext;  // chain of the live-address table
};

// Bookkeeping for one standard-mode allocation, kept in a list block rather than beside the
// caller's bytes; m_data points at the entry itself and m_allocationEntry at the header word
// pointing back, a pair CheckAllocation requires to agree.
struct CAllocationsInfo::SBlockEntry {
    SBlockEntry* m_next;
    SBlockEntry* m_previous;
    void* m_data;
    SBlockEntry** m_allocationEntry;  // the header's listEntryBlock word
    void* m_user;                     // the address handed out
    SBlockEntry* m_liveNext;          // chain of the live-address table
};

// Sits at the start of a list block's usable part, just after its left margin; m_start is the
// array to delete.
struct CAllocationsInfo::SListBlock {
    SListBlock* m_next;
    uint8_t* m_start;  // the heap array
};

// Standard mode: info records (optional), this header, the left margin
// directly in front of the caller's bytes, then the right margin behind them.
struct CAllocationsInfo::SStdHeader {
    uint64_t m_prefix;
    SBlockEntry* m_listEntryBlock;
    const char* m_path;
    uint32_t m_line;
    uint32_t m_size;
    uint32_t m_infoSize;
    uint32_t m_roundedSize;
    // Covers the fields above it except itself; the report bookkeeping below is outside it, so the
    // report may rewrite those fields freely.
    uint64_t m_checksum;
    // report bookkeeping
    uint8_t m_flag;
    uint8_t m_marginFlags;
    uint8_t m_infoCorrupted;
    uint8_t m_sameSize;
    uint32_t m_groupCount;
    uint64_t m_groupTotal;
    uint32_t m_groupSize;
    SStdHeader* m_bucketNext;
    SStdHeader* m_groupNext;
    SStdHeader* m_groupLast;
};

namespace {

// Rounded to 16 so the caller's bytes start a multiple of 16 past the array start.
const size_t kMinHeaderSize = RoundUp(sizeof(CAllocationsInfo::SMinHeader), 16);
// The extra 8 bytes hold the left margin word at the end of the header area, right before the
// caller's bytes.
const size_t kStdHeaderSize = RoundUp(sizeof(CAllocationsInfo::SStdHeader) + 8, 16);

// Sums the prefix, the entry pointer, the path pointer and two packed words, line with size and
// info size with rounded size.
uint64_t HeaderChecksum(const CAllocationsInfo::SStdHeader* h) {
    return h->m_prefix + static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h->m_listEntryBlock)) +
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h->m_path)) +
           (static_cast<uint64_t>(h->m_line) | (static_cast<uint64_t>(h->m_size) << 32)) +
           (static_cast<uint64_t>(h->m_infoSize) | (static_cast<uint64_t>(h->m_roundedSize) << 32));
}

uint8_t* UserOf(CAllocationsInfo::SStdHeader* h) { return reinterpret_cast<uint8_t*>(h) + kStdHeaderSize; }
uint64_t* LeftMarginOf(CAllocationsInfo::SStdHeader* h) {
    return reinterpret_cast<uint64_t*>(UserOf(h) - 8);
}
uint64_t* RightMarginOf(CAllocationsInfo::SStdHeader* h) {
    // The right margin follows the size rounded up to 8, so it is word-aligned: a 13-byte
    // allocation puts it 16 bytes past the caller's start.
    return reinterpret_cast<uint64_t*>(UserOf(h) + h->m_roundedSize);
}
// The info area lies directly before the header; with m_infoSize 0 this is the header itself.
uint8_t* InfoOf(CAllocationsInfo::SStdHeader* h) { return reinterpret_cast<uint8_t*>(h) - h->m_infoSize; }
// The info checksum is the last word of the info area.
uint64_t StoredInfoChecksum(CAllocationsInfo::SStdHeader* h) {
    uint64_t value;
    memcpy(&value, reinterpret_cast<uint8_t*>(h) - 8, 8);
    return value;
}
// Covers the whole info area except its last word, where the sum is stored.
uint64_t InfoChecksum(CAllocationsInfo::SStdHeader* h) {
    return h->m_infoSize < 8 ? 0 : Sum64(InfoOf(h), h->m_infoSize - 8);
}

// e.g. a string record for "abc" takes the record plus RoundUp(4, 8) = 8 text bytes; a null text
// still takes 8 bytes for its terminator.
size_t InfoRecordSize(const SAllocationInfoValue& v) {
    size_t size = sizeof(SInfoRecord);
    if (v.m_kind == kAllocInfoString) {
        const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(v.m_value));
        size += RoundUp((text ? strlen(text) : 0) + 1, 8);
    }
    return size;
}

}  // namespace

// ---------------------------------------------------------------- creation

uint32_t CAllocationsInfo::StandardHeaderSize() { return static_cast<uint32_t>(kStdHeaderSize); }

// Null until Create installs a tracker, and whenever tracking is disabled.
CAllocationsInfo* CAllocationsInfo::Global() { return g_tracker; }

CAllocationsInfo::CAllocationsInfo()
    : m_mode(kMinimal),
      m_mutexCreated(false),
      m_file(nullptr),
      m_fileIsStderr(false),
      m_criticalHeading(false),
      m_corruptedHeading(false),
      m_leaksHeading(false),
      m_alwaysCreate(false),
      m_liveFirst(nullptr),
      m_liveLast(nullptr),
      m_liveCount(0),
      m_liveTable(nullptr),
      m_groupTable(nullptr),
      m_listBlocks(nullptr),
      m_freeEntries(nullptr),
      m_listBlockSize(kDefaultListBlock),
      m_leftMargin(kDefaultMargin),
      m_rightMargin(kDefaultMargin) {
    m_timeText[0] = '\0';
    m_issuesPath[0] = '\0';
    m_reportDir[0] = '\0';
    memset(m_created, 0, sizeof(m_created));
}

CAllocationsInfo::~CAllocationsInfo() {
    if (m_mutexCreated) PalMutexDelete(&m_mutexStorage);
    delete[] m_liveTable;
    delete[] m_groupTable;
    while (m_listBlocks != nullptr) {
        SListBlock* block = m_listBlocks;
        // The node lives inside the array it describes, so m_next is read before the array is
        // deleted.
        m_listBlocks = block->m_next;
        delete[] block->m_start;
    }
    if (m_file != nullptr && !m_fileIsStderr) fclose(m_file);
}

int CAllocationsInfo::CreateGlobal() { return Create(nullptr, nullptr); }

// Answers 0 when a tracker exists already, allocation fails or configuration is invalid; 1 when
// configured, and also when tracking is disabled, in which case no global is installed.
int CAllocationsInfo::Create(const char* path, const SConfigEntry* settings) {
    if (g_tracker != nullptr) return 0;
    CAllocationsInfo* tracker = new (std::nothrow) CAllocationsInfo();
    if (tracker == nullptr) return 0;
    int result = tracker->Configure(path, settings);
    if (result == 1 && tracker->m_mutexCreated) {
        g_tracker = tracker;
        return 1;
    }
    // Configuration errors may have written to the log; it is flushed before the destructor closes
    // it.
    if (tracker->m_file != nullptr) fflush(tracker->m_file);
    delete tracker;
    return result == 2 ? 1 : 0;  // 2: tracking disabled
}

void CAllocationsInfo::Destroy() {
    CAllocationsInfo* tracker = g_tracker;
    if (tracker == nullptr) return;
    // The report runs while the global is still set; the tracker is deleted only afterwards.
    tracker->Report();
    g_tracker = nullptr;
    delete tracker;
}

// 1 configured, 2 tracking disabled, 0 failure.
int CAllocationsInfo::Configure(const char* path, const SConfigEntry* settings) {
    // The creation time names the issues log.
    LocalTime(m_created);
    if (settings != nullptr) {
        // Given settings are copied as they are, one entry per key.
        for (int i = 0; i < kKeyCount; ++i) m_entries[i] = settings[i];
    } else {
        static const char* const names[kKeyCount] = {"detectionMode", "memoryIssuesReportPath",
                                                     "alwaysCreateReportFile", "listBlockSettings"};
        int read = path != nullptr ? ConfigReadKeys(path, names, kKeyCount, m_entries, &m_scratch)
                                   : ConfigReadKeysDefault(names, kKeyCount, m_entries, &m_scratch);
        // A failed read is a failure, not a disabled tracker.
        if (read == 0) return 0;
    }
    const SConfigEntry& dir = m_entries[kKeyReportPath];
    // An entry with an empty name was not found in the configuration.
    bool dirFound = dir.name[0] != '\0';
    // Only a text value sets the report directory, and it is prepended as is, with no separator
    // added.
    if (dirFound && dir.intCount == 0) snprintf(m_reportDir, sizeof(m_reportDir), "%s", dir.text);
    char name[128];
    snprintf(name, sizeof(name), "MemoryAllocationIssuesLog_%04u_%02u_%02u_%02u_%02u_%02u_%03u.log", m_created[0],
             m_created[1], m_created[2], m_created[3], m_created[4], m_created[5], m_created[6]);
    size_t dirLength = strlen(m_reportDir);
    size_t nameLength = strlen(name);
    // A directory too long to fit together with the name is dropped and the name is used alone.
    if (dirLength + nameLength < sizeof(m_issuesPath)) {
        memcpy(m_issuesPath, m_reportDir, dirLength);
        memcpy(m_issuesPath + dirLength, name, nameLength + 1);
    } else {
        memcpy(m_issuesPath, name, nameLength + 1);
    }

    // An integer directory is refused after the path is built, so this message still reaches a log
    // under the default name.
    if (dirFound && dir.intCount != 0) {
        BeginCriticalIssues();
        Write("[%s]\r\n    specifying integer number for \"memoryIssuesReportPath\" setting will not work!\r\n\r\n",
              FormatTimeOfDay());
        return 0;
    }
    const SConfigEntry& mode = m_entries[kKeyDetectionMode];
    // A missing detectionMode disables tracking just as "disabled" does.
    if (mode.name[0] == '\0' || (mode.intCount == 0 && strcmp(mode.text, "disabled") == 0)) return 2;
    if (mode.intCount == 0 && strcmp(mode.text, "minimal") == 0) {
        m_mode = kMinimal;
    } else if (mode.intCount == 0 && strcmp(mode.text, "standard") == 0) {
        m_mode = kStandard;
    } else {
        char value[sizeof(mode.text) + 16];
        // An integer mode is echoed as its first value.
        if (mode.intCount != 0)
            snprintf(value, sizeof(value), "%d", static_cast<int>(mode.ints[0]));
        else
            snprintf(value, sizeof(value), "%s", mode.text);
        BeginCriticalIssues();
        Write("[%s]\r\n    invalid value for \"detectionMode\" setting, current value: \"%s\", expected value is "
              "\"disabled\" or \"minimal\" or \"standard\"\r\n\r\n",
              FormatTimeOfDay(), value);
        return 0;
    }
    const SConfigEntry& always = m_entries[kKeyAlwaysCreate];
    if (always.name[0] != '\0') {
        if (always.intCount != 1) {
            BeginCriticalIssues();
            Write("[%s]\r\n    \"alwaysCreateReportFile\" must be single integer value, non zero value means "
                  "\"true\", zero value means \"false\" \r\n\r\n",
                  FormatTimeOfDay());
            return 0;
        }
        m_alwaysCreate = always.ints[0] != 0;
    }
    if (m_mode == kStandard) {
        const SConfigEntry& list = m_entries[kKeyListBlockSettings];
        if (list.name[0] != '\0') {
            // Checked only in standard mode; minimal mode never reads list settings.
            if (list.intCount != 3 || list.ints[0] <= 0 || list.ints[1] < 0 || list.ints[2] < 0) {
                BeginCriticalIssues();
                Write("[%s]\r\n    for \"listBlockSettings\" setting, there must be 3 integer numbers: list block "
                      "size ( > 0 ), left margin size ( >= 0 ), right margin size ( >= 0)\r\n\r\n",
                      FormatTimeOfDay());
                return 0;
            }
            if (list.ints[0] % 8 != 0 || list.ints[1] % 8 != 0 || list.ints[2] % 8 != 0) {
                BeginCriticalIssues();
                Write("[%s]\r\n    any of the three integers of the \"listBlockSettings\" setting must be divisble "
                      "by 8 without remainder\r\n\r\n",
                      FormatTimeOfDay());
                return 0;
            }
            // Computed in 64 bits so large values can't wrap; the defaults leave 5001216 - 2 *
            // 1048576 = 2904064 bytes.
            int64_t usable = static_cast<int64_t>(list.ints[0]) - list.ints[1] - list.ints[2];
            if (usable < 4096) {
                BeginCriticalIssues();
                Write("[%s]\r\n    there are invalid values in the \"listBlockSettings\" setting: small space "
                      "remains for list in the list block,\r\n     there must be at least 4096 bytes (i.e. blockSize - "
                      "leftMarginSize - rightMarginSize must be no less than 4096)\r\n\r\n",
                      FormatTimeOfDay());
                return 0;
            }
            m_listBlockSize = static_cast<uint32_t>(list.ints[0]);
            m_leftMargin = static_cast<uint32_t>(list.ints[1]);
            m_rightMargin = static_cast<uint32_t>(list.ints[2]);
        }
        // The group table serves only the standard leak report.
        m_groupTable = new (std::nothrow) SStdHeader*[kGroupTableSize]();
        if (m_groupTable == nullptr) return 0;
    }
    m_liveTable = new (std::nothrow) void*[kLiveTableSize]();
    if (m_liveTable == nullptr) return 0;
    // Opening once checks that the log can be created; unless alwaysCreateReportFile is set the
    // file is closed and removed, so a log appears only when GetReportFile reopens it for a
    // message.
    m_file = fopen(m_issuesPath, "ab");
    if (m_file == nullptr) return 0;
    if (!m_alwaysCreate) {
        fclose(m_file);
        m_file = nullptr;
        remove(m_issuesPath);
    }
    // The mutex is created last, and Create installs the tracker only when m_mutexCreated shows
    // this point was reached.
    PalMutexCreate(&m_mutexStorage, "AllocationsInfoMutex");
    m_mutexCreated = true;
    return 1;
}

// ---------------------------------------------------------------- report file

FILE* CAllocationsInfo::GetReportFile() noexcept {
    // The log is opened lazily in append mode; on failure messages go to standard error, and
    // m_fileIsStderr keeps stderr from being closed or renamed.
    if (m_file == nullptr) {
        m_file = fopen(m_issuesPath, "ab");
        m_fileIsStderr = false;
        if (m_file == nullptr) {
            // Never throw from here: the messages go to standard error.
            fprintf(stderr, "AllocationsInfo: failed to open report file %s\n", m_issuesPath);
            m_file = stderr;
            m_fileIsStderr = true;
        }
    }
    return m_file;
}

// Each message is flushed at once so it is on disk even if the process ends abruptly.
void CAllocationsInfo::Write(const char* format, ...) noexcept {
    FILE* file = GetReportFile();
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fflush(file);
}

void CAllocationsInfo::Flush() noexcept {
    if (m_file != nullptr) fflush(m_file);
}

void CAllocationsInfo::BeginCriticalIssues() noexcept {
    // The heading is written at most once per tracker.
    if (m_criticalHeading) return;
    m_criticalHeading = true;
    Write("\r\n\r\n\r\n-------------------- critical issues, detected during program run ---------------------\r\n"
          "\r\n\r\n");
}

// The text lives in m_timeText and is overwritten by the next call, so each message takes one
// fresh call.
const char* CAllocationsInfo::FormatTimeOfDay() noexcept {
    uint16_t now[7];
    LocalTime(now);
    snprintf(m_timeText, sizeof(m_timeText), "%02u:%02u:%02u:%03u", now[3], now[4], now[5], now[6]);
    return m_timeText;
}

// ---------------------------------------------------------------- live table

size_t CAllocationsInfo::LiveHash(const void* pointer) const {
    // Drops the low 3 address bits, multiplies by a fixed odd constant and keeps the top 16 bits,
    // one of kLiveTableSize buckets.
    uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)) >> 3;
    return static_cast<size_t>((value * 0x9E3779B97F4A7C15ULL) >> 48) & (kLiveTableSize - 1);
}

// Address of the link that holds the live allocation of pointer, or null.
void** CAllocationsInfo::LiveFind(const void* pointer) {
    // Returning the link rather than the node lets callers unlink with *link = next without
    // walking the chain again.
    void** link = &m_liveTable[LiveHash(pointer)];
    while (*link != nullptr) {
        if (m_mode == kMinimal) {
            SMinHeader* h = static_cast<SMinHeader*>(*link);
            // A minimal header matches when the caller's address lies kMinHeaderSize past it;
            // standard entries store that address directly.
            if (reinterpret_cast<uint8_t*>(h) + kMinHeaderSize == pointer) return link;
            link = reinterpret_cast<void**>(&h->m_liveNext);
        } else {
            SBlockEntry* e = static_cast<SBlockEntry*>(*link);
            if (e->m_user == pointer) return link;
            link = reinterpret_cast<void**>(&e->m_liveNext);
        }
    }
    return nullptr;
}

uint32_t CAllocationsInfo::GetLiveCount() {
    PalMutexLock(&m_mutexStorage, PAL_WAIT_FOREVER);
    uint32_t count = m_liveCount;
    PalMutexUnlock(&m_mutexStorage);
    return count;
}

// ---------------------------------------------------------------- list blocks

bool CAllocationsInfo::AddListBlock() {
    uint8_t* start = new (std::nothrow) uint8_t[m_listBlockSize];
    if (start == nullptr) return false;
    // The margins at both ends of a list block stay unused; entries are carved only between them.
    uint8_t* usable = start + m_leftMargin;
    uint8_t* end = start + m_listBlockSize - m_rightMargin;
    SListBlock* node = reinterpret_cast<SListBlock*>(usable);
    node->m_start = start;
    node->m_next = m_listBlocks;
    m_listBlocks = node;
    // On a 64-bit build with the defaults, entries start 16 bytes past the node and (2904064 - 16)
    // / 48 = 60501 of them are pushed, the last carved coming first off the free list.
    for (uint8_t* p = usable + RoundUp(sizeof(SListBlock), 16); p + sizeof(SBlockEntry) <= end;
         p += sizeof(SBlockEntry)) {
        SBlockEntry* entry = reinterpret_cast<SBlockEntry*>(p);
        memset(entry, 0, sizeof(*entry));
        entry->m_next = m_freeEntries;
        m_freeEntries = entry;
    }
    return true;
}

// Accepts only addresses that start an entry slot inside some list block, so a damaged entry
// pointer is rejected before it is dereferenced.
bool CAllocationsInfo::IsInListBlock(const void* address) const {
    const uint8_t* a = static_cast<const uint8_t*>(address);
    for (const SListBlock* b = m_listBlocks; b != nullptr; b = b->m_next) {
        const uint8_t* first = reinterpret_cast<const uint8_t*>(b) + RoundUp(sizeof(SListBlock), 16);
        const uint8_t* end = b->m_start + m_listBlockSize - m_rightMargin;
        if (a >= first && a + sizeof(SBlockEntry) <= end &&
            static_cast<size_t>(a - first) % sizeof(SBlockEntry) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- allocation

void* CAllocationsInfo::Alloc(size_t size, const SourceLocation& location, bool nothrow, uint32_t infoCount,
                              const SAllocationInfoValue* info) {
    // A zero-byte request answers null even when nothrow is false.
    if (size == 0) return nullptr;
    // An impossible size is refused, never wrapped: the sizes are stored in
    // 32 bits and the whole block must be representable.
    const uint64_t limit = 0xFFFFFFFFu - 0x10000u;
    uint64_t info64 = 0;
    if (m_mode == kStandard && info != nullptr) {
        // Adding stops once the sum passes the limit, so a huge record count can't wrap info64.
        for (uint32_t i = 0; i < infoCount && info64 <= limit; ++i) info64 += InfoRecordSize(info[i]);
        // Adds 8 for the info checksum word and rounds to 16 so the header stays aligned: one
        // 24-byte record on a 64-bit build gives (24 + 8 + 15) / 16 * 16 = 32.
        if (infoCount != 0) info64 = (info64 + 8 + 15) / 16 * 16;
    }
    // Upper bound of the standard block: size, up to 7 bytes of rounding counted as 8, info,
    // header and the right margin.
    uint64_t block64 = static_cast<uint64_t>(size) + 8 + info64 + kStdHeaderSize + 8;
    if (static_cast<uint64_t>(size) > limit || info64 > limit || block64 > static_cast<uint64_t>(SIZE_MAX)) {
        if (nothrow) return nullptr;
        // Refused before the mutex is taken.
        throw std::bad_alloc();
    }
    size_t infoSize = static_cast<size_t>(info64);
    PalMutexLock(&m_mutexStorage, PAL_WAIT_FOREVER);
    void* result = nullptr;
    if (m_mode == kMinimal) {
        // Minimal mode ignores any info records.
        uint8_t* block = new (std::nothrow) uint8_t[size + kMinHeaderSize];
        if (block != nullptr) {
            SMinHeader* h = reinterpret_cast<SMinHeader*>(block);
            h->m_prefix = kPrefix;
            h->m_data = h;
            h->m_path = location.m_path;
            h->m_line = location.m_line;
            h->m_size = static_cast<uint32_t>(size);
            h->m_next = nullptr;
            // New allocations join the tail, so reports list leaks in allocation order.
            h->m_previous = static_cast<SMinHeader*>(m_liveLast);
            if (m_liveLast != nullptr)
                static_cast<SMinHeader*>(m_liveLast)->m_next = h;
            else
                m_liveFirst = h;
            m_liveLast = h;
            result = block + kMinHeaderSize;
            void** bucket = &m_liveTable[LiveHash(result)];
            h->m_liveNext = static_cast<SMinHeader*>(*bucket);
            *bucket = h;
            ++m_liveCount;
        }
    } else {
        // Every standard allocation needs an entry, so when no list block can be added the
        // allocation fails as well.
        if (m_freeEntries == nullptr) AddListBlock();
        size_t rounded = RoundUp(size, 8);
        uint8_t* block =
            m_freeEntries == nullptr ? nullptr : new (std::nothrow) uint8_t[infoSize + kStdHeaderSize + rounded + 8];
        if (block != nullptr) {
            SStdHeader* h = reinterpret_cast<SStdHeader*>(block + infoSize);
            // Zeroing also clears the report bookkeeping fields.
            memset(h, 0, sizeof(*h));
            h->m_prefix = kPrefix;
            h->m_path = location.m_path;
            h->m_line = location.m_line;
            h->m_size = static_cast<uint32_t>(size);
            h->m_infoSize = static_cast<uint32_t>(infoSize);
            h->m_roundedSize = static_cast<uint32_t>(rounded);
            *LeftMarginOf(h) = kLeftMargin;
            *RightMarginOf(h) = kRightMargin;
            SBlockEntry* entry = m_freeEntries;
            m_freeEntries = entry->m_next;
            entry->m_next = nullptr;
            entry->m_previous = static_cast<SBlockEntry*>(m_liveLast);
            entry->m_data = entry;
            if (m_liveLast != nullptr)
                static_cast<SBlockEntry*>(m_liveLast)->m_next = entry;
            else
                m_liveFirst = entry;
            m_liveLast = entry;
            // Header and entry point at each other; CheckAllocation verifies both directions.
            entry->m_allocationEntry = &h->m_listEntryBlock;
            h->m_listEntryBlock = entry;
            result = UserOf(h);
            entry->m_user = result;
            void** bucket = &m_liveTable[LiveHash(result)];
            entry->m_liveNext = static_cast<SBlockEntry*>(*bucket);
            *bucket = entry;
            ++m_liveCount;
            if (infoSize != 0) {
                memset(block, 0, infoSize);
                uint8_t* p = block;
                for (uint32_t i = 0; i < infoCount; ++i) {
                    SInfoRecord record;
                    memset(&record, 0, sizeof(record));
                    record.m_name = info[i].m_name;
                    record.m_kind = info[i].m_kind;
                    record.m_value = info[i].m_value;
                    const char* text = nullptr;
                    size_t textSize = 0;
                    if (record.m_kind == kAllocInfoString) {
                        text = reinterpret_cast<const char*>(static_cast<uintptr_t>(info[i].m_value));
                        // The text is copied inline with its terminator; a null text stores an
                        // empty string of length 1.
                        textSize = (text ? strlen(text) : 0) + 1;
                        record.m_textLength = static_cast<uint32_t>(textSize);
                        // The text pointer is not kept, since the inline copy replaces it.
                        record.m_value = 0;
                    }
                    memcpy(p, &record, sizeof(record));
                    p += sizeof(record);
                    if (record.m_kind == kAllocInfoString) {
                        if (text != nullptr) memcpy(p, text, textSize);
                        p += RoundUp(textSize, 8);
                    }
                }
                // The info checksum goes into the last word of the info area, right before the
                // header.
                uint64_t checksum = InfoChecksum(h);
                memcpy(block + infoSize - 8, &checksum, 8);
            }
            // Computed last, once m_listEntryBlock and the sizes are set, since all of them are
            // covered.
            h->m_checksum = HeaderChecksum(h);
        }
    }
    PalMutexUnlock(&m_mutexStorage);
    // The failure is thrown only after the mutex is released.
    if (result == nullptr && !nothrow) throw std::bad_alloc();
    return result;
}

// ---------------------------------------------------------------- checks

int CAllocationsInfo::CheckAllocation(void* pointer, SStdHeader* h, const SourceLocation& location,
                                      const char* operation) {
    unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
    // The checks run in an order where each pointer is trusted only after the previous one passed:
    // the header checksum vouches for m_listEntryBlock, IsInListBlock makes the entry readable,
    // and the back pointer ties entry and header together. Any failure answers 0 and the caller
    // leaves the allocation alone.
    uint64_t checksum = HeaderChecksum(h);
    if (checksum != h->m_checksum) {
        BeginCriticalIssues();
        Write("[%s]\r\n    memory allocation corrupted header, memory allocation address : 0x%llx,\r\n    current "
              "checksum: 0x%llx, expected checksum: 0x%llx,\r\n    memory allocation header is corrupted or invalid "
              "address is provided to \"%s\"\r\n    file: %s\r\n    line: %u\r\n\r\n",
              FormatTimeOfDay(), address, static_cast<unsigned long long>(checksum),
              static_cast<unsigned long long>(h->m_checksum), operation, location.m_path, location.m_line);
        return 0;
    }
    SBlockEntry* entry = h->m_listEntryBlock;
    if (entry == nullptr) {
        BeginCriticalIssues();
        Write("[%s]\r\n    listEntryBlock is NULL, internal error on address : 0x%llx, this is internal issue of "
              "Tavo\r\n    file: %s\r\n    line: %u\r\n\r\n",
              FormatTimeOfDay(), address, location.m_path, location.m_line);
        return 0;
    }
    if (!IsInListBlock(entry)) {
        BeginCriticalIssues();
        Write("[%s]\r\n    listEntryBlock value (0x%llx) does not belong to address range of any allocated \"list\" "
              "blocks,\r\n    allocation address : 0x%llx, this is internal issue of Tavo\r\n    file: %s\r\n    "
              "line: %u\r\n\r\n",
              FormatTimeOfDay(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry)), address,
              location.m_path, location.m_line);
        return 0;
    }
    if (entry->m_allocationEntry != &h->m_listEntryBlock) {
        BeginCriticalIssues();
        Write("[%s]\r\n    allocation header listEntryBlock (0x%llx) points to SBlockEntry in the \"list\" block,\r\n"
              "    but the SBlockEntry.allocationEntry (0x%llx) does not point to this allocation header (0x%llx),\r\n"
              "    memory allocation address : 0x%llx, this is internal issue of Tavo\r\n    file: %s\r\n    line: "
              "%u\r\n\r\n",
              FormatTimeOfDay(), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry)),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry->m_allocationEntry)),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&h->m_listEntryBlock)), address,
              location.m_path, location.m_line);
        return 0;
    }
    static const char* const sides[2] = {"left", "right"};
    uint64_t* margins[2] = {LeftMarginOf(h), RightMarginOf(h)};
    const uint64_t expected[2] = {kLeftMargin, kRightMargin};
    // A damaged margin is reported but not fatal: it is written back to its expected value, so the
    // same damage is not reported again, and 1 is answered.
    for (int side = 0; side < 2; ++side) {
        uint64_t current;
        memcpy(&current, margins[side], 8);
        if (current == expected[side]) continue;
        BeginCriticalIssues();
        Write("[%s]\r\n    memory allocation %s margin is corrupted, memory allocation address : 0x%llx,\r\n    "
              "current margin: 0x%llx, expected margin: 0x%llx\r\n    %s file: %s\r\n    %s line: %u\r\n    "
              "allocation file: %s\r\n    allocation line: %u\r\n\r\n",
              FormatTimeOfDay(), sides[side], address, static_cast<unsigned long long>(current),
              static_cast<unsigned long long>(expected[side]), operation, location.m_path, operation,
              location.m_line, h->m_path, h->m_line);
        // The info is printed in its corrupted form when its own checksum fails too.
        if (h->m_infoSize != 0) WriteAdditionalInfo(h, InfoChecksum(h) != StoredInfoChecksum(h));
        memcpy(margins[side], &expected[side], 8);
    }
    return 1;
}

// The additional info records behind an allocation's header. When the info
// checksum failed (corrupted) no name or text pointer is followed: each line
// names the record's type instead, and inline texts stay within the info area.
void CAllocationsInfo::WriteAdditionalInfo(const SStdHeader* header, bool corrupted) {
    SStdHeader* h = const_cast<SStdHeader*>(header);
    Write(corrupted ? "    additional info (corrupted):\r\n" : "    additional info:\r\n");
    uint8_t* p = InfoOf(h);
    // Records end before the info checksum word.
    uint8_t* end = reinterpret_cast<uint8_t*>(h) - 8;
    while (p + sizeof(SInfoRecord) <= end) {
        SInfoRecord r;
        memcpy(&r, p, sizeof(r));
        p += sizeof(r);
        const char* name = r.m_name ? r.m_name : "";
        // In a corrupted area the name pointer may be garbage, so the record's type is printed
        // instead.
        auto label = [&](const char* type) { return corrupted ? type : name; };
        switch (r.m_kind) {
            case kAllocInfoInt32: Write("    %s : %d\r\n", label("int32 value"), static_cast<int32_t>(r.m_value)); break;
            case kAllocInfoUInt32:
                Write("    %s : %u\r\n", label("uint32 value"), static_cast<uint32_t>(r.m_value));
                break;
            case kAllocInfoInt64:
                Write("    %s : %lld\r\n", label("int64 value"), static_cast<long long>(r.m_value));
                break;
            case kAllocInfoUInt64:
                Write("    %s : %llu\r\n", label("uint64 value"), static_cast<unsigned long long>(r.m_value));
                break;
            case kAllocInfoIntPtr:
                Write("    %s : 0x%llx\r\n", label("intptr value"), static_cast<unsigned long long>(r.m_value));
                break;
            case kAllocInfoString: {
                size_t length = r.m_textLength;
                size_t shown = length;
                if (corrupted) {
                    // The inline length is clamped to the bytes left in the area and the text
                    // measured with strnlen, so printing never reads past the info area.
                    size_t left = static_cast<size_t>(end - p);
                    if (length > left) length = left;
                    shown = strnlen(reinterpret_cast<const char*>(p), length);
                }
                Write("    %s : %.*s\r\n", label("string value"), static_cast<int>(shown),
                      reinterpret_cast<const char*>(p));
                // Steps over the padded inline text; the clamped length keeps a corrupted walk
                // inside the area.
                p += RoundUp(length, 8);
                break;
            }
            case kAllocInfoConstString: {
                const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(r.m_value));
                if (corrupted)
                    Write("    const string value : <const string value>\r\n");
                else
                    Write("    %s : %s\r\n", name, text ? text : "");
                break;
            }
            // An unknown kind makes the rest unparsable, so the walk stops there.
            default:
                if (corrupted) Write("    other corrupted values (can not parse them) ... \r\n");
                return;
        }
    }
}

void CAllocationsInfo::ReportMissingPrefix(const void* pointer, const char* operation,
                                           const SourceLocation& location) noexcept {
    unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
    BeginCriticalIssues();
    // The minimal message always names "delete", whatever the operation.
    if (m_mode == kMinimal)
        Write("[%s]\r\n    was not able to find allocation prefix for memory allocation address : 0x%llx,\r\n    "
              "memory allocation header is corrupted or invalid address is provided to \"delete\" operator\r\n"
              "    file: %s\r\n    line: %u\r\n\r\n",
              FormatTimeOfDay(), address, location.m_path, location.m_line);
    else
        Write("[%s]\r\n    was not able to find allocation prefix for memory allocation address : 0x%llx,\r\n    "
              "memory allocation header is corrupted or invalid address is provided to \"%s\"\r\n    file: "
              "%s\r\n    line: %u\r\n\r\n",
              FormatTimeOfDay(), address, operation, location.m_path, location.m_line);
}

// Verifies the info checksum of an allocation that has info; a mismatch is
// reported (for a delete or an info update) with the corrupted info, and the
// caller goes on. False on a mismatch.
bool CAllocationsInfo::CheckInfo(void* pointer, SStdHeader* h, const SourceLocation& location, bool onDelete) {
    // Without info there is nothing to check.
    if (h->m_infoSize == 0) return true;
    uint64_t current = InfoChecksum(h);
    uint64_t expected = StoredInfoChecksum(h);
    if (current == expected) return true;
    unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
    BeginCriticalIssues();
    Write(onDelete ? "[%s]\r\n    memory allocation additional info is corrupted, memory allocation address : "
                     "0x%llx,\r\n    current checksum: 0x%llx, expected checksum: 0x%llx\r\n    delete file: %s\r\n"
                     "    delete line: %u\r\n    allocation file : %s\r\n    allocation line : %u\r\n    size : "
                     "%u\r\n\r\n"
                   : "[%s]\r\n    memory allocation additional info is corrupted, memory allocation address : "
                     "0x%llx,\r\n    current checksum: 0x%llx, expected checksum: 0x%llx\r\n    update info file : "
                     "%s\r\n    update info line : %u\r\n    allocation file : %s\r\n    allocation line : %u\r\n"
                     "    size : %u\r\n\r\n",
          FormatTimeOfDay(), address, static_cast<unsigned long long>(current),
          static_cast<unsigned long long>(expected), location.m_path, location.m_line, h->m_path, h->m_line,
          h->m_size);
    WriteAdditionalInfo(h, true);
    return false;
}

// ---------------------------------------------------------------- free

void CAllocationsInfo::Free(void* pointer, const SourceLocation& location) noexcept {
    if (pointer == nullptr) return;
    PalMutexLock(&m_mutexStorage, PAL_WAIT_FOREVER);
    // Looked up before any header is read, so an address never handed out or already freed is
    // reported without being dereferenced.
    void** link = LiveFind(pointer);
    if (link == nullptr) {
        // Not an address handed out and still live: report it, touch nothing.
        ReportMissingPrefix(pointer, "delete", location);
        PalMutexUnlock(&m_mutexStorage);
        return;
    }
    uint8_t* block = nullptr;
    if (m_mode == kMinimal) {
        // Minimal mode frees without checking the header.
        SMinHeader* h = static_cast<SMinHeader*>(*link);
        *link = h->m_liveNext;
        if (h->m_previous) h->m_previous->m_next = h->m_next; else m_liveFirst = h->m_next;
        if (h->m_next) h->m_next->m_previous = h->m_previous; else m_liveLast = h->m_previous;
        --m_liveCount;
        h->m_prefix = 0;
        block = reinterpret_cast<uint8_t*>(h);
    } else {
        SBlockEntry* entry = static_cast<SBlockEntry*>(*link);
        SStdHeader* h = reinterpret_cast<SStdHeader*>(static_cast<uint8_t*>(pointer) - kStdHeaderSize);
        uint64_t prefix;
        memcpy(&prefix, &h->m_prefix, 8);
        // Read with memcpy before the header is trusted.
        if (prefix != kPrefix) {
            ReportMissingPrefix(pointer, "delete", location);
            PalMutexUnlock(&m_mutexStorage);
            return;
        }
        // A failed check leaves the allocation live and unfreed; it stays in the live list and
        // shows up in the leak report.
        if (CheckAllocation(pointer, h, location, "delete") == 0) {
            PalMutexUnlock(&m_mutexStorage);
            return;
        }
        // A bad info checksum is only reported; the free goes on.
        CheckInfo(pointer, h, location, true);
        *link = entry->m_liveNext;
        if (entry->m_previous) entry->m_previous->m_next = entry->m_next; else m_liveFirst = entry->m_next;
        if (entry->m_next) entry->m_next->m_previous = entry->m_previous; else m_liveLast = entry->m_previous;
        --m_liveCount;
        // The entry is cleared and returned to the free list for the next allocation.
        memset(entry, 0, sizeof(*entry));
        entry->m_next = m_freeEntries;
        m_freeEntries = entry;
        h->m_prefix = 0;
        // The array starts at the info area, or at the header when there is no info, which is the
        // address new[] returned.
        block = InfoOf(h);
    }
    PalMutexUnlock(&m_mutexStorage);
    // Deleted after unlocking; the allocation is no longer reachable through the tracker.
    delete[] block;
}

int CAllocationsInfo::UpdateInfo(void* pointer, uint32_t index, uint32_t kind, const char* name, uint64_t value,
                                 const SourceLocation& location) noexcept {
    // Minimal mode keeps no info, so there is nothing to update and success is answered; a new
    // string record is refused because inline text can't be resized.
    if (m_mode == kMinimal || pointer == nullptr) return 1;
    if (kind == kAllocInfoString) return 0;
    PalMutexLock(&m_mutexStorage, PAL_WAIT_FOREVER);
    int result = 0;
    void** link = LiveFind(pointer);
    // The header address is computed early but read only after LiveFind found the allocation.
    SStdHeader* h = reinterpret_cast<SStdHeader*>(static_cast<uint8_t*>(pointer) - kStdHeaderSize);
    if (link == nullptr) {
        ReportMissingPrefix(pointer, "update info", location);
    } else if (CheckAllocation(pointer, h, location, "update info") != 0 && h->m_infoSize != 0) {
        if (CheckInfo(pointer, h, location, false)) {
            uint8_t* p = InfoOf(h);
            uint8_t* end = reinterpret_cast<uint8_t*>(h) - 8;
            // Walks to the record numbered index, counting from 0; an index past the last record
            // leaves the result 0.
            for (uint32_t i = 0; p + sizeof(SInfoRecord) <= end; ++i) {
                SInfoRecord r;
                memcpy(&r, p, sizeof(r));
                if (r.m_kind < kAllocInfoInt32 || r.m_kind > kAllocInfoConstString) break;
                if (i == index) {
                    if (r.m_kind == kAllocInfoString) break;  // an inline text cannot be replaced
                    r.m_kind = kind;
                    r.m_name = name;
                    r.m_value = value;
                    memcpy(p, &r, sizeof(r));
                    uint64_t checksum = InfoChecksum(h);
                    // end is the info checksum word, refreshed after the record changes.
                    memcpy(end, &checksum, 8);
                    result = 1;
                    break;
                }
                p += sizeof(r);
                if (r.m_kind == kAllocInfoString) p += RoundUp(r.m_textLength, 8);
            }
        }
    }
    PalMutexUnlock(&m_mutexStorage);
    return result;
}

// ---------------------------------------------------------------- report

void CAllocationsInfo::ReportMinimal() {
    unsigned long long total = 0;
    uint32_t number = 0;
    // Every allocation still in the live list is a leak, listed in allocation order.
    for (SMinHeader* h = static_cast<SMinHeader*>(m_liveFirst); h != nullptr; h = h->m_next) {
        if (!m_leaksHeading) {
            m_leaksHeading = true;
            Write("\r\n\r\n\r\n-------------------- memory leaks ---------------------\r\n\r\n\r\n");
        }
        ++number;
        total += h->m_size;
        Write("%u)\r\n    file : %s\r\n    line : %u\r\n    %u bytes\r\n\r\n", number, h->m_path, h->m_line, h->m_size);
    }
    if (number != 0) {
        Write("\r\nLeaks total size: %llu bytes, leaks total number: %u\r\n\r\n", total, number);
    } else if (m_file != nullptr) {
        if (m_criticalHeading)
            Write("[%s]\r\n    no memory leaks found\r\n\r\n", FormatTimeOfDay());
        else
            Write("[%s]\r\n    no memory issues detected and no memory leaks found\r\n\r\n", FormatTimeOfDay());
    }
}

namespace {

bool SameInfo(CAllocationsInfo::SStdHeader* a, CAllocationsInfo::SStdHeader* b) {
    if (a->m_infoSize != b->m_infoSize) return false;
    // Called only after path, line and flags matched; with corrupted info the contents are not
    // compared.
    if (a->m_infoCorrupted || a->m_infoSize == 0) return true;
    uint8_t* pa = InfoOf(a);
    uint8_t* pb = InfoOf(b);
    uint8_t* ea = reinterpret_cast<uint8_t*>(a) - 8;
    while (pa + sizeof(SInfoRecord) <= ea) {
        SInfoRecord ra, rb;
        memcpy(&ra, pa, sizeof(ra));
        memcpy(&rb, pb, sizeof(rb));
        if (ra.m_kind != rb.m_kind) return false;
        pa += sizeof(ra);
        pb += sizeof(rb);
        if (ra.m_kind == kAllocInfoString) {
            // Inline texts match when lengths and bytes, terminator included, agree.
            if (ra.m_textLength != rb.m_textLength || memcmp(pa, pb, ra.m_textLength) != 0) return false;
            pa += RoundUp(ra.m_textLength, 8);
            pb += RoundUp(rb.m_textLength, 8);
        } else if (ra.m_kind == kAllocInfoConstString) {
            const char* ta = reinterpret_cast<const char*>(static_cast<uintptr_t>(ra.m_value));
            const char* tb = reinterpret_cast<const char*>(static_cast<uintptr_t>(rb.m_value));
            // Const strings compare by content, a null text counting as empty.
            if (strcmp(ta ? ta : "", tb ? tb : "") != 0) return false;
        } else if (ra.m_value != rb.m_value) {
            return false;
        }
    }
    return true;
}

uint32_t GroupHash(CAllocationsInfo::SStdHeader* h) {
    // Mixes in what the group match compares, so candidates of one group share a bucket: path
    // text, line, a distinct constant per margin flag and for corrupted info, and info values;
    // const strings are left out.
    uint32_t sum = TextHash(h->m_path) + h->m_line;
    if (h->m_marginFlags & 1) sum += 0x03765197u;
    if (h->m_marginFlags & 2) sum += 0x59284385u;
    if (h->m_infoCorrupted) {
        sum += 0x67332115u;
    } else if (h->m_infoSize != 0) {
        uint8_t* p = InfoOf(h);
        uint8_t* end = reinterpret_cast<uint8_t*>(h) - 8;
        while (p + sizeof(SInfoRecord) <= end) {
            SInfoRecord r;
            memcpy(&r, p, sizeof(r));
            p += sizeof(r);
            if (r.m_kind >= kAllocInfoInt32 && r.m_kind <= kAllocInfoUInt64)
                sum += static_cast<uint32_t>(r.m_value) + static_cast<uint32_t>(r.m_value >> 32);
            else if (r.m_kind == kAllocInfoIntPtr)
                sum += static_cast<uint32_t>(r.m_value);
            else if (r.m_kind == kAllocInfoString) {
                sum += TextHash(reinterpret_cast<const char*>(p));
                p += RoundUp(r.m_textLength, 8);
            }
        }
    }
    // Keeps 16 bits above the lowest 8, one of kGroupTableSize buckets.
    return (sum >> 8) & 0xFFFFu;
}

}  // namespace

void CAllocationsInfo::WriteLeakGroup(uint32_t number, SStdHeader* g) {
    // The group's first header stands for all its members; its path, line, flags and info are
    // printed.
    bool single = g->m_groupCount == 1;
    if (single)
        Write("%u) %llu bytes in 1 allocation are lost in %s:%u\r\n", number,
              static_cast<unsigned long long>(g->m_groupTotal), g->m_path, g->m_line);
    else
        Write("%u) %llu bytes in %u allocations are lost in %s:%u\r\n", number,
              static_cast<unsigned long long>(g->m_groupTotal), g->m_groupCount, g->m_path, g->m_line);
    if (!single && g->m_sameSize) Write("    each allocation has size of %u bytes\r\n", g->m_groupSize);
    if (g->m_marginFlags & 1) Write(single ? "    left margin is corrupted\r\n" : "    each allocation left margin is corrupted\r\n");
    if (g->m_marginFlags & 2) Write(single ? "    right margin is corrupted\r\n" : "    each allocation right margin is corrupted\r\n");
    if (g->m_infoCorrupted)
        Write(single ? "    additional info is corrupted\r\n" : "    each allocation additional info is corrupted\r\n");
    else if (g->m_infoSize != 0) {
        Write("\r\n");
        WriteAdditionalInfo(g, false);
    }
    Write("\r\n");
}

void CAllocationsInfo::ReportStandard() {
    std::vector<SStdHeader*> groups;
    uint32_t corruptedNumber = 0;
    uint32_t number = 0;
    unsigned long long total = 0;
    auto corruptedHeading = [this]() {
        if (!m_corruptedHeading) {
            m_corruptedHeading = true;
            Write("\r\n\r\n\r\n-------------------- corrupted memory leaks ---------------------\r\n\r\n\r\n");
        }
    };
    // number counts every live entry, while total adds only entries that pass the header checks.
    for (SBlockEntry* e = static_cast<SBlockEntry*>(m_liveFirst); e != nullptr; e = e->m_next) {
        SStdHeader* h = reinterpret_cast<SStdHeader*>(static_cast<uint8_t*>(e->m_user) - kStdHeaderSize);
        unsigned long long address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e->m_user));
        ++number;
        // With a bad prefix or header checksum the header can't be trusted, so the entry is only
        // listed as corrupted and never grouped.
        if (h->m_prefix != kPrefix) {
            corruptedHeading();
            Write("%u)\r\n    invalid value for prefix in memory allocation, memory allocation address : 0x%llx,\r\n"
                  "    current prefix: 0x%llx, expected prefix: 0x%llx,\r\n    memory allocation header is "
                  "corrupted\r\n\r\n",
                  ++corruptedNumber, address, static_cast<unsigned long long>(h->m_prefix),
                  static_cast<unsigned long long>(kPrefix));
            continue;
        }
        uint64_t checksum = HeaderChecksum(h);
        if (checksum != h->m_checksum) {
            corruptedHeading();
            Write("%u)\r\n    memory allocation has corrupted header, memory allocation address : 0x%llx,\r\n    "
                  "current checksum: 0x%llx, expected checksum: 0x%llx\r\n\r\n",
                  ++corruptedNumber, address, static_cast<unsigned long long>(checksum),
                  static_cast<unsigned long long>(h->m_checksum));
            continue;
        }
        // These report fields are outside the header checksum and are reset before use.
        h->m_marginFlags = 0;
        h->m_infoCorrupted = 0;
        h->m_bucketNext = h->m_groupNext = h->m_groupLast = nullptr;
        if (h->m_infoSize != 0) {
            uint64_t current = InfoChecksum(h);
            uint64_t expected = StoredInfoChecksum(h);
            if (current != expected) {
                corruptedHeading();
                Write("%u)\r\n    memory allocation additional info is corrupted, memory allocation address : "
                      "0x%llx,\r\n    current checksum: 0x%llx, expected checksum: 0x%llx\r\n    file : %s\r\n    "
                      "line : %u\r\n    size : %u\r\n\r\n",
                      ++corruptedNumber, address, static_cast<unsigned long long>(current),
                      static_cast<unsigned long long>(expected), h->m_path, h->m_line, h->m_size);
                WriteAdditionalInfo(h, true);
                h->m_infoCorrupted = 1;
            }
        }
        // Margins are compared here but, unlike in CheckAllocation, left as found.
        static const char* const sides[2] = {"left", "right"};
        const uint64_t expected[2] = {kLeftMargin, kRightMargin};
        uint64_t current[2] = {*LeftMarginOf(h), *RightMarginOf(h)};
        for (int side = 0; side < 2; ++side) {
            if (current[side] == expected[side]) continue;
            corruptedHeading();
            Write("%u)\r\n    memory allocation %s margin is corrupted, memory allocation address : 0x%llx,\r\n    "
                  "current margin: 0x%llx, expected margin: 0x%llx\r\n    file : %s\r\n    line : %u\r\n    size : "
                  "%u\r\n\r\n",
                  ++corruptedNumber, sides[side], address, static_cast<unsigned long long>(current[side]),
                  static_cast<unsigned long long>(expected[side]), h->m_path, h->m_line, h->m_size);
            // Bit 0 flags the left margin, bit 1 the right, matching what WriteLeakGroup and
            // GroupHash read.
            h->m_marginFlags |= static_cast<uint8_t>(1u << side);
        }
        total += h->m_size;
        // Join the group of equal path, line, info and flags.
        SStdHeader** bucket = &m_groupTable[GroupHash(h)];
        SStdHeader* g = *bucket;
        while (g != nullptr &&
               !(g->m_line == h->m_line && strcmp(g->m_path, h->m_path) == 0 && g->m_marginFlags == h->m_marginFlags &&
                 g->m_infoCorrupted == h->m_infoCorrupted && SameInfo(g, h)))
            g = g->m_bucketNext;
        // The first header of a kind becomes the group's representative; group heads chain through
        // m_bucketNext and members through m_groupNext.
        if (g == nullptr) {
            h->m_bucketNext = *bucket;
            *bucket = h;
            h->m_groupCount = 1;
            h->m_groupTotal = h->m_size;
            h->m_groupSize = h->m_size;
            h->m_sameSize = 1;
            h->m_groupLast = h;
            // A failed push_back throws out of here and is caught in Report.
            groups.push_back(h);
        } else {
            g->m_groupCount++;
            g->m_groupTotal += h->m_size;
            if (h->m_size != g->m_groupSize) g->m_sameSize = 0;
            g->m_groupLast->m_groupNext = h;
            g->m_groupLast = h;
        }
    }
    // Buckets used are cleared, leaving the table empty again.
    for (SStdHeader* g : groups) m_groupTable[GroupHash(g)] = nullptr;
    // Ascending by total bytes, so the biggest leaks come last; equal totals keep allocation
    // order.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const SStdHeader* a, const SStdHeader* b) { return a->m_groupTotal < b->m_groupTotal; });
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!m_leaksHeading) {
            m_leaksHeading = true;
            Write("\r\n\r\n\r\n-------------------- memory leaks ---------------------\r\n\r\n\r\n");
        }
        WriteLeakGroup(static_cast<uint32_t>(i + 1), groups[i]);
    }
    if (!groups.empty()) {
        Write("\r\nLeaks total size: %llu bytes, leaks total number: %u\r\n\r\n", total, number);
    } else if (m_file != nullptr) {
        // The all-clear calls them "other" leaks when corrupted leaks were listed already.
        if (m_criticalHeading || m_corruptedHeading)
            Write("[%s]\r\n    no %s memory leaks found\r\n\r\n", FormatTimeOfDay(), m_corruptedHeading ? "other" : "");
        else
            Write("[%s]\r\n    no memory issues noticed and no memory leaks found\r\n\r\n", FormatTimeOfDay());
    }
}

void CAllocationsInfo::Report() noexcept {
    PalMutexLock(&m_mutexStorage, PAL_WAIT_FOREVER);
    // The catch keeps Report noexcept when the group vector can't grow.
    try {
        if (m_mode == kMinimal)
            ReportMinimal();
        else
            ReportStandard();
    } catch (...) {
        // the grouping table could not grow: the report stays incomplete
    }
    if (m_file != nullptr) {
        fflush(m_file);
        // Standard error is neither closed nor renamed.
        if (!m_fileIsStderr) {
            fclose(m_file);
            uint16_t now[7];
            LocalTime(now);
            char target[1024];
            snprintf(target, sizeof(target), "%sMemoryAllocationIssuesReport_%04u_%02u_%02u_%02u_%02u_%02u_%03u.log",
                     m_reportDir, now[0], now[1], now[2], now[3], now[4], now[5], now[6]);
            // The log is renamed to a report name stamped with the current time in the report
            // directory; with no file open, no report file is made.
            rename(m_issuesPath, target);
        }
        m_file = nullptr;
        m_fileIsStderr = false;
    }
    PalMutexUnlock(&m_mutexStorage);
}
