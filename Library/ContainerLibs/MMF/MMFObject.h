#pragma once

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFErrors.h"

namespace MMF
{
// Kinds of the objects that the library hands out; IsKindOf answers true for
// 0 and for every kind on the object's own line of descent.
enum EMMFObjectKind : uint32_t
{
    MMF_OBJECT = 0,
    MMF_FILE_ACCESS_OBJECT = 1,
    MMF_FILE_WRITER_OBJECT = 2,
    MMF_FILE_READER_OBJECT = 3,
    MMF_BASE_MEDIA_FILE_READER_OBJECT = 4,
    MMF_ENUMERATE_SAMPLES = 5,
    MMF_BASE_MEDIA_FILE_WRITER_OBJECT = 6,
    MMF_BASE_MEDIA_SEGMENTS_INFO = 7,
    MMF_CUSTOM_BOX_CONFIGURATIONS_OBJECT = 8,
    MMF_BOX_FIELDS_VALUES_OBJECT = 9,
    MMF_STREAM_SETTINGS_OBJECT = 10,
};

// Answers of GetObjectType: configuration objects of the interface object and
// objects of the library's helpers.
enum : uint32_t
{
    MMF_OBJECT_TYPE_CONFIGURATION = 200,
    MMF_OBJECT_TYPE_HELPER = 50,
};

// Base of every object that the interface hands out. The caller destroys it
// (deleting destructor through the library free wrapper).
class CMMFObject
{
public:
    virtual ~CMMFObject() = default;
    virtual bool IsKindOf(uint32_t kind) const { return kind == MMF_OBJECT; }
    virtual uint32_t GetObjectType() const = 0;
};

// Readers and writers of files.
class CMMFFileAccessObject : public CMMFObject
{
public:
    bool IsKindOf(uint32_t kind) const override { return kind == MMF_FILE_ACCESS_OBJECT || CMMFObject::IsKindOf(kind); }
    // Ends the use of the file; 0 or a code.
    virtual uint32_t Close(uint32_t flags) = 0;
    // The detail of the last failure (the device-specific code).
    virtual uint32_t GetDeviceSpecificCode() const = 0;
};

class CMMFFileWriterObject : public CMMFFileAccessObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_FILE_WRITER_OBJECT || CMMFFileAccessObject::IsKindOf(kind);
    }
};

class CMMFFileReaderObject : public CMMFFileAccessObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_FILE_READER_OBJECT || CMMFFileAccessObject::IsKindOf(kind);
    }
};

class CMMFBaseMediaFileReaderObject : public CMMFFileReaderObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_BASE_MEDIA_FILE_READER_OBJECT || CMMFFileReaderObject::IsKindOf(kind);
    }
};

class CMMFBaseMediaFileWriterObject : public CMMFFileWriterObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_BASE_MEDIA_FILE_WRITER_OBJECT || CMMFFileWriterObject::IsKindOf(kind);
    }
};

class CMMFCustomBoxConfigurationsObject : public CMMFObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_CUSTOM_BOX_CONFIGURATIONS_OBJECT || CMMFObject::IsKindOf(kind);
    }
};

class CMMFBoxFieldsValuesObject : public CMMFObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_BOX_FIELDS_VALUES_OBJECT || CMMFObject::IsKindOf(kind);
    }
};

class CMMFStreamSettingsObject : public CMMFObject
{
public:
    bool IsKindOf(uint32_t kind) const override
    {
        return kind == MMF_STREAM_SETTINGS_OBJECT || CMMFObject::IsKindOf(kind);
    }
};

class CStreamsInfo;
class CParamsContainer;

// The open slot through which the interface object opens a file object it
// has just built: 0 or a code.
class CFsFileOpenObject
{
public:
    virtual ~CFsFileOpenObject() = default;
    virtual uint32_t Open(const char* name, uint32_t fileType, uint32_t mode, CStreamsInfo* streams,
                          CParamsContainer* params) = 0;
};
} // namespace MMF
