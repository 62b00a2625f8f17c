#pragma once

// The interface of the ISO media library: one process-wide object through
// which callers describe streams, open files, and reach the library-wide
// configuration objects. MMFApiInitialize builds it (with the stream settings
// and the shared reader-file cache) at server start; MMFApiDeinitialize,
// safe to call twice, removes it after every object handed out is destroyed.
// Objects handed out belong to the caller, who destroys them (MMF_DELETE).

#include <cstdint>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CBoxFieldsValuesConfigurations.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CCustomBoxConfigurations.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

namespace MMF
{
class CMMFDataThreadsObject;
class CBaseMediaSegmentsInfo;
class CSharedFileCache;

// Open modes (the low byte counts).
enum : uint32_t
{
    MMF_OPEN_READ = 1,
    MMF_OPEN_CREATE = 2,
    MMF_OPEN_CONTINUE = 3,
};

class CMMFApi
{
public:
    virtual ~CMMFApi() = default;
    virtual uint32_t SetUserPointer(void* pointer) = 0;
    virtual void* GetUserPointer() = 0;
    virtual CStreamsInfo* CreateStreamsInfo() = 0;
    virtual CParamsContainer* CreateParamsContainer() = 0;
    virtual IsoBaseMediaObjects::CCustomBoxConfigurations* GetCustomBoxConfigurations() = 0;
    virtual IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* GetBoxFieldsValues() = 0;
    virtual CStreamSettingsObject* GetStreamSettings() = 0;
    virtual uint32_t OpenFile(const char* name, uint32_t mode, CStreamsInfo* streams, CParamsContainer* params,
                              CMMFFileAccessObject** out) = 0;
    virtual uint32_t OpenDataThreadsWriter(uint32_t referenceStream, CStreamsInfo* streams,
                                           CMMFDataThreadsObject* threads, CParamsContainer* params,
                                           CMMFFileAccessObject** out) = 0;
    virtual uint32_t CreateSegmentsInfo(uint32_t value, uint32_t maximumFrameDuration, uint32_t timeScaleIn,
                                        uint32_t timeScaleOut, CBaseMediaSegmentsInfo** out) = 0;
    virtual uint32_t GetLastDeviceSpecificCode() = 0;
    virtual SMMFValue MakeUInt8Value(uint32_t value) = 0;
    virtual SMMFValue MakeUInt16Value(uint32_t value) = 0;
    virtual SMMFValue MakeUInt32Value(uint32_t value) = 0;
    virtual SMMFValue MakeUInt64Value(uint64_t value) = 0;
    virtual SMMFValue MakeInt8Value(int32_t value) = 0;
    virtual SMMFValue MakeInt16Value(int32_t value) = 0;
    virtual SMMFValue MakeInt32Value(int32_t value) = 0;
    virtual SMMFValue MakeInt64Value(int64_t value) = 0;
    virtual SMMFValue MakeUInt16TripleValue(uint32_t first, uint32_t second, uint32_t third) = 0;
    virtual SMMFValue MakeRecordValue(const void* record) = 0;
    virtual SMMFValue MakeStringValue(const char* text) = 0;
    virtual SMMFValue MakeWordValue(uintptr_t word) = 0;
};

class CBasicMMFApi : public CMMFApi
{
public:
    CBasicMMFApi();
    ~CBasicMMFApi() override;

    uint32_t SetUserPointer(void* pointer) override;
    void* GetUserPointer() override;
    // Null when the set cannot be built.
    CStreamsInfo* CreateStreamsInfo() override;
    // Room for 10 parameters; null on failure.
    CParamsContainer* CreateParamsContainer() override;
    IsoBaseMediaObjects::CCustomBoxConfigurations* GetCustomBoxConfigurations() override { return &m_customBoxes; }
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* GetBoxFieldsValues() override { return &m_boxFieldsValues; }
    CStreamSettingsObject* GetStreamSettings() override { return &m_streamSettings; }
    // 0 with *out, or a code: 3 without streams, 4 for another media file
    // type, 25 for a mode other than 1, 2 or 3, 1 without memory, 50 for
    // mode 3 (continuing a file is not offered yet), else the object's own
    // code (its device code is kept; a failure before an object exists
    // clears it). Mode 2 hands out the writer interface object.
    uint32_t OpenFile(const char* name, uint32_t mode, CStreamsInfo* streams, CParamsContainer* params,
                      CMMFFileAccessObject** out) override;
    // The writer object in fragment mode over the caller's data threads: 0
    // with *out, 3 without streams, 1 without memory, else the object's code
    // (its device code is kept).
    uint32_t OpenDataThreadsWriter(uint32_t referenceStream, CStreamsInfo* streams, CMMFDataThreadsObject* threads,
                                   CParamsContainer* params, CMMFFileAccessObject** out) override;
    // 0 with *out, or 1 without memory.
    uint32_t CreateSegmentsInfo(uint32_t value, uint32_t maximumFrameDuration, uint32_t timeScaleIn,
                                uint32_t timeScaleOut, CBaseMediaSegmentsInfo** out) override;
    uint32_t GetLastDeviceSpecificCode() override { return m_lastDeviceSpecificCode; }
    SMMFValue MakeUInt8Value(uint32_t value) override;
    SMMFValue MakeUInt16Value(uint32_t value) override;
    SMMFValue MakeUInt32Value(uint32_t value) override;
    SMMFValue MakeUInt64Value(uint64_t value) override;
    SMMFValue MakeInt8Value(int32_t value) override;
    SMMFValue MakeInt16Value(int32_t value) override;
    SMMFValue MakeInt32Value(int32_t value) override;
    SMMFValue MakeInt64Value(int64_t value) override;
    SMMFValue MakeUInt16TripleValue(uint32_t first, uint32_t second, uint32_t third) override;
    SMMFValue MakeRecordValue(const void* record) override;
    SMMFValue MakeStringValue(const char* text) override;
    SMMFValue MakeWordValue(uintptr_t word) override;

protected:
    // The reader object of a mode-1 open, before its Open; null without memory.
    virtual CMMFFileAccessObject* NewReaderObject(CFsFileOpenObject** opener);
    // The writer object of a mode-2 open, before its Open; null without memory.
    virtual CMMFFileAccessObject* NewWriterObject(CFsFileOpenObject** opener);

private:
    uint32_t m_lastDeviceSpecificCode;
    IsoBaseMediaObjects::CCustomBoxConfigurations m_customBoxes;
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations m_boxFieldsValues;
    CStreamSettingsObject m_streamSettings;
};
} // namespace MMF

// 0, or the code of the first failing step (1 without memory); a failed
// start leaves the library stopped.
uint32_t MMFApiInitialize();
void MMFApiDeinitialize();
MMF::CMMFApi* MMFApiGetInstance();
// The version of the library interface.
uint32_t MMFApiGetVersion();
// The shared reader-file cache, null while the library is stopped.
MMF::CSharedFileCache* MMFApiGetSharedFileCache();
