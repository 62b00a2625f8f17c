#pragma once

// A file that the server's HTTP(S) downloader fetches, named by its URL. The
// reader opens names that begin with "http://" or "https://" through it.
// Reaching the downloader's file interface is not built yet: opening it
// (SetAccessType) fails with 666, so such a name fails to open and nothing
// else is touched.

#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"

namespace MMF
{
namespace IO
{
class CFileIOHttp : public CFsFileIO
{
public:
    explicit CFileIOHttp(CErrorReporting* errors) : CFsFileIO(errors) {}
    ~CFileIOHttp() override = default;

    // Always false, with 666 recorded and reported.
    bool SetAccessType(EFileAccessType type) override;
};
} // namespace IO
} // namespace MMF
