/*
 * Loads configuration files into SConfigEntry records kept in file order, writes them back, and
 * answers name lookups over them. ReadFile classifies each line by its first token: text keys keep
 * the whole rest of the line, port-list keys are rescanned through the line reader into an
 * allocated items array, and other tokens ending in ':' keep their integers or their second word.
 * Every lookup moves the list cursor, so ConfigFindNext and ConfigGetNextString continue from the
 * entry the last ConfigFind left current, and any walk in between changes that position. Entries
 * are allocated here and freed through FreeEntry, also when Append fails.
 */
#include "Engine/API/CConfig.h"

#include <cstdio>
#include <cstring>

#include "Engine/Modules/Config/ConfigLineReader.h"
#include "Engine/API/ControlAlloc.h"
#include "Engine/API/ControlLog.h"

namespace {

const char kSource[] = "Engine/API/CConfig.cpp";

// Keys whose whole rest of line is their text value.
bool IsTextKey(const char* token)
{
    // Tokens still carry their trailing colon, so each name listed here ends in ':' as well.
    static const char* const kTextKeys[] = {"allowedProtocols:", "secureConnectionProtocols:",
                                            "sourceViewersConfig:", "minBufferingLengthMs:",
                                            "maxBufferingLengthMs:"};
    for (const char* k : kTextKeys) {
        if (strcmp(token, k) == 0)
            return true;
    }
    // Camera audio keys: "stream<N>_audio:".
    size_t len = strlen(token);
    // The middle part is not checked: "stream2_audio:" (14 characters) matches, and so does
    // "stream_audio:", where the suffix begins right after "stream".
    return len > 7 && strncmp(token, "stream", 6) == 0 && len >= 7 && strcmp(token + len - 7, "_audio:") == 0;
}

bool IsPortListKey(const char* token)
{
    return strcmp(token, "port:") == 0 || strcmp(token, "sslPort:") == 0 || strcmp(token, "httpPort:") == 0;
}

// The white-space set of isspace in the C locale; it ends the key token and separates the numbers.
bool IsPortSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One pass over a port-list line from its start: skips the key token, then reads
// the numbers. Stores at most max of them in out (may be null) and returns how
// many the line holds. longValue receives a number of six or more digits that
// was cut to its first five (-1 when none).
int ScanPortList(ConfigLineReader& reader, int32_t* out, int max, int32_t* longValue)
{
    // The key token is consumed up to its first white space, so the numbers are read through the
    // reader and not from ReadFile's copy of the line.
    char c = 0;
    bool have = reader.GetChar(&c);
    while (have && !IsPortSpace(c))
        have = reader.GetChar(&c);
    int count = 0;
    *longValue = -1;
    for (;;) {
        while (have && IsPortSpace(c))
            have = reader.GetChar(&c);
        if (!have || !IsDigit(c))
            break;
        int32_t value = 0;
        int digits = 0;
        // At most five digits form one value: in "port: 1935 123456" the second number yields
        // 12345, which is counted; because a sixth digit follows, it is reported in longValue and
        // the scan stops there.
        while (have && IsDigit(c) && digits < 5) {
            value = value * 10 + (c - '0');
            digits++;
            have = reader.GetChar(&c);
        }
        // A five-digit value of 65536 or more ends the list uncounted and leaves longValue at -1,
        // even when more digits follow, as in 700001.
        if (value >= 65536)
            break;
        // Values past max are only counted, which lets the first pass run with a null out to size
        // the array.
        if (out != nullptr && count < max)
            out[count] = value;
        count++;
        if (have && IsDigit(c)) {
            *longValue = value;
            break;
        }
        // A number followed by anything but white space ends the list: "80,443" yields just 80.
        if (!have || !IsPortSpace(c))
            break;
    }
    return count;
}

}  // namespace

CConfig::CConfig() {}

CConfig::~CConfig()
{
    for (SConfigEntry* e = First(); e != nullptr; e = Next())
        FreeEntry(e);
}

// Accepts null; frees the port-list items array before the record itself.
void CConfig::FreeEntry(SConfigEntry* entry)
{
    if (entry == nullptr)
        return;
    ControlDeleteArray(entry->items, kSource, __LINE__);
    entry->items = nullptr;
    ControlDelete(entry, kSource, __LINE__);
}

// The list element is a buffer over the entry's memory; when adding fails the entry is freed, so
// after a false return the caller must not touch it.
bool CConfig::Append(SConfigEntry* entry)
{
    CBuffer element;
    element.InitArray(entry, sizeof(SConfigEntry));
    if (AddElement(element) != 0) {
        FreeEntry(entry);
        return false;
    }
    return true;
}

SConfigEntry* CConfig::First()
{
    CBuffer element = CListFirst(*this);
    // The element's m_cursor points at the entry record; an exhausted walk gives null.
    return HasCurrent() ? reinterpret_cast<SConfigEntry*>(element.m_cursor) : nullptr;
}

SConfigEntry* CConfig::Next()
{
    CBuffer element = CListNext(*this);
    return HasCurrent() ? reinterpret_cast<SConfigEntry*>(element.m_cursor) : nullptr;
}

SConfigEntry* CConfig::Current() const
{
    // Reads the entry under the cursor without moving it; null when no walk step left one current.
    return m_cursor ? reinterpret_cast<SConfigEntry*>(m_cursor->m_element.m_cursor) : nullptr;
}

int CConfig::RemoveCurrentEntry()
{
    // The entry is taken before unlinking so it can still be freed afterwards; if unlinking fails
    // it stays listed and is not freed.
    SConfigEntry* entry = Current();
    if (entry == nullptr || RemoveCurrent() != 0)
        return -1;
    FreeEntry(entry);
    return 0;
}

// Two passes over the current line: the first counts the numbers with no output so the items array
// can be sized exactly, the second rewinds and stores them. A line with no number gives no entry
// yet still counts as handled.
bool CConfig::ReadPortList(ConfigLineReader& reader, const char* key)
{
    int32_t longValue = -1;
    if (!reader.RewindLine())
        return false;
    int count = ScanPortList(reader, nullptr, 0, &longValue);
    reader.SkipRestOfLine();
    if (count == 0)
        return true;
    size_t keyLen = strlen(key);
    // keyLen - 1 drops the key's colon from the message, as it does from the stored name below.
    if (longValue >= 0)
        ControlLogError("Port value of more than five digits in the \"%.*s\" setting, stored as %d",
                        static_cast<int>(keyLen - 1), key, static_cast<int>(longValue));

    SConfigEntry* entry = ControlNew<SConfigEntry>(kSource, __LINE__);
    if (entry == nullptr)
        return false;
    entry->items = static_cast<int32_t*>(ControlNewArray(sizeof(int32_t) * count, kSource, __LINE__));
    if (entry->items == nullptr || !reader.RewindLine()) {
        FreeEntry(entry);
        return false;
    }
    entry->itemCount = ScanPortList(reader, entry->items, count, &longValue);
    // Keeps itemCount within the array should the second pass count more numbers than the first.
    if (entry->itemCount > count)
        entry->itemCount = count;
    reader.SkipRestOfLine();
    snprintf(entry->name, sizeof(entry->name), "%.*s", static_cast<int>(keyLen - 1), key);
    return Append(entry);
}

int CConfig::ReadFile(const char* path)
{
    if (path == nullptr)
        return -1;
    FILE* file = fopen(path, "rt");
    if (file == nullptr)
        return -1;
    ConfigLineReader reader(file);
    char line[256];
    char token[256];
    int32_t ints[10];
    while (reader.ReadLine(line, sizeof(line))) {
        int n = ConfigScanLine(line, token, sizeof(token), ints);
        size_t len = strlen(token);
        // Blank lines and lines without a token are skipped.
        if (len == 0)
            continue;
        if (IsTextKey(token)) {
            SConfigEntry* entry = ControlNew<SConfigEntry>(kSource, __LINE__);
            // An allocation failure drops only this line; reading goes on.
            if (entry == nullptr)
                continue;
            snprintf(entry->name, sizeof(entry->name), "%.*s", static_cast<int>(len - 1), token);
            ConfigScanRestOfLine(line, entry->text, sizeof(entry->text));
            Append(entry);
            continue;
        }
        if (IsPortListKey(token)) {
            ReadPortList(reader, token);
            continue;
        }
        // Anything else, such as a comment or a bare word, is kept only with a name before a
        // trailing colon.
        if (len < 2 || token[len - 1] != ':')
            continue;
        SConfigEntry* entry = ControlNew<SConfigEntry>(kSource, __LINE__);
        if (entry == nullptr)
            continue;
        snprintf(entry->name, sizeof(entry->name), "%.*s", static_cast<int>(len - 1), token);
        // No integer: the value is the second word, and a key with nothing after it is discarded.
        // One integer: the entry keeps both the number and the second word, so it reads either
        // way. Two or more: integers only.
        if (n == 0) {
            ConfigScanSecondWord(line, entry->text, sizeof(entry->text));
            if (entry->text[0] == 0) {
                FreeEntry(entry);
                continue;
            }
        } else if (n == 1) {
            entry->ints[0] = ints[0];
            entry->intCount = 1;
            ConfigScanSecondWord(line, entry->text, sizeof(entry->text));
        } else {
            for (int i = 0; i < n; i++)
                entry->ints[i] = ints[i];
            entry->intCount = n;
        }
        Append(entry);
    }
    fclose(file);
    // 0 even when lines were dropped; only a file that cannot be opened is an error.
    return 0;
}

int CConfig::Load()
{
    // The system path is tried only when the working-directory file cannot be opened, and its
    // result is returned.
    if (ReadFile("tavo-streamer.conf") == 0)
        return 0;
    return ReadFile("/etc/tavo-streamer/tavo-streamer.conf");
}

int CConfig::Write(const char* path)
{
    if (GetCount() == 0 || path == nullptr)
        return -1;
    FILE* file = fopen(path, "wt");
    if (file == nullptr)
        return -1;
    // Every line is written with CRLF endings.
    fputs("# This file is created by Tavo-streamer\r\n", file);
    for (SConfigEntry* e = First(); e != nullptr; e = Next()) {
        if (e->name[0] == 0)
            continue;
        fprintf(file, "%s: ", e->name);
        if (e->text[0] != 0) {
            fputs(e->text, file);
        } else {
            // Integer entries write at most 10 values, each followed by a blank.
            for (int i = 0; i < e->intCount && i < 10; i++)
                fprintf(file, "%d ", e->ints[i]);
        }
        fputs("\r\n", file);
    }
    fclose(file);
    return 0;
}

// On a match the list cursor stays on that entry, which ConfigFindNext and RemoveCurrentEntry rely
// on.
SConfigEntry* ConfigFind(CConfig* config, const char* name)
{
    if (config == nullptr || name == nullptr)
        return nullptr;
    for (SConfigEntry* e = config->First(); e != nullptr; e = config->Next()) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

SConfigEntry* ConfigFindNext(CConfig* config)
{
    if (config == nullptr)
        return nullptr;
    SConfigEntry* current = config->Current();
    if (current == nullptr)
        return nullptr;
    // Continues the walk past the current entry and stops at the next one with the same name.
    for (SConfigEntry* e = config->Next(); e != nullptr; e = config->Next()) {
        if (strcmp(e->name, current->name) == 0)
            return e;
    }
    return nullptr;
}

// -1 both for a missing key and for one holding no number, so a stored -1 cannot be told apart.
// Scanned integers take precedence over port-list items.
int32_t ConfigGetInt(CConfig* config, const char* name)
{
    SConfigEntry* e = ConfigFind(config, name);
    if (e == nullptr)
        return -1;
    if (e->intCount > 0)
        return e->ints[0];
    if (e->itemCount > 0 && e->items != nullptr)
        return e->items[0];
    return -1;
}

int32_t ConfigGetIntCount(CConfig* config, const char* name)
{
    SConfigEntry* e = ConfigFind(config, name);
    if (e == nullptr)
        return 0;
    return e->intCount > 0 ? e->intCount : e->itemCount;
}

// Copies at most max values and a negative max copies none; an entry of 3 integers with max 2
// returns 2. -1 when the key is missing or holds no numbers.
int32_t ConfigGetIntArray(CConfig* config, const char* name, int32_t* out, int32_t max)
{
    SConfigEntry* e = ConfigFind(config, name);
    if (e == nullptr || out == nullptr)
        return -1;
    const int32_t* values;
    int32_t n;
    if (e->intCount > 0) {
        values = e->ints;
        n = e->intCount;
    } else if (e->itemCount > 0 && e->items != nullptr) {
        values = e->items;
        n = e->itemCount;
    } else {
        return -1;
    }
    if (max < n)
        n = max < 0 ? 0 : max;
    for (int32_t i = 0; i < n; i++)
        out[i] = values[i];
    return n;
}

const char* ConfigGetString(CConfig* config, const char* name)
{
    SConfigEntry* e = ConfigFind(config, name);
    return e ? e->text : nullptr;
}

const char* ConfigGetNextString(CConfig* config)
{
    SConfigEntry* e = ConfigFindNext(config);
    return e ? e->text : nullptr;
}

int ConfigSetString(CConfig* config, const char* name, const char* value)
{
    // Names and values of 256 characters or more are refused rather than cut.
    if (config == nullptr || name == nullptr || value == nullptr || strlen(name) >= 256 || strlen(value) >= 256)
        return -1;
    SConfigEntry* e = ConfigFind(config, name);
    // Only the first entry with the name changes, and only its text: integers it holds stay, so
    // ConfigGetInt still returns the old number.
    if (e != nullptr) {
        snprintf(e->text, sizeof(e->text), "%s", value);
        return 0;
    }
    e = ControlNew<SConfigEntry>(kSource, __LINE__);
    if (e == nullptr)
        return -1;
    snprintf(e->name, sizeof(e->name), "%s", name);
    snprintf(e->text, sizeof(e->text), "%s", value);
    return config->Append(e) ? 0 : -1;
}

// Removes only the first entry with the name; -2 both when none exists and when unlinking fails.
int ConfigRemove(CConfig* config, const char* name)
{
    if (config == nullptr || name == nullptr || strlen(name) > 255)
        return -1;
    if (ConfigFind(config, name) == nullptr)
        return -2;
    return config->RemoveCurrentEntry() == 0 ? 0 : -2;
}
