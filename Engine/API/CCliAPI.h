#pragma once
// The two one-way channels of the command-line interface and their messages.
//
// The command channel runs from the client to the server, the reply channel
// back. Each is a named FIFO or a UDP port on 127.0.0.1. Every message is
// exactly 512 bytes holding one NUL-terminated text (a command or one reply
// line); the answer to a command ends with the message "<end>".
//
// The server owns one CCliAPI, which is also the process-wide instance
// through which any part of the server writes a reply line (CliGetInstance,
// then CliSendLine); setting it installs the engine's CLI line sink. The
// client makes its own with the endpoints reversed.

#include <cstdarg>
#include <cstdint>

#include "Engine/Linux/FileIO/CFifo.h"
#include "Engine/Linux/FileIO/CliLineSink.h"

class CServer;
class CSettings;

static constexpr char kCliCommandFifo[] = "/tmp/tavo-in";
static constexpr char kCliReplyFifo[] = "/tmp/tavo-out";
// The command-line clients take turns on the FIFO channels under this lock.
static constexpr char kCliFifoLock[] = "/tmp/tavo-cli.lock";

class CCliAPI {
public:
    CCliAPI();
    // Closes the write endpoint, then the read endpoint.
    ~CCliAPI();
    CCliAPI(const CCliAPI&) = delete;
    CCliAPI& operator=(const CCliAPI&) = delete;

    void GetChannels(CFifo** readChannel, CFifo** writeChannel);
    // The server's settings, whose cliUdpCommandPort and cliUdpReplyPort
    // choose the server side's transport.
    void SetServerSettings(const CSettings* settings) { m_settings = settings; }
    // Other FIFO paths than "/tmp/tavo-in" and "/tmp/tavo-out" (copied).
    void SetFifoPaths(const char* commandPath, const char* replyPath);

    CServer* GetServer() const { return m_server; }

private:
    friend int64_t CliOpenWriteChannel(CCliAPI* cli, CServer* server, int32_t udpPort);
    friend int64_t CliOpenReadChannel(CCliAPI* cli, CServer* server, int32_t udpPort);
    friend int32_t CliSendMessage(CCliAPI* cli, char* block);
    friend int32_t CliReadCommand(CCliAPI* cli, char* buffer);
    friend void CliLogDropped(CCliAPI* cli, uint32_t have);

    CFifo m_writeChannel;
    CFifo m_readChannel;
    CServer* m_server;
    const CSettings* m_settings;
    char* m_commandPath;
    char* m_replyPath;
    bool m_writeOpened;
    bool m_writeUdp;
    bool m_readOpened;
    bool m_readUdp;
    // Dropped messages are logged at most once a second; the next line
    // counts those dropped in between.
    uint64_t m_dropLoggedMs;
    uint32_t m_droppedSince;
};

// Sets the process-wide instance; a non-null one also becomes the sink of the
// engine's CLI lines (see CliLineSink.h), which stays installed.
void CliSetInstance(CCliAPI* cli);
CCliAPI* CliGetInstance();

// Open one endpoint and return its descriptor (negative on failure). On the
// server (server non-null) the settings' cliUdpReplyPort (write) or
// cliUdpCommandPort (read) is used when set, else udpPort; on the client
// udpPort. A port above 0 selects UDP, else the FIFO: the server writes
// replies to "/tmp/tavo-out" and reads commands from "/tmp/tavo-in", the
// client the other way round.
int64_t CliOpenWriteChannel(CCliAPI* cli, CServer* server, int32_t udpPort);
int64_t CliOpenReadChannel(CCliAPI* cli, CServer* server, int32_t udpPort);

// Sends one 512-byte message; the bytes after its text's terminator go out
// zeroed. block comes from TrackedNewArray and is always freed here. Up to 200 attempts 5 ms apart; 0 when all 512 bytes went, else
// -1 (a UDP send that fails is retried and never counted as sent).
int32_t CliSendMessage(CCliAPI* cli, char* block);
// Formats one reply line (cut to 511 characters) and sends it as
// CliSendMessage; -1 also when no message block can be allocated. The one
// formatter of reply lines: every other writer of lines goes through it.
int32_t CliSendLine(CCliAPI* cli, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t CliSendLineV(CCliAPI* cli, const char* format, va_list args);
// One message of the count words and the extraCount further const char*
// arguments, each followed by a blank. -1 without sending when the words do
// not fit in 511 characters (or the array is null), else as CliSendMessage.
int32_t CliSendFormatted(CCliAPI* cli, char** words, int32_t count, int32_t extraCount, ...);
// Reads one message into buffer (512 bytes; null: read and thrown away).
// 1 a whole message arrived (its text is cut to at most 511 characters); 0
// nothing was waiting; -1 a message began but did not complete within 200
// reads 5 ms apart (its bytes are dropped). Over UDP each datagram is one
// message: a short one is incomplete by itself and a longer one is no
// message either (-1, dropped whole); neither is joined to the next.
int32_t CliReadCommand(CCliAPI* cli, char* buffer);
