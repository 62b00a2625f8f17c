// CRTMP: dispatch of the commands of the peer.
#include "Library/RTMP/RTMP.h"

#include <cstring>

namespace
{
const uint32_t kMaxCommandName = 24;
} // namespace

// Reads the command name (a string of at most 24 characters) with the
// decoder the chunk layer chose for the body and calls its handler. A body
// that does not begin with such a string, and a name without a handler, are
// dropped without reply.
void CRTMP::DispatchCommand()
{
    IAMF* decoder = m_message.decoder;
    m_commandName[0] = '\0';
    if (decoder == nullptr)
        return;
    decoder->Attach(m_message.body, m_message.bodyLength);
    if (!decoder->IsString() || decoder->GetStringLength() > kMaxCommandName)
        return;
    decoder->ReadStringN(m_commandName, kMaxCommandName);
    if (decoder->HasReadError())
    {
        m_commandName[0] = '\0';
        return;
    }
    // No command has a handler yet: every name is dropped.
}
