#pragma once
// Line reader of the configuration file format (standard library only).
//
// Significant lines are the ones that are not empty, not "\n" / "\r\n" and do
// not begin with '#'. Each character passes through a filter that folds runs of
// spaces and turns a character code such as "0x41" into the character it names
// (the spaces around a code vanish; a code of 0 ends the line).

#include <cstddef>
#include <cstdint>
#include <cstdio>

class ConfigLineReader {
public:
    static const size_t kBufferSize = 512;
    static const size_t kMaxLineChars = 254;

    explicit ConfigLineReader(FILE* file);

    // Reads the next significant line through the filter. Copies at most the
    // first 254 filtered characters (and at most outSize - 1) to out, NUL
    // terminated; the rest of the line is dropped. false at the end of the file.
    bool ReadLine(char* out, size_t outSize);

    // Restarts the filter at the start of the line last returned by ReadLine.
    // Finish with SkipRestOfLine. false when the file cannot be repositioned.
    bool RewindLine();

    // One filtered character of the current line; false at its end.
    bool GetChar(char* c);

    // Drops everything up to and including the newline of the current line.
    void SkipRestOfLine();

private:
    void Fill();
    int Peek();
    void Advance();
    void ResetFilter();

    FILE* m_file;
    char m_buffer[kBufferSize];
    size_t m_size;
    size_t m_pos;
    bool m_lineComplete;  // the buffer holds the line's newline, or the file ended
    long m_lineStart;
    int m_pendingSpaces;
    char m_pushBack[4];
    int m_pushCount;
    int m_pushPos;
    bool m_ended;
};

// Scanning helpers with the semantics of sscanf's "%255s", "%d" and
// "%255[^\r\n]" directives (white space as isspace()).

// Skips white space, copies the next word (at most outSize - 1 characters).
// Returns the position after the copied part. out is empty when there is none.
const char* ConfigScanWord(const char* s, char* out, size_t outSize);

// The key token and up to ten integers of a line ("%255s %d ... %d"); unfilled
// integers are -1. Returns the number of integers scanned before the first
// unfilled or -1 value (the key's integer count).
int ConfigScanLine(const char* line, char* token, size_t tokenSize, int32_t ints[10]);

// The text after the key and the white space that follows it, up to CR or LF
// (at most outSize - 1 characters). Empty when there is none.
void ConfigScanRestOfLine(const char* line, char* out, size_t outSize);

// The first word after the key (empty when there is none).
void ConfigScanSecondWord(const char* line, char* out, size_t outSize);
