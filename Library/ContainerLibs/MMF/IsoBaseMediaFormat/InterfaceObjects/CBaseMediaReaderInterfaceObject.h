#pragma once

// The object that the library hands out for a file opened for reading
// (mode 1). This is its outline: the kinds it answers, its open slot, its
// error sink and the key and context it gives the shared reader-file cache.
// Reading files is not available yet: every open fails with 50.

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"

namespace MMF
{
class CBaseMediaReaderInterfaceObject : public CMMFBaseMediaFileReaderObject,
                                        public CFsFileOpenObject,
                                        public CErrorReporting,
                                        public CFileContextsReaderInterface
{
public:
    CBaseMediaReaderInterfaceObject() = default;
    ~CBaseMediaReaderInterfaceObject() override;

    uint32_t GetObjectType() const override { return 0; }
    uint32_t Close(uint32_t flags) override;
    uint32_t GetDeviceSpecificCode() const override { return m_errorDetail; }
    uint32_t Open(const char* name, uint32_t fileType, uint32_t mode, CStreamsInfo* streams,
                  CParamsContainer* params) override;
    void SetError(uint32_t code, uint32_t detail) override;
    void GetFileContextKey(const char** key, uint32_t* length) override;
    uint32_t CreateFileContext(CFileContext** context) override;

    uint32_t GetInterfaceVersion() const { return m_version; }
    uint32_t GetLastError() const { return m_errorCode; }

private:
    uint32_t m_version = 0;
    uint32_t m_errorCode = 0;
    uint32_t m_errorDetail = 0;
    char* m_name = nullptr;
    uint32_t m_nameLength = 0;
};
} // namespace MMF
