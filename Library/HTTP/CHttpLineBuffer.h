#pragma once
// CHttpLineBuffer: collects one text (a request line, a field name or value)
// across input blocks. The first block lies in the owner; longer texts move
// to one heap array that grows by doubling and is kept for the next text of
// the connection, so a usual request needs no allocation.
#include <cstdint>

class CHttpLineBuffer
{
public:
    CHttpLineBuffer(uint8_t* firstBlock, uint32_t firstSize);
    ~CHttpLineBuffer();
    CHttpLineBuffer(const CHttpLineBuffer&) = delete;
    CHttpLineBuffer& operator=(const CHttpLineBuffer&) = delete;

    // False when memory runs out (the text is then unchanged).
    bool Append(const uint8_t* data, uint32_t length);
    void Clear() { m_length = 0; }
    // Drops the heap array too.
    void Release();
    uint32_t Length() const { return m_length; }
    // The text, NUL-terminated (the terminator is not counted); null when
    // empty or when memory runs out.
    char* GetContiguous();
    const uint8_t* Data() const { return m_data; }

private:
    bool Reserve(uint32_t needed);

    uint8_t* m_first;
    uint32_t m_firstSize;
    uint8_t* m_heap;
    uint32_t m_heapSize;
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_length;
};

// What one step of reading a CR LF ended line from input did.
enum EHttpLineStep
{
    HTTP_LINE_MORE,       // all of the input was taken; the line goes on
    HTTP_LINE_DONE,       // the line is whole (its CR LF not in it)
    HTTP_LINE_TOO_LONG,   // the line would pass the limit; nothing taken
    HTTP_LINE_NO_MEMORY,  // the line buffer could not grow
    HTTP_LINE_BARE_CR,    // a CR not followed by LF
};

// Adds the bytes of input up to the line's end to line. lineCr tells (and is
// set when) the input ended just after the line's CR. used gets the count of
// input bytes taken, the CR LF included, on MORE and DONE. length > 0.
EHttpLineStep HttpTakeLine(CHttpLineBuffer& line, bool& lineCr, const uint8_t* input, uint32_t length, uint32_t limit,
                           uint32_t& used);

// Adds to text the leading run of input bytes that accept(byte) allows, at
// most room of them. used gets the run's length (0 when the first byte is not
// allowed or room is 0, and then text is left alone). False when text could
// not grow.
template <class Accept>
bool HttpTakeRun(CHttpLineBuffer& text, const uint8_t* input, uint32_t length, uint32_t room, Accept accept,
                 uint32_t& used)
{
    used = 0;
    while (used < length && used < room && accept(input[used]))
        ++used;
    return used == 0 || text.Append(input, used);
}
