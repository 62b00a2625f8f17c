/*
 * Reads a URL's bytes through a table of downloader functions that SetHttpFileFunctions copies
 * into file-wide state shared by every instance. SetAccessType attaches: with no handle it opens
 * the stored name through the table, and with one it takes the position, closes and opens again
 * there. Read, SetPosition, Skip, GetPosition and GetSize pass through Guard, check positions
 * against the 31-bit limit before any call into the table, and record results with CheckResult,
 * which clears the error on success. ControlHandle gives the handle back and attaches again at the
 * saved position; the write-side calls change nothing.
 */
#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace IO
{
namespace
{
// Filled by copying in SetHttpFileFunctions, so the caller's table need not outlive the call;
// g_installed tells whether it holds functions at all.
SHttpFileFunctions g_functions{};
bool g_installed = false;

// The largest position the downloader's signed 32-bit interface can name.
constexpr uint64_t kMaxPosition = 0x7FFFFFFFull;

bool Reachable(uint64_t position)
{
    // Example: 0x7FFFFFFF passes and 0x80000000 does not; a position that passes fits a long
    // without losing bits.
    return position <= kMaxPosition;
}
} // namespace

void SetHttpFileFunctions(const SHttpFileFunctions* functions)
{
    // A null argument also resets the table to empty, so no pointer from a removed table is kept.
    g_installed = functions != nullptr;
    g_functions = functions != nullptr ? *functions : SHttpFileFunctions{};
}

CFileIOHttp::CFileIOHttp(CErrorReporting* errors) : CFsFileIO(errors), m_handle(nullptr), m_open(false), m_savedPosition(0) {}

CFileIOHttp::~CFileIOHttp()
{
    m_error = false;
    m_errorCode = 0;
    m_errorDetail = 0;
    // The handle is closed only while a table is installed, so destroying an attached file after
    // removal makes no call.
    if (m_handle != nullptr && g_installed)
    {
        g_functions.close(m_handle);
    }
    m_handle = nullptr;
}

bool CFileIOHttp::CheckResult(bool ok)
{
    // Success clears the flag, code and detail together, so one failed call does not make later
    // successful ones look failed.
    m_error = !ok;
    m_errorCode = ok ? 0u : static_cast<uint32_t>(MMF_ERROR_HTTP_FILE);
    m_errorDetail = ok ? 0 : static_cast<int32_t>(MMF_ERROR_HTTP_FILE);
    return ok;
}

bool CFileIOHttp::Refuse()
{
    // Records the failure like CheckResult and, unlike CheckResult alone, also reports it through
    // ReportError.
    CheckResult(false);
    ReportError(MMF_ERROR_HTTP_FILE, MMF_ERROR_HTTP_FILE);
    return false;
}

bool CFileIOHttp::Guard(bool& proceed)
{
    // proceed turns true only on the last path; callers that see it false return whether a handle
    // exists with no error recorded.
    proceed = false;
    if (m_handle == nullptr)
    {
        return false;
    }
    if (!m_open)
    {
        return !m_error;
    }
    proceed = true;
    return true;
}

bool CFileIOHttp::Attach()
{
    if (!g_installed)
    {
        MMFLogPrintf("HTTP file \"%s\": no downloader file interface installed\n",
                     GetFileName() != nullptr ? GetFileName() : "");
        return false;
    }
    // Without a name there is no handle, so after Close has freed the name an attach fails until a
    // new name is set.
    m_handle = GetFileName() != nullptr ? g_functions.open(GetFileName()) : nullptr;
    m_open = m_handle != nullptr;
    return m_open;
}

bool CFileIOHttp::Detach()
{
    if (m_handle == nullptr)
    {
        m_open = false;
        return CheckResult(true);
    }
    // The handle is forgotten even when the close fails; only the close's answer decides the
    // recorded error.
    const int closed = g_functions.close(m_handle);
    m_handle = nullptr;
    m_open = false;
    return CheckResult(closed == 0);
}

bool CFileIOHttp::Reattach(uint64_t position)
{
    if (!Attach())
    {
        return false;
    }
    if (position == 0)
    {
        return true;
    }
    // A position beyond the limit fails without a report, after the new handle is already
    // attached.
    if (!Reachable(position))
    {
        return CheckResult(false);
    }
    CheckResult(g_functions.seek(m_handle, static_cast<long>(position), 0) == 0);
    return !m_error;
}

bool CFileIOHttp::SetAccessType(EFileAccessType)
{
    // A stale error is cleared first so that attaching after an earlier failure can succeed.
    m_error = false;
    if (!m_open)
    {
        if (!Attach())
        {
            // The reader gives up the open: no download runs for the URL.
            m_errorCode = MMF_ERROR_HTTP_FILE;
            m_errorDetail = MMF_ERROR_HTTP_FILE;
            m_error = true;
            ReportError(MMF_ERROR_HTTP_FILE, MMF_ERROR_HTTP_FILE);
            return false;
        }
        return true;
    }
    // An open file is attached again at the position the downloader reports; a negative answer
    // fails before the handle is closed.
    const long position = g_functions.tell(m_handle);
    if (position < 0)
    {
        return Refuse();
    }
    if (!Detach())
    {
        return false;
    }
    return Reattach(static_cast<uint64_t>(position));
}

bool CFileIOHttp::Read(void* buffer, uint32_t length)
{
    bool proceed = false;
    if (!Guard(proceed) || !proceed)
    {
        return m_handle != nullptr && !m_error;
    }
    // A transfer that would run past what the interface can name reads
    // nothing; so does any negative answer.
    uint64_t position = 0;
    const long at = g_functions.tell(m_handle);
    // A negative tell becomes all ones, which fails Reachable below.
    position = at < 0 ? ~0ull : static_cast<uint64_t>(at);
    // Example: at 0x7FFFFF00 a read of 0x200 would end at 0x80000100, past the limit, so it is
    // refused and nothing is read. The length test also keeps the int cast below exact.
    if (length > kMaxPosition || !Reachable(position) || !Reachable(position + length))
    {
        return Refuse();
    }
    const int n = g_functions.read(buffer, 1, static_cast<int>(length), m_handle);
    // The interface counts one-byte items, so any count short of length fails, as does any answer
    // of zero or below whatever length was asked.
    if (n <= 0 || static_cast<uint32_t>(n) < length)
    {
        return Refuse();
    }
    return CheckResult(true);
}

bool CFileIOHttp::SetPosition(uint64_t position)
{
    bool proceed = false;
    if (!Guard(proceed) || !proceed)
    {
        return m_handle != nullptr && !m_error;
    }
    // Unlike Read, an unreachable position is recorded but not reported.
    if (!Reachable(position))
    {
        return CheckResult(false);
    }
    CheckResult(g_functions.seek(m_handle, static_cast<long>(position), 0) == 0);
    return !m_error;
}

bool CFileIOHttp::Skip(int64_t distance)
{
    bool proceed = false;
    if (!Guard(proceed) || !proceed)
    {
        return m_handle != nullptr && !m_error;
    }
    const long at = g_functions.tell(m_handle);
    if (at < 0)
    {
        return CheckResult(false);
    }
    // Example: at 100 a distance of -150 gives -50 and fails. The target is checked from tell, but
    // the seek itself is handed the distance with whence 1.
    const int64_t target = static_cast<int64_t>(at) + distance;
    if (target < 0 || !Reachable(static_cast<uint64_t>(target)))
    {
        return CheckResult(false);
    }
    return CheckResult(g_functions.seek(m_handle, static_cast<long>(distance), 1) == 0);
}

bool CFileIOHttp::GetPosition(uint64_t& position)
{
    bool proceed = false;
    if (!Guard(proceed) || !proceed)
    {
        return m_handle != nullptr && !m_error;
    }
    const long at = g_functions.tell(m_handle);
    if (at < 0)
    {
        return CheckResult(false);
    }
    position = static_cast<uint64_t>(at);
    return CheckResult(true);
}

bool CFileIOHttp::GetSize(uint64_t& size)
{
    bool proceed = false;
    if (!Guard(proceed) || !proceed)
    {
        return m_handle != nullptr && !m_error;
    }
    // The size is found by seeking with whence 2 and asking tell, which is why the position stays
    // there.
    if (g_functions.seek(m_handle, 0, 2) != 0)
    {
        return Refuse();
    }
    const long end = g_functions.tell(m_handle);
    if (end < 0 || !Reachable(static_cast<uint64_t>(end)))
    {
        return Refuse();
    }
    size = static_cast<uint64_t>(end);
    return CheckResult(true);
}

bool CFileIOHttp::Write(const void*, uint32_t)
{
    return !m_error;
}

bool CFileIOHttp::Flush()
{
    return !m_error;
}

bool CFileIOHttp::SetSize(uint64_t)
{
    return !m_error;
}

bool CFileIOHttp::SetBypass(bool)
{
    return !m_error;
}

bool CFileIOHttp::Close()
{
    CloseFile(true, false);  // frees the name; nothing of the POSIX file is open
    // Errors are cleared before the detach, so the result reflects only the close of the handle.
    m_error = false;
    m_errorCode = 0;
    m_errorDetail = 0;
    if (!m_open && m_handle == nullptr)
    {
        return true;
    }
    Detach();
    return !m_error;
}

bool CFileIOHttp::ControlHandle(uint32_t operation, const uint32_t*)
{
    switch (operation)
    {
    case FILE_HANDLE_RELEASE:
        if (!m_open)
        {
            return false;
        }
        // The position is saved before the handle goes so the reopen branch can seek back to it;
        // the mask argument is used by neither branch.
        if (!GetPosition(m_savedPosition))
        {
            return false;
        }
        Detach();
        return !m_error;
    case FILE_HANDLE_REOPEN:
        // A recorded error blocks the reattach, as it does in CFsFileIO.
        if (m_error)
        {
            return false;
        }
        return Reattach(m_savedPosition);
    default:
        if (m_errorReporting != nullptr)
        {
            m_errorReporting->SetError(MMF_ERROR_HANDLE_COMMAND, 0);
        }
        return false;
    }
}
} // namespace IO
} // namespace MMF
