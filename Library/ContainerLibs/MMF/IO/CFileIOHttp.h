#pragma once

// A file that the server's HTTP(S) downloader fetches, named by its URL. The
// reader opens names that begin with "http://" or "https://" through it. It
// is read-only and attaches to a download that already runs; it never starts
// one. The downloader's file interface is reached through functions the
// server installs at start-up (SetHttpFileFunctions); without them an open
// fails with a log line.
//
// Positions and sizes cross that interface as signed 32-bit numbers: a
// position, distance or size at or above 2 GiB cannot be reached and fails
// with 666 instead of reading other bytes. Every failing call records 666.

#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"

namespace MMF
{
namespace IO
{
// The downloader's file interface: a handle per open, positions as `long`
// of at most 31 bits. Answers as the downloader gives them (0 or -1, items
// read, 666 for a size not yet known).
struct SHttpFileFunctions
{
    void* (*open)(const char* url);
    int (*close)(void* handle);
    int (*seek)(void* handle, long offset, int whence);
    long (*tell)(void* handle);
    int (*read)(void* buffer, int size, int count, void* handle);
};

// Installs the interface (null removes it); the server does so at start-up
// before any reader runs, tests install a fake.
void SetHttpFileFunctions(const SHttpFileFunctions* functions);

class CFileIOHttp : public CFsFileIO
{
public:
    explicit CFileIOHttp(CErrorReporting* errors);
    ~CFileIOHttp() override;

    // Closed: attaches to the download of the stored URL (true when one
    // runs). Open: attaches again at the same position.
    bool SetAccessType(EFileAccessType type) override;
    bool Read(void* buffer, uint32_t length) override;
    bool SetPosition(uint64_t position) override;
    bool Skip(int64_t distance) override;
    bool GetPosition(uint64_t& position) override;
    // Leaves the position at the end of the resource.
    bool GetSize(uint64_t& size) override;
    // Write, Flush, SetSize and SetBypass change nothing.
    bool Write(const void* data, uint32_t length) override;
    bool Flush() override;
    bool SetSize(uint64_t size) override;
    bool SetBypass(bool bypass) override;
    bool Close() override;
    // 1 gives the handle back keeping the position, 2 attaches again there;
    // any other operation is error 49.
    bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) override;

    // Unlike the POSIX file a success clears the error state; a failure
    // records 666 without reporting it.
    bool CheckResult(bool ok) override;

    bool IsAttached() const { return m_handle != nullptr; }

private:
    // The guard of the positioned operations: no handle is false; closed is
    // true unless an error is recorded; open answers open.
    bool Guard(bool& proceed);
    bool Attach();
    bool Reattach(uint64_t position);
    bool Detach();
    bool Refuse();

    void* m_handle;
    bool m_open;
    uint64_t m_savedPosition;
};
} // namespace IO
} // namespace MMF
