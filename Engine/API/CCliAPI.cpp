#include "Engine/API/CCliAPI.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Engine/API/CSettings.h"
#include "Engine/Linux/TimeFunctions.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/Modules/Log/CLogger.h"

namespace {

const int kMessageAttempts = 200;
const uint32_t kRetrySleepMs = 5;

CCliAPI* volatile g_instance = nullptr;

// The message block stays ours across the attempts: the channel may drop the
// buffer it was given (a UDP send releases it whether it went or not).
void KeepBlock(void*, uintptr_t) {}

char* CopyPath(const char* path)
{
    size_t n = strlen(path);
    char* copy = static_cast<char*>(TrackedNewArray(n + 1, TAVO_HERE));
    memcpy(copy, path, n + 1);
    return copy;
}

}  // namespace

CCliAPI::CCliAPI()
    : m_server(nullptr),
      m_settings(nullptr),
      m_commandPath(nullptr),
      m_replyPath(nullptr),
      m_writeOpened(false),
      m_writeUdp(false),
      m_readOpened(false),
      m_readUdp(false),
      m_dropLoggedMs(0),
      m_droppedSince(0)
{
}

CCliAPI::~CCliAPI()
{
    if (m_writeOpened)
        m_writeChannel.Close();
    if (m_readOpened)
        m_readChannel.Close();
    TrackedDeleteArray(m_commandPath, TAVO_HERE);
    TrackedDeleteArray(m_replyPath, TAVO_HERE);
}

void CCliAPI::GetChannels(CFifo** readChannel, CFifo** writeChannel)
{
    if (readChannel != nullptr)
        *readChannel = &m_readChannel;
    if (writeChannel != nullptr)
        *writeChannel = &m_writeChannel;
}

void CCliAPI::SetFifoPaths(const char* commandPath, const char* replyPath)
{
    TrackedDeleteArray(m_commandPath, TAVO_HERE);
    TrackedDeleteArray(m_replyPath, TAVO_HERE);
    m_commandPath = commandPath != nullptr ? CopyPath(commandPath) : nullptr;
    m_replyPath = replyPath != nullptr ? CopyPath(replyPath) : nullptr;
}

namespace {

// The engine's CLI lines go to the process-wide instance (dropped when there
// is none, as every line written while the server goes away).
void SendLineToInstance(const char* format, va_list args)
{
    CliSendLineV(CliGetInstance(), format, args);
}

}  // namespace

void CliSetInstance(CCliAPI* cli)
{
    __atomic_store_n(&g_instance, cli, __ATOMIC_RELEASE);
    if (cli != nullptr)
        SetCliLineSink(SendLineToInstance);
}

CCliAPI* CliGetInstance()
{
    return __atomic_load_n(&g_instance, __ATOMIC_ACQUIRE);
}

namespace {

// The port of one endpoint: on the server the setting when it is set, else
// udpPort; on the client udpPort. 0 selects the FIFO.
int32_t ChannelPort(const CServer* server, const CSettings* settings, int32_t CSettings::*setting, int32_t udpPort)
{
    if (server != nullptr && settings != nullptr && settings->*setting > 0)
        return settings->*setting;
    return udpPort > 0 ? udpPort : 0;
}

// The FIFO path of one endpoint: the server writes replies and reads
// commands, the client the other way round.
const char* ChannelPath(const char* chosen, const char* fallback)
{
    return chosen != nullptr ? chosen : fallback;
}

}  // namespace

int64_t CliOpenWriteChannel(CCliAPI* cli, CServer* server, int32_t udpPort)
{
    if (cli == nullptr)
        return -1;
    cli->m_server = server;
    int32_t port = ChannelPort(server, cli->m_settings, &CSettings::cliUdpReplyPort, udpPort);
    const char* path = server != nullptr ? ChannelPath(cli->m_replyPath, kCliReplyFifo)
                                         : ChannelPath(cli->m_commandPath, kCliCommandFifo);
    cli->m_writeOpened = true;
    cli->m_writeUdp = port > 0;
    return cli->m_writeChannel.Open(path, FIFO_WRITE, port);
}

int64_t CliOpenReadChannel(CCliAPI* cli, CServer* server, int32_t udpPort)
{
    if (cli == nullptr)
        return -1;
    cli->m_server = server;
    int32_t port = ChannelPort(server, cli->m_settings, &CSettings::cliUdpCommandPort, udpPort);
    const char* path = server != nullptr ? ChannelPath(cli->m_commandPath, kCliCommandFifo)
                                         : ChannelPath(cli->m_replyPath, kCliReplyFifo);
    cli->m_readOpened = true;
    cli->m_readUdp = port > 0;
    return cli->m_readChannel.Open(path, FIFO_READ, port);
}

int32_t CliSendLineV(CCliAPI* cli, const char* format, va_list args)
{
    char* block = static_cast<char*>(TrackedNewArrayNothrow(kCliMessageSize, TAVO_HERE));
    if (block == nullptr)
        return -1;
    vsnprintf(block, kCliMessageSize, format, args);
    block[kCliMessageSize - 1] = 0;
    return CliSendMessage(cli, block);
}

int32_t CliSendLine(CCliAPI* cli, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t result = CliSendLineV(cli, format, args);
    va_end(args);
    return result;
}

int32_t CliSendMessage(CCliAPI* cli, char* block)
{
    if (block == nullptr)
        return -1;
    if (cli == nullptr || !cli->m_writeOpened) {
        TrackedDeleteArray(block, TAVO_HERE);
        return -1;
    }
    // Only the text goes out: whatever the block held after its terminator
    // (an earlier message, a request read into the same block) is cleared.
    const void* terminator = memchr(block, 0, kCliMessageSize);
    if (terminator != nullptr) {
        size_t textLength = static_cast<size_t>(static_cast<const char*>(terminator) - block);
        memset(block + textLength, 0, kCliMessageSize - textLength);
    }
    CBuffer buffer;
    buffer.InitExternal(block, kCliMessageSize, KeepBlock, 0);
    bool sent = false;
    for (int attempt = 0; attempt < kMessageAttempts; attempt++) {
        uint32_t before = buffer.m_size;
        errno = 0;
        buffer = cli->m_writeChannel.Write(buffer);
        if (buffer.m_size == 0) {
            // A datagram socket drops the buffer whether the send went or
            // failed; only the error tells them apart.
            if (!cli->m_writeUdp || errno == 0) {
                sent = true;
                break;
            }
            buffer.InitExternal(block, kCliMessageSize, KeepBlock, 0);
        } else if (cli->m_writeUdp && buffer.m_size != before) {
            // Datagrams go whole or not at all: resend the message.
            buffer.InitExternal(block, kCliMessageSize, KeepBlock, 0);
        }
        if (attempt + 1 < kMessageAttempts)
            SleepMs(kRetrySleepMs);
    }
    buffer.Release();
    TrackedDeleteArray(block, TAVO_HERE);
    return sent ? 0 : -1;
}

int32_t CliSendFormatted(CCliAPI* cli, char** words, int32_t count, int32_t extraCount, ...)
{
    if (words == nullptr)
        return -1;
    char* block = static_cast<char*>(TrackedNewArray(kCliMessageSize, TAVO_HERE));
    block[0] = 0;
    size_t length = 0;
    bool fits = true;
    va_list extra;
    va_start(extra, extraCount);
    int32_t total = (count > 0 ? count : 0) + (extraCount > 0 ? extraCount : 0);
    for (int32_t i = 0; i < total; i++) {
        const char* word = i < count ? words[i] : va_arg(extra, const char*);
        if (word == nullptr) {
            fits = false;
            break;
        }
        size_t n = strlen(word);
        if (length + n + 2 > kCliMessageSize) {
            fits = false;
            break;
        }
        memcpy(block + length, word, n);
        length += n;
        block[length++] = ' ';
        block[length] = 0;
    }
    va_end(extra);
    if (!fits) {
        TrackedDeleteArray(block, TAVO_HERE);
        return -1;
    }
    return CliSendMessage(cli, block);
}

namespace {

const uint64_t kDropLogIntervalMs = 1000;

// One datagram into target: its size, kCliMessageSize + 1 for one longer
// than a message (read into a scratch block of one byte more, so the system
// does not cut it to a message silently), 0 for none.
uint32_t ReadDatagram(CFifo& channel, char* target)
{
    char* scratch = static_cast<char*>(TrackedNewArrayNothrow(kCliMessageSize + 1, TAVO_HERE));
    if (scratch == nullptr)
        return 0;
    CBuffer got = channel.Read(scratch, kCliMessageSize + 1);
    uint32_t n = got.m_size <= kCliMessageSize + 1 ? got.m_size : 0;
    got.Release();
    if (n > 0 && n <= kCliMessageSize)
        memcpy(target, scratch, n);
    TrackedDeleteArray(scratch, TAVO_HERE);
    return n;
}

}  // namespace

// A junk sender must not fill the error log: one line a second at most,
// counting what was dropped since the last one.
void CliLogDropped(CCliAPI* cli, uint32_t have)
{
    uint64_t now = GetMonotonicTimeMs();
    if (cli->m_dropLoggedMs != 0 && now - cli->m_dropLoggedMs < kDropLogIntervalMs) {
        cli->m_droppedSince++;
        return;
    }
    char since[64] = "";
    if (cli->m_droppedSince > 0)
        snprintf(since, sizeof(since), " (%u more dropped since the last line)", cli->m_droppedSince);
    if (have > kCliMessageSize)
        LogPrint(g_errorLog, "CLI: message of more than %u bytes dropped%s", kCliMessageSize, since);
    else
        LogPrint(g_errorLog, "CLI: incomplete message of %u bytes dropped%s", have, since);
    cli->m_dropLoggedMs = now != 0 ? now : 1;
    cli->m_droppedSince = 0;
}

int32_t CliReadCommand(CCliAPI* cli, char* buffer)
{
    if (cli == nullptr || !cli->m_readOpened)
        return 0;
    char* target = buffer != nullptr ? buffer : static_cast<char*>(TrackedNewArray(kCliMessageSize, TAVO_HERE));
    uint32_t have = 0;
    int32_t result = -1;
    if (cli->m_readUdp) {
        // One datagram is one message: a short one will never be completed
        // and a long one is none; both are dropped whole.
        have = ReadDatagram(cli->m_readChannel, target);
        if (have == 0)
            result = 0;
        else if (have == kCliMessageSize)
            result = 1;
    }
    for (int read = 0; !cli->m_readUdp && read < kMessageAttempts; read++) {
        CBuffer got = cli->m_readChannel.Read(target + have, kCliMessageSize - have);
        uint32_t n = got.m_size <= kCliMessageSize - have ? got.m_size : 0;
        got.Release();
        if (have == 0 && n == 0) {
            result = 0;
            break;
        }
        have += n;
        if (have == kCliMessageSize) {
            result = 1;
            break;
        }
        if (read + 1 < kMessageAttempts)
            SleepMs(kRetrySleepMs);
    }
    // A sender that filled all 512 bytes without a NUL still gives a
    // terminated text.
    if (result == 1)
        target[kCliMessageSize - 1] = 0;
    if (result == -1)
        CliLogDropped(cli, have);
    if (buffer == nullptr)
        TrackedDeleteArray(target, TAVO_HERE);
    return result;
}
