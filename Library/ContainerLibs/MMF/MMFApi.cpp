/*
 * Implements the process-wide interface object and the C entry points that build and tear it down.
 * MMFApiInitialize creates the api object, starts its stream settings, then creates and starts the
 * shared file cache. Any failure goes through DestroyApiAndCache, which leaves the library
 * stopped. OpenFile validates its arguments, builds a reader or writer through the overridable
 * factories and opens it. It then hands the object to the caller, or deletes it while keeping its
 * device code. The Make*Value helpers build zeroed tagged values, narrowing the argument to the
 * target width.
 */
#include "Library/ContainerLibs/MMF/MMFApi.h"

#include <cstring>
#include <new>

#include "Library/ContainerLibs/MMF/CSharedFileCache.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/SegmentsInfo.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace
{
MMF::CBasicMMFApi* g_api = nullptr;
MMF::CSharedFileCache* g_cache = nullptr;

const uint32_t kInterfaceVersion = 2;

void DestroyApiAndCache()
{
    // MMF_DELETE returns at once on null, so this works after a partial start or a second
    // deinitialize. Resetting the globals makes that second call do nothing.
    MMF_DELETE(g_api);
    g_api = nullptr;
    MMF_DELETE(g_cache);
    g_cache = nullptr;
}
} // namespace

namespace MMF
{
CBasicMMFApi::CBasicMMFApi() : m_lastDeviceSpecificCode(0) {}

CBasicMMFApi::~CBasicMMFApi() = default;

uint32_t CBasicMMFApi::SetUserPointer(void* pointer)
{
    MMFSetUserPointer(pointer);
    return MMF_OK;
}

void* CBasicMMFApi::GetUserPointer()
{
    return MMFGetUserPointer();
}

CStreamsInfo* CBasicMMFApi::CreateStreamsInfo()
{
    CBasicStreamsInfo* streams = MMF_NEW(CBasicStreamsInfo, MMF_TAG_STREAMS);
    // A set whose Reset fails is destroyed here, so the caller sees only null, never a half-built
    // set.
    if (streams != nullptr && !streams->Reset())
    {
        MMF_DELETE(streams);
        streams = nullptr;
    }
    return streams;
}

CParamsContainer* CBasicMMFApi::CreateParamsContainer()
{
    CBasicParamsContainer* params = MMF_NEW(CBasicParamsContainer, MMF_TAG_PARAMS);
    // A container that cannot reserve room for 10 parameters is discarded in the same way.
    if (params != nullptr && !params->Reserve(10))
    {
        MMF_DELETE(params);
        params = nullptr;
    }
    return params;
}

CMMFFileAccessObject* CBasicMMFApi::NewReaderObject(CFsFileOpenObject** opener)
{
    CBaseMediaReaderInterfaceObject* reader = MMF_NEW(CBaseMediaReaderInterfaceObject, MMF_TAG_READER_OBJECT);
    *opener = reader;
    return reader;
}

CMMFFileAccessObject* CBasicMMFApi::NewWriterObject(CFsFileOpenObject** opener)
{
    auto* writer = MMF_NEW(IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject, MMF_TAG_WRITER_OBJECT);
    *opener = writer;
    return writer;
}

uint32_t CBasicMMFApi::OpenFile(const char* name, uint32_t mode, CStreamsInfo* streams, CParamsContainer* params,
                                CMMFFileAccessObject** out)
{
    // Clearing *out first means every failure path below leaves the caller holding null.
    if (out != nullptr) *out = nullptr;
    uint32_t fileType = MMFApiGetMediaFileType(name);
    uint32_t code = MMF_OK;
    // Only the low byte picks read, create or continue, while the full mode is still passed to
    // Open. For example, 0x102 selects create.
    uint32_t lowMode = mode & 0xFF;
    // The checks run in order and the first failing one decides the code: missing streams or out,
    // then a media file type other than 1 or 2, then a low mode of 0 or above 3.
    if (streams == nullptr || out == nullptr)
        code = MMF_ERROR_NO_STREAMS_INFO;
    else if (fileType != 1 && fileType != 2)
        code = MMF_ERROR_MEDIA_FILE_TYPE;
    else if (lowMode == 0 || lowMode > MMF_OPEN_CONTINUE)
        code = MMF_ERROR_OPEN_MODE;
    CFsFileOpenObject* opener = nullptr;
    CMMFFileAccessObject* object = nullptr;
    if (code == MMF_OK)
        object = lowMode == MMF_OPEN_READ ? NewReaderObject(&opener) : NewWriterObject(&opener);
    if (code == MMF_OK && object == nullptr) code = MMF_ERROR_NO_MEMORY;
    if (code != MMF_OK)
    {
        // Failures before any object exists clear the device code, so GetLastDeviceSpecificCode
        // does not report a value left over from an earlier open.
        m_lastDeviceSpecificCode = 0;
        return code;
    }
    code = opener->Open(name, fileType, mode, streams, params);
    if (code != MMF_OK)
    {
        // The code lives in the object, so it must be read before the object is deleted.
        m_lastDeviceSpecificCode = object->GetDeviceSpecificCode();
        MMF_DELETE(object);
        return code;
    }
    *out = object;
    return MMF_OK;
}

uint32_t CBasicMMFApi::OpenDataThreadsWriter(uint32_t referenceStream, CStreamsInfo* streams,
                                             CMMFDataThreadsObject* threads, CParamsContainer* params,
                                             CMMFFileAccessObject** out)
{
    m_lastDeviceSpecificCode = 0;
    // A null out reports the same code as missing streams.
    if (out == nullptr) return MMF_ERROR_NO_STREAMS_INFO;
    *out = nullptr;
    if (streams == nullptr) return MMF_ERROR_NO_STREAMS_INFO;
    auto* writer = MMF_NEW(IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject, MMF_TAG_WRITER_OBJECT);
    if (writer == nullptr) return MMF_ERROR_NO_MEMORY;
    const uint32_t code = writer->OpenDataThreads(referenceStream, streams, threads, params);
    if (code != MMF_OK)
    {
        m_lastDeviceSpecificCode = writer->GetDeviceSpecificCode();
        MMF_DELETE(writer);
        return code;
    }
    *out = writer;
    return MMF_OK;
}

uint32_t CBasicMMFApi::CreateSegmentsInfo(uint32_t value, uint32_t maximumFrameDuration, uint32_t timeScaleIn,
                                          uint32_t timeScaleOut, CBaseMediaSegmentsInfo** out)
{
    // As in OpenDataThreadsWriter, a null out answers the missing-streams code; Create fills *out
    // only on success.
    if (out == nullptr) return MMF_ERROR_NO_STREAMS_INFO;
    *out = nullptr;
    return CBaseMediaSegmentsInfo::Create(value, maximumFrameDuration, timeScaleIn, timeScaleOut, out);
}

namespace
{
SMMFValue Value(uint32_t type)
{
    SMMFValue value;
    // Zeroing the whole value first means bytes beyond the member written stay 0. For example,
    // MakeUInt8Value leaves the upper bytes of u64 clear.
    memset(&value, 0, sizeof(value));
    value.type = type;
    return value;
}
} // namespace

SMMFValue CBasicMMFApi::MakeUInt8Value(uint32_t v)
{
    SMMFValue value = Value(MMF_VALUE_UINT8);
    // The cast keeps the low 8 bits, so 0x1FF is stored as 0xFF.
    value.value.u8 = static_cast<uint8_t>(v);
    return value;
}

SMMFValue CBasicMMFApi::MakeUInt16Value(uint32_t v)
{
    SMMFValue value = Value(MMF_VALUE_UINT16);
    value.value.u16 = static_cast<uint16_t>(v);
    return value;
}

SMMFValue CBasicMMFApi::MakeUInt32Value(uint32_t v)
{
    SMMFValue value = Value(MMF_VALUE_UINT32);
    value.value.u32 = v;
    return value;
}

SMMFValue CBasicMMFApi::MakeUInt64Value(uint64_t v)
{
    SMMFValue value = Value(MMF_VALUE_UINT64);
    value.value.u64 = v;
    return value;
}

SMMFValue CBasicMMFApi::MakeInt8Value(int32_t v)
{
    SMMFValue value = Value(MMF_VALUE_INT8);
    // On two's-complement targets the narrowing wraps, so 200 is stored as -56.
    value.value.i8 = static_cast<int8_t>(v);
    return value;
}

SMMFValue CBasicMMFApi::MakeInt16Value(int32_t v)
{
    SMMFValue value = Value(MMF_VALUE_INT16);
    value.value.i16 = static_cast<int16_t>(v);
    return value;
}

SMMFValue CBasicMMFApi::MakeInt32Value(int32_t v)
{
    SMMFValue value = Value(MMF_VALUE_INT32);
    value.value.i32 = v;
    return value;
}

SMMFValue CBasicMMFApi::MakeInt64Value(int64_t v)
{
    SMMFValue value = Value(MMF_VALUE_INT64);
    value.value.i64 = v;
    return value;
}

SMMFValue CBasicMMFApi::MakeUInt16TripleValue(uint32_t first, uint32_t second, uint32_t third)
{
    SMMFValue value = Value(MMF_VALUE_UINT16_TRIPLE);
    // Each part is cut to 16 bits, so 70000 becomes 4464.
    value.value.triple[0] = static_cast<uint16_t>(first);
    value.value.triple[1] = static_cast<uint16_t>(second);
    value.value.triple[2] = static_cast<uint16_t>(third);
    return value;
}

SMMFValue CBasicMMFApi::MakeRecordValue(const void* record)
{
    SMMFValue value = Value(MMF_VALUE_RECORD);
    // Only the pointer is stored, so the record has to stay valid for as long as the value is
    // used; the same holds for the string below.
    value.value.record = record;
    return value;
}

SMMFValue CBasicMMFApi::MakeStringValue(const char* text)
{
    SMMFValue value = Value(MMF_VALUE_STRING);
    value.value.string = text;
    return value;
}

SMMFValue CBasicMMFApi::MakeWordValue(uintptr_t word)
{
    SMMFValue value = Value(MMF_VALUE_WORD);
    value.value.word = word;
    return value;
}
} // namespace MMF

uint32_t MMFApiInitialize()
{
    // A second call returns OK at once and does not rebuild anything.
    if (g_api != nullptr) return MMF::MMF_OK;
    g_api = MMF_NEW(MMF::CBasicMMFApi, MMF::MMF_TAG_API);
    if (g_api == nullptr)
    {
        DestroyApiAndCache();
        return MMF::MMF_ERROR_NO_MEMORY;
    }
    // The stream settings start before the cache exists. On this failure path DestroyApiAndCache
    // therefore finds only the api object to delete.
    uint32_t code = g_api->GetStreamSettings()->Start();
    if (code != MMF::MMF_OK)
    {
        DestroyApiAndCache();
        return code;
    }
    g_cache = MMF_NEW(MMF::CSharedFileCache, MMF::MMF_TAG_FILE_CACHE);
    // A cache that could not be allocated is turned into the no-memory code, so one failure branch
    // handles both cases.
    code = g_cache != nullptr ? g_cache->Start() : static_cast<uint32_t>(MMF::MMF_ERROR_NO_MEMORY);
    if (code != MMF::MMF_OK)
    {
        DestroyApiAndCache();
        return code;
    }
    return MMF::MMF_OK;
}

void MMFApiDeinitialize()
{
    DestroyApiAndCache();
}

MMF::CMMFApi* MMFApiGetInstance()
{
    return g_api;
}

uint32_t MMFApiGetVersion()
{
    return kInterfaceVersion;
}

MMF::CSharedFileCache* MMFApiGetSharedFileCache()
{
    return g_cache;
}
