/*
 * Reads configuration lines from a FILE in chunks of at most 511 characters and hands them out one
 * filtered character at a time, alongside helpers that split an already read line as sscanf would.
 * Fill, Peek and Advance are the low layer: Peek refills while the current line continues and
 * reports 0 at its end. GetChar keeps filter state (held-back spaces, a small push-back of '0' or
 * "0x", an ended flag) that ResetFilter clears per line. ReadLine drives GetChar over one
 * significant line and then calls SkipRestOfLine, so the next call starts on a fresh line.
 */
#include "Engine/Modules/Config/ConfigLineReader.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

bool IsScanSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

ConfigLineReader::ConfigLineReader(FILE* file)
    : m_file(file), m_size(0), m_pos(0), m_lineComplete(true), m_lineStart(0)
{
    ResetFilter();
}

void ConfigLineReader::ResetFilter()
{
    m_pendingSpaces = 0;
    m_pushCount = 0;
    m_pushPos = 0;
    m_ended = false;
}

// Reads the next part of the current line into the buffer: at most 511
// characters, stopping after a newline.
void ConfigLineReader::Fill()
{
    // A chunk that fills up without a newline leaves m_lineComplete false, so Peek will read on.
    m_size = 0;
    m_pos = 0;
    m_lineComplete = false;
    while (m_size < kBufferSize - 1) {
        int c = getc(m_file);
        if (c == EOF) {
            m_lineComplete = true;
            break;
        }
        m_buffer[m_size++] = static_cast<char>(c);
        if (c == '\n') {
            m_lineComplete = true;
            break;
        }
    }
    m_buffer[m_size] = 0;
}

// The look-ahead character: 0 at the end of the line (newline, end of file or
// a NUL byte in the file).
int ConfigLineReader::Peek()
{
    // A NUL byte from the file also reads as 0 here, so it ends the line for the filter just as a
    // newline does.
    for (;;) {
        if (m_pos < m_size) {
            char c = m_buffer[m_pos];
            return c == '\n' ? 0 : static_cast<unsigned char>(c);
        }
        if (m_lineComplete)
            return 0;
        Fill();
    }
}

void ConfigLineReader::Advance()
{
    // Never moves past the end of the line, so callers may advance without checking.
    if (Peek() != 0)
        m_pos++;
}

void ConfigLineReader::SkipRestOfLine()
{
    for (;;) {
        while (m_pos < m_size) {
            if (m_buffer[m_pos++] == '\n') {
                m_lineComplete = true;
                // Marks the buffer used up, so the next Fill starts on the following line.
                m_pos = m_size;
                return;
            }
        }
        if (m_lineComplete)
            return;
        Fill();
    }
}

bool ConfigLineReader::GetChar(char* c)
{
    if (m_ended)
        return false;
    if (m_pendingSpaces > 0) {
        m_pendingSpaces--;
        *c = ' ';
        return true;
    }
    if (m_pushPos < m_pushCount) {
        *c = m_pushBack[m_pushPos++];
        if (m_pushPos == m_pushCount)
            m_pushPos = m_pushCount = 0;
        return true;
    }
    int la = Peek();
    // Spaces are only counted, not emitted, until the next character shows whether a code follows:
    // before a code they are dropped, otherwise they come out one per call, trailing ones
    // included.
    while (la == ' ') {
        m_pendingSpaces++;
        Advance();
        la = Peek();
    }
    if (la != '0') {
        if (m_pendingSpaces > 0) {
            m_pendingSpaces--;
            *c = ' ';
            return true;
        }
        if (la == 0) {
            m_ended = true;
            return false;
        }
        *c = static_cast<char>(la);
        Advance();
        return true;
    }

    m_pushBack[m_pushCount++] = '0';
    Advance();
    la = Peek();
    if (la == 'x') {
        m_pushBack[m_pushCount++] = 'x';
        Advance();
        la = Peek();
        // Only the characters 0 to 9 count, each weighted as a hex digit: "0x41" gives 4*16+1 =
        // 65, "0x0041" skips its zeros to the same 65, and in "0x411" the final 1 is left for the
        // next call.
        if (IsDigit(la)) {
            // A character code: leading zeros, then at most two digits read as hex.
            while (la == '0') {
                Advance();
                la = Peek();
            }
            int value = 0;
            for (int i = 0; i < 2 && IsDigit(la); i++) {
                value = value * 16 + (la - '0');
                Advance();
                la = Peek();
            }
            // A code discards the push-back and held spaces, then eats the spaces after it.
            m_pushCount = m_pushPos = 0;
            m_pendingSpaces = 0;
            while (la == ' ') {
                Advance();
                la = Peek();
            }
            // A code of 0, such as "0x0", ends the line like its real end.
            if (value == 0) {
                m_ended = true;
                return false;
            }
            *c = static_cast<char>(value);
            return true;
        }
    }
    // Not a code: the characters come out unchanged, pending spaces first.
    if (m_pendingSpaces > 0) {
        m_pendingSpaces--;
        *c = ' ';
        return true;
    }
    *c = m_pushBack[m_pushPos++];
    if (m_pushPos == m_pushCount)
        m_pushPos = m_pushCount = 0;
    return true;
}

bool ConfigLineReader::ReadLine(char* out, size_t outSize)
{
    for (;;) {
        // Recorded before the fill so RewindLine can seek back to this line's first byte.
        m_lineStart = ftell(m_file);
        Fill();
        if (m_size == 0)
            return false;
        // Only the first chunk is checked; a line starting with a NUL byte also counts as empty.
        if (m_buffer[0] == '#' || strcmp(m_buffer, "\n") == 0 || strcmp(m_buffer, "\r\n") == 0 ||
            m_buffer[0] == 0) {
            SkipRestOfLine();
            continue;
        }
        ResetFilter();
        // limit is min(254, outSize - 1), or 0 for an empty buffer; characters past it are still
        // read so the filter reaches the line's end.
        size_t limit = kMaxLineChars;
        if (outSize == 0)
            limit = 0;
        else if (outSize - 1 < limit)
            limit = outSize - 1;
        size_t n = 0;
        char c;
        while (GetChar(&c)) {
            if (n < limit)
                out[n++] = c;
        }
        if (outSize > 0)
            out[n] = 0;
        SkipRestOfLine();
        return true;
    }
}

bool ConfigLineReader::RewindLine()
{
    // Also fails when ftell gave -1. Clearing the buffer with m_lineComplete false makes the next
    // Peek refill from the line start.
    if (m_lineStart < 0 || fseek(m_file, m_lineStart, SEEK_SET) != 0)
        return false;
    m_size = 0;
    m_pos = 0;
    m_lineComplete = false;
    ResetFilter();
    return true;
}

const char* ConfigScanWord(const char* s, char* out, size_t outSize)
{
    while (*s && IsScanSpace(*s))
        s++;
    size_t n = 0;
    // Stops mid-word when out is full and returns that point; outSize 0 copies nothing.
    while (*s && !IsScanSpace(*s) && n + 1 < outSize)
        out[n++] = *s++;
    if (outSize > 0)
        out[n] = 0;
    return s;
}

int ConfigScanLine(const char* line, char* token, size_t tokenSize, int32_t ints[10])
{
    for (int i = 0; i < 10; i++)
        ints[i] = -1;
    const char* s = ConfigScanWord(line, token, tokenSize);
    if (token[0] == 0)
        return 0;
    for (int i = 0; i < 10; i++) {
        while (*s && IsScanSpace(*s))
            s++;
        const char* p = s;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            p++;
        }
        if (!IsDigit(static_cast<unsigned char>(*p)))
            break;
        int64_t value = 0;
        while (IsDigit(static_cast<unsigned char>(*p))) {
            // Accumulation stops once past INT32_MAX, so the int64_t cannot overflow; the clamps
            // below then give INT32_MAX, or INT32_MIN for a negative.
            if (value <= INT32_MAX)
                value = value * 10 + (*p - '0');
            p++;
        }
        if (negative)
            value = -value;
        if (value > INT32_MAX)
            value = INT32_MAX;
        if (value < INT32_MIN)
            value = INT32_MIN;
        ints[i] = static_cast<int32_t>(value);
        s = p;
    }
    int count = 0;
    // A scanned -1 counts as unfilled, so "key 3 -1 7" returns 1.
    while (count < 10 && ints[count] != -1)
        count++;
    return count;
}

static const char* SkipToken(const char* line)
{
    // Copies at most 255 characters, as %255s does; a longer key leaves its tail as the start of
    // the following text.
    char token[256];
    return ConfigScanWord(line, token, sizeof(token));
}

void ConfigScanRestOfLine(const char* line, char* out, size_t outSize)
{
    const char* s = SkipToken(line);
    while (*s && IsScanSpace(*s))
        s++;
    size_t n = 0;
    while (*s && *s != '\r' && *s != '\n' && n + 1 < outSize)
        out[n++] = *s++;
    if (outSize > 0)
        out[n] = 0;
}

void ConfigScanSecondWord(const char* line, char* out, size_t outSize)
{
    ConfigScanWord(SkipToken(line), out, outSize);
}
