#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF
{
CBaseMediaReaderInterfaceObject::~CBaseMediaReaderInterfaceObject()
{
    MMF_FREE(m_name);
}

uint32_t CBaseMediaReaderInterfaceObject::Open(const char* name, uint32_t fileType, uint32_t /*mode*/,
                                               CStreamsInfo* /*streams*/, CParamsContainer* /*params*/)
{
    m_version = fileType;
    MMF_FREE(m_name);
    m_name = nullptr;
    m_nameLength = name != nullptr ? static_cast<uint32_t>(strlen(name)) : 0;
    m_name = static_cast<char*>(MMF_ALLOC_REPORTING(m_nameLength + 1, MMF_TAG_FILE_NAME, this));
    if (m_name == nullptr)
    {
        m_nameLength = 0;
        return m_errorCode;
    }
    if (m_nameLength != 0) memcpy(m_name, name, m_nameLength);
    m_name[m_nameLength] = '\0';
    SetError(MMF_ERROR_NOT_AVAILABLE, 0);
    return m_errorCode;
}

uint32_t CBaseMediaReaderInterfaceObject::Close(uint32_t /*flags*/)
{
    return MMF_OK;
}

void CBaseMediaReaderInterfaceObject::SetError(uint32_t code, uint32_t detail)
{
    m_errorCode = code;
    m_errorDetail = detail;
}

void CBaseMediaReaderInterfaceObject::GetFileContextKey(const char** key, uint32_t* length)
{
    *key = m_name;
    *length = m_nameLength;
}

uint32_t CBaseMediaReaderInterfaceObject::CreateFileContext(CFileContext** context)
{
    *context = MMF_NEW(CFileContext, MMF_TAG_FILE_CACHE);
    return *context != nullptr ? MMF_OK : MMF_ERROR_NO_MEMORY;
}
} // namespace MMF
