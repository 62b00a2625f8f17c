#pragma once

// A file of the local file system through the POSIX large-file calls. The
// innermost object of every chain that reads or writes a file on disk.
// Operations on a file that is not open fail with 300/EBADF; partial
// transfers go on and interrupted calls are retried.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

namespace MMF
{
namespace IO
{
class CFsFileIO : public CFileIO
{
public:
    explicit CFsFileIO(CErrorReporting* errors);
    ~CFsFileIO() override;

    // Copies the path; false when the copy cannot be allocated.
    bool SetFileName(const char* path, uint32_t options);
    const char* GetFileName() const { return m_fileName; }
    // Length of the path plus one; 0 without a name.
    uint32_t GetFileNameSize() const { return m_fileNameSize; }
    uint32_t GetOptions() const { return m_options; }
    // Closes and removes the file and forgets its name.
    bool Delete();
    bool Open(uint64_t position, bool keepContents);
    bool CloseFile(bool freeName, bool sync);
    bool IsOpen() const { return m_isOpen; }

    bool Write(const void* data, uint32_t length) override;
    bool Read(void* buffer, uint32_t length) override;
    bool Flush() override;
    bool SetPosition(uint64_t position) override;
    bool Skip(int64_t distance) override;
    bool GetPosition(uint64_t& position) override;
    bool GetSize(uint64_t& size) override;
    bool SetAccessType(EFileAccessType type) override;
    bool SetBypass(bool bypass) override;
    bool Close() override;
    bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) override;
    bool SetSize(uint64_t size) override;

    // Record 300 with errno when the call failed; a success changes nothing.
    virtual bool CheckResult(bool ok);
    virtual bool CheckResult64(int64_t result);
    virtual bool CheckSeekResult(int64_t result);

    // The open flags of an access type.
    static int AccessTypeToOpenFlags(uint32_t type);

private:
    // The guard of the positioned operations: false when failed or not open.
    bool Usable();
    bool RestorePosition(uint64_t position);
    bool OpenDescriptor(int flags);

    bool m_isOpen;
    int m_fd;
    char* m_fileName;
    uint32_t m_fileNameSize;
    uint32_t m_options;
    int m_openFlags;
    uint32_t m_accessType;
    uint64_t m_savedPosition;
};
} // namespace IO
} // namespace MMF
