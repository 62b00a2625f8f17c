/*
 * Exposes the library as flat C-style functions over CMMFObject handles. Each entry checks the
 * handle's kind with IsKindOf through small helpers and forwards to the matching member. A null
 * handle, or one of another kind, gets MMF_API_INVALID_OBJECT, 0 or null, depending on the entry.
 * File-access entries try the writer first and then the reader; the caps entries try the reader
 * first. Interface entries fetch the global api object on each call and return a failure value
 * while the library is stopped. MMFApiOpenFile converts between the plain stream description and a
 * CStreamsInfo around the api's OpenFile.
 */
#include "Library/ContainerLibs/MMF/MMFApiEntries.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

using namespace MMF;
using MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject;

namespace
{
bool Is(CMMFObject* object, uint32_t kind)
{
    // Every static_cast below rests on this check. A null handle is rejected before IsKindOf is
    // called.
    return object != nullptr && object->IsKindOf(kind);
}

// The one writer and the one reader that the library hands out.
CBaseMediaWriterInterfaceObject* Writer(CMMFObject* object, uint32_t kind = MMF_FILE_WRITER_OBJECT)
{
    // kind defaults to the file-writer kind; only MMFApiSetBoxFieldValue passes the stricter
    // base-media writer kind.
    return Is(object, kind) ? static_cast<CBaseMediaWriterInterfaceObject*>(object) : nullptr;
}

CBaseMediaReaderInterfaceObject* Reader(CMMFObject* object)
{
    return Is(object, MMF_FILE_READER_OBJECT) ? static_cast<CBaseMediaReaderInterfaceObject*>(object) : nullptr;
}

// A writer or a reader of a kind-1 object.
struct SFileAccess
{
    CBaseMediaWriterInterfaceObject* writer;
    CBaseMediaReaderInterfaceObject* reader;
    bool Usable() const { return writer != nullptr || reader != nullptr; }
};

SFileAccess FileAccess(CMMFObject* object)
{
    // The file-access kind must match first; after that the writer and reader kinds are tested
    // separately. An object matching neither yields a pair that is not Usable.
    if (!Is(object, MMF_FILE_ACCESS_OBJECT)) return SFileAccess{nullptr, nullptr};
    return SFileAccess{Writer(object), Reader(object)};
}

IsoBaseMediaObjects::CCustomBoxConfigurations* CustomBoxes(CMMFObject* object)
{
    return Is(object, MMF_CUSTOM_BOX_CONFIGURATIONS_OBJECT)
               ? static_cast<IsoBaseMediaObjects::CCustomBoxConfigurations*>(object)
               : nullptr;
}

IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* BoxFields(CMMFObject* object)
{
    return Is(object, MMF_BOX_FIELDS_VALUES_OBJECT)
               ? static_cast<IsoBaseMediaObjects::CBoxFieldsValuesConfigurations*>(object)
               : nullptr;
}
} // namespace

// ------------------------------------------------------------------ objects

uint32_t MMFApiCloseAndDelete(CMMFObject* object, uint32_t flags)
{
    // Handles that are not file-access objects are neither closed nor deleted.
    if (!Is(object, MMF_FILE_ACCESS_OBJECT)) return MMF_API_INVALID_OBJECT;
    // The object is freed whatever Close returns, and Close's code becomes the result.
    const uint32_t code = static_cast<CMMFFileAccessObject*>(object)->Close(flags);
    MMF_DELETE(object);
    return code;
}

void MMFApiDelete(CMMFObject* object)
{
    // Unlike MMFApiCloseAndDelete, this does no kind check and no Close.
    if (object != nullptr) MMF_DELETE(object);
}

uint32_t MMFApiIsKindOf(CMMFObject* object, uint32_t kind)
{
    // A null handle returns the invalid-object code in place of 1 or 0.
    return object == nullptr ? MMF_API_INVALID_OBJECT : (object->IsKindOf(kind) ? 1u : 0u);
}

uint32_t MMFApiGetObjectType(CMMFObject* object)
{
    return object == nullptr ? MMF_API_INVALID_OBJECT : object->GetObjectType();
}

uint32_t MMFApiGetDeviceSpecificCode(CMMFObject* object)
{
    // With no handle, the api supplies the code kept by its last failed open, or 0 while the
    // library is stopped.
    if (object == nullptr)
    {
        CMMFApi* api = MMFApiGetInstance();
        return api != nullptr ? api->GetLastDeviceSpecificCode() : 0;
    }
    if (!object->IsKindOf(MMF_FILE_ACCESS_OBJECT))
    {
        // A non-null handle of another kind halts rather than returning a code.
        MMF_SYS_HALT("MMFApiGetDeviceSpecificCode: invalid object!\n");
    }
    return static_cast<CMMFFileAccessObject*>(object)->GetDeviceSpecificCode();
}

// ------------------------------------------------------------------ file access

uint32_t MMFApiControlFsFile(CMMFObject* object, uint32_t command, const uint32_t* maskAndValue)
{
    const SFileAccess f = FileAccess(object);
    // The writer is tested first, so a handle that passed both kind checks is served as a writer.
    if (f.writer != nullptr) return f.writer->ControlFsFile(command, maskAndValue);
    return f.reader != nullptr ? f.reader->ControlFsFile(command, maskAndValue) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiGetMediaFileType(CMMFObject* object)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->GetMediaFileType();
    // Here, and for the file name size, a bad handle yields 0 rather than the invalid-object code.
    return f.reader != nullptr ? f.reader->GetMediaFileType() : 0;
}

uint32_t MMFApiGetSampleCount(CMMFObject* object, uint32_t stream, uint64_t* count)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->GetSampleCount(stream, count);
    // The reader offers the same data under other names: sample counts come from
    // GetTrackSamplesCount and chunk counts from GetTrackChunksCount.
    return f.reader != nullptr ? f.reader->GetTrackSamplesCount(stream, count) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiGetChunkCount(CMMFObject* object, uint32_t stream, uint32_t* count)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->GetChunkCount(stream, count);
    return f.reader != nullptr ? f.reader->GetTrackChunksCount(stream, count) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiWalkSampleTimes(CMMFObject* object, uint32_t stream, uint32_t count, const uint64_t* times,
                               uint32_t* results)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->WalkSampleTimes(stream, count, times, results);
    return f.reader != nullptr ? f.reader->WalkSampleTimes(stream, count, times, results) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiWalkSampleTimesBackward(CMMFObject* object, uint32_t count, uint32_t stream, const uint32_t* numbers,
                                       uint64_t* results)
{
    const SFileAccess f = FileAccess(object);
    // This entry takes count before stream, unlike MMFApiWalkSampleTimes, and passes them on in
    // that order.
    if (f.writer != nullptr) return f.writer->WalkSampleTimesBackward(count, stream, numbers, results);
    return f.reader != nullptr ? f.reader->WalkSampleTimesBackward(count, stream, numbers, results)
                               : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiGetFileNameSize(CMMFObject* object)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->GetFileNameSize();
    return f.reader != nullptr ? f.reader->GetFileNameLength() : 0;
}

uint32_t MMFApiGetFileName(CMMFObject* object, char* buffer, uint32_t size)
{
    const SFileAccess f = FileAccess(object);
    if (f.writer != nullptr) return f.writer->GetFileName(buffer, size);
    // The reader's GetFileNameCopy plays the part of the writer's GetFileName.
    return f.reader != nullptr ? f.reader->GetFileNameCopy(buffer, size) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiGetStreamsInfo(CMMFObject* object, SMMFApiStreamsInfo* out)
{
    const SFileAccess f = FileAccess(object);
    // A null out is rejected before any streams set is obtained.
    if (!f.Usable() || out == nullptr) return MMF_API_INVALID_OBJECT;
    CStreamsInfo* streams = nullptr;
    // The writer builds its set with CreateStreamsInfo and the reader supplies one through
    // GetStreamsInfo.
    uint32_t code = f.writer != nullptr ? f.writer->CreateStreamsInfo(&streams) : f.reader->GetStreamsInfo(&streams);
    // The caller's plain structure is filled only when the call succeeded and a set was produced.
    if (code == MMF_OK && streams != nullptr) code = streams->AssignTo(*out);
    // Release runs even when AssignTo fails, so the set is let go on every path.
    if (streams != nullptr) streams->Release();
    return code;
}

// ------------------------------------------------------------------ writers

#define MMF_WRITER_CALL(kind, call)                                  \
    CBaseMediaWriterInterfaceObject* writer = Writer(object, kind); \
    return writer != nullptr ? writer->call : MMF_API_INVALID_OBJECT

// MMF_WRITER_CALL expands to a kind-checked writer lookup followed by a return, so each writer
// entry is a single line.
uint32_t MMFApiWriteHeader(CMMFObject* object)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, WriteHeader());
}

uint32_t MMFApiWritePacket(CMMFObject* object, const SMediaPacketInfo* packet)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, WritePacket(packet));
}

uint32_t MMFApiGetSizes(CMMFObject* object, uint64_t* pendingBytes, uint64_t* fileSize)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, GetSizes(pendingBytes, fileSize));
}

uint32_t MMFApiDeleteLastSamples(CMMFObject* object, uint32_t stream, uint64_t count)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, DeleteLastSamples(stream, count));
}

uint32_t MMFApiOverwriteLastSamples(CMMFObject* object, uint32_t stream, uint64_t count, uint8_t fill)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, OverwriteLastSamples(stream, count, fill));
}

uint32_t MMFApiAddTextStream(CMMFObject* object)
{
    MMF_WRITER_CALL(MMF_FILE_WRITER_OBJECT, AddTextStream());
}

uint32_t MMFApiSetBoxFieldValue(CMMFObject* object, int32_t stream, uint32_t field, const SMMFValue* value)
{
    // The value is checked before the handle, so a null value answers the invalid-object code
    // whatever the handle is.
    if (value == nullptr) return MMF_API_INVALID_OBJECT;
    // Only this writer entry requires the base-media writer kind rather than the file-writer kind.
    MMF_WRITER_CALL(MMF_BASE_MEDIA_FILE_WRITER_OBJECT, SetBoxFieldValue(stream, field, *value));
}

#undef MMF_WRITER_CALL

// ------------------------------------------------------------------ readers

#define MMF_READER_CALL(call)                               \
    CBaseMediaReaderInterfaceObject* reader = Reader(object); \
    return reader != nullptr ? reader->call : MMF_API_INVALID_OBJECT

uint32_t MMFApiReaderSetParameter(CMMFObject* object, uint32_t id, uint32_t value)
{
    // MMF_READER_CALL accepts only the file-reader kind; every other handle gets the
    // invalid-object code.
    MMF_READER_CALL(SetParameter(id, value));
}

uint32_t MMFApiReaderGetValue(CMMFObject* object, uint32_t type, uint32_t track, uint64_t* out)
{
    MMF_READER_CALL(GetValue(type, track, out));
}

uint32_t MMFApiReaderGetFileSize(CMMFObject* object, uint64_t* out)
{
    MMF_READER_CALL(GetFileSize(out));
}

uint32_t MMFApiReaderSetTrackReadingParams(CMMFObject* object, uint32_t track, const STrackReadingParams* params)
{
    MMF_READER_CALL(SetTrackReadingParams(track, params));
}

uint32_t MMFApiReaderStartReading(CMMFObject* object, uint32_t largeTables, uint32_t ordering)
{
    MMF_READER_CALL(StartReading(largeTables, ordering));
}

uint32_t MMFApiReaderReadPacket(CMMFObject* object, IsoBaseMediaObjects::SMediaPacketInfo* info)
{
    MMF_READER_CALL(ReadPacket(info));
}

uint32_t MMFApiReaderReleasePacket(CMMFObject* object, IsoBaseMediaObjects::SMediaPacketInfo* info)
{
    MMF_READER_CALL(ReleasePacket(info));
}

uint32_t MMFApiReaderGetPacketInfo(CMMFObject* object, IsoBaseMediaObjects::SMediaPacketInfo* info)
{
    MMF_READER_CALL(GetPacketInfo(info));
}

uint32_t MMFApiReaderSetPosition(CMMFObject* object, uint64_t position)
{
    MMF_READER_CALL(SetPosition(position));
}

uint32_t MMFApiReaderSetTrackPosition(CMMFObject* object, uint32_t track, uint64_t sample)
{
    MMF_READER_CALL(SetTrackPosition(track, sample));
}

uint32_t MMFApiReaderSeekToTime(CMMFObject* object, uint32_t track, uint64_t time, uint32_t mode)
{
    MMF_READER_CALL(SeekToTime(track, time, mode));
}

uint32_t MMFApiReaderMovePosition(CMMFObject* object, int64_t delta)
{
    // delta is signed, so a negative value moves the position backward; the same holds for the two
    // track moves below.
    MMF_READER_CALL(MovePosition(delta));
}

uint32_t MMFApiReaderMoveTrackPosition(CMMFObject* object, uint32_t track, int64_t delta)
{
    MMF_READER_CALL(MoveTrackPosition(track, delta));
}

uint32_t MMFApiReaderMoveTrackPositionByKeyFrames(CMMFObject* object, uint32_t track, int64_t delta)
{
    MMF_READER_CALL(MoveTrackPositionByKeyFrames(track, delta));
}

uint32_t MMFApiReaderGetPosition(CMMFObject* object, uint64_t* out)
{
    MMF_READER_CALL(GetPosition(out));
}

uint32_t MMFApiReaderGetPacketCount(CMMFObject* object, uint64_t* out)
{
    MMF_READER_CALL(GetPacketCount(out));
}

uint32_t MMFApiReaderGetTrackPacketCount(CMMFObject* object, uint32_t track, uint64_t* out)
{
    MMF_READER_CALL(GetTrackPacketCount(track, out));
}

uint32_t MMFApiReaderGetCurrentTrack(CMMFObject* object, int32_t* out)
{
    MMF_READER_CALL(GetCurrentTrack(out));
}

uint32_t MMFApiReaderGetCurrentStreamId(CMMFObject* object, uint32_t* out)
{
    MMF_READER_CALL(GetCurrentStreamId(out));
}

uint32_t MMFApiReaderGetCurrentPacketSize(CMMFObject* object, uint32_t* out)
{
    MMF_READER_CALL(GetCurrentPacketSize(out));
}

uint32_t MMFApiReaderIsCurrentPacketSync(CMMFObject* object, uint32_t* out)
{
    MMF_READER_CALL(IsCurrentPacketSync(out));
}

uint32_t MMFApiReaderGetCurrentPacketTimes(CMMFObject* object, uint64_t* presentation, uint64_t* decoding)
{
    MMF_READER_CALL(GetCurrentPacketTimes(presentation, decoding));
}

#undef MMF_READER_CALL

// ------------------------------------------------------------------ base media readers

namespace
{
CBaseMediaReaderInterfaceObject* BaseMediaReader(CMMFObject* object)
{
    // Requires the base-media reader kind, which is stricter than Reader's file-reader check.
    return Is(object, MMF_BASE_MEDIA_FILE_READER_OBJECT) ? static_cast<CBaseMediaReaderInterfaceObject*>(object)
                                                         : nullptr;
}

uint32_t BoxSize(uint32_t code, const IsoBaseMediaObjects::SBaseMediaBoxInfo& info, uint64_t* size)
{
    // The full box size adds header and payload: a header of 8 and a payload of 100 give 108.
    // *size is written only on success.
    if (code == MMF_OK) *size = info.headerSize + info.payloadSize;
    return code;
}

// One word of the payload from the window the reader handed out, which is
// destroyed here.
uint32_t ReadWord(uint32_t code, const IsoBaseMediaObjects::SBaseMediaBoxInfo& info, IO::CFileIO* io,
                  uint64_t offset, uint32_t* word)
{
    // A failed lookup returns here without touching io.
    if (code != MMF_OK) return code;
    // At least four payload bytes must remain from offset. The check subtracts rather than adding,
    // so a huge offset cannot wrap. With a payload of 10, offset 6 reads bytes 6 to 9, while
    // offset 7 gets the malformed code.
    if (offset > info.payloadSize || info.payloadSize - offset < sizeof(uint32_t))
    {
        code = MMF_ERROR_BOX_MALFORMED;
    }
    else if (!io->Skip(static_cast<int64_t>(offset)) || !io->ReadUInt32BE(*word))
    {
        uint32_t ioCode = 0;
        int32_t detail = 0;
        io->GetLastError(&ioCode, &detail);
        // The IO's own error is preferred. If it reports none, the box-malformed code is used, so
        // a failed skip or read never returns OK.
        code = ioCode != MMF_OK ? ioCode : static_cast<uint32_t>(MMF_ERROR_BOX_MALFORMED);
    }
    // On every path after a successful lookup, the window is deleted here, including the bounds
    // and read failures.
    MMF_DELETE(io);
    return code;
}
} // namespace

uint32_t MMFApiBaseMediaReaderGetBoxSize(CMMFObject* object, const IsoBaseMediaObjects::SBaseMediaBoxPath* path,
                                         int32_t track, uint32_t index, uint64_t* size)
{
    CBaseMediaReaderInterfaceObject* reader = BaseMediaReader(object);
    if (reader == nullptr || size == nullptr) return MMF_API_INVALID_OBJECT;
    IsoBaseMediaObjects::SBaseMediaBoxInfo info{};
    // The code from GetBoxInfo passes straight through BoxSize, which fills *size only when that
    // code is OK.
    return BoxSize(reader->GetBoxInfo(path, track, index, &info), info, size);
}

uint32_t MMFApiBaseMediaReaderGetTrackBoxSize(CMMFObject* object, uint32_t track, uint32_t type, uint32_t index,
                                              uint64_t* size)
{
    CBaseMediaReaderInterfaceObject* reader = BaseMediaReader(object);
    if (reader == nullptr || size == nullptr) return MMF_API_INVALID_OBJECT;
    IsoBaseMediaObjects::SBaseMediaBoxInfo info{};
    return BoxSize(reader->GetTrackBoxInfo(track, type, index, &info), info, size);
}

uint32_t MMFApiBaseMediaReaderReadBoxWord(CMMFObject* object, const IsoBaseMediaObjects::SBaseMediaBoxPath* path,
                                          int32_t track, uint32_t index, uint64_t offset, uint32_t* word)
{
    CBaseMediaReaderInterfaceObject* reader = BaseMediaReader(object);
    if (reader == nullptr || word == nullptr) return MMF_API_INVALID_OBJECT;
    IsoBaseMediaObjects::SBaseMediaBoxInfo info{};
    IO::CFileIO* io = nullptr;
    const uint32_t code = reader->GetBoxReader(path, track, index, &info, &io);
    // The window that GetBoxReader hands out passes to ReadWord, which deletes it once the word is
    // read.
    return ReadWord(code, info, io, offset, word);
}

uint32_t MMFApiBaseMediaReaderReadTrackBoxWord(CMMFObject* object, uint32_t track, uint32_t type, uint32_t index,
                                               uint64_t offset, uint32_t* word)
{
    CBaseMediaReaderInterfaceObject* reader = BaseMediaReader(object);
    if (reader == nullptr || word == nullptr) return MMF_API_INVALID_OBJECT;
    IsoBaseMediaObjects::SBaseMediaBoxInfo info{};
    IO::CFileIO* io = nullptr;
    const uint32_t code = reader->GetTrackBoxReader(track, type, index, &info, &io);
    return ReadWord(code, info, io, offset, word);
}

// ------------------------------------------------------------------ readers or writers

uint32_t MMFApiGetCapsValue(CMMFObject* object, uint32_t id, uint32_t arg)
{
    // The caps entries test the reader first. GetValue32, GetValue64 and GetValue stand in for the
    // writer's caps getters.
    if (CBaseMediaReaderInterfaceObject* reader = Reader(object)) return reader->GetValue32(id, arg);
    CBaseMediaWriterInterfaceObject* writer = Writer(object);
    // Other handles give 0, the same as a real zero value.
    return writer != nullptr ? writer->GetCapsValue(id, arg) : 0;
}

uint64_t MMFApiGetCapsValue64(CMMFObject* object, uint32_t id, uint32_t arg)
{
    if (CBaseMediaReaderInterfaceObject* reader = Reader(object)) return reader->GetValue64(id, arg);
    CBaseMediaWriterInterfaceObject* writer = Writer(object);
    return writer != nullptr ? writer->GetCapsValue64(id, arg) : 0;
}

uint32_t MMFApiGetCaps(CMMFObject* object, uint32_t id, uint32_t arg, void* out)
{
    if (CBaseMediaReaderInterfaceObject* reader = Reader(object))
        return reader->GetValue(id, arg, static_cast<uint64_t*>(out));
    CBaseMediaWriterInterfaceObject* writer = Writer(object);
    return writer != nullptr ? writer->GetCaps(id, arg, out) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiGetMappedValue(CMMFObject* object, uint32_t key)
{
    CBaseMediaWriterInterfaceObject* writer = Writer(object);
    // 0xFFFFFFFF is the answer for any handle that is not a file writer.
    return writer != nullptr ? writer->GetMappedValue(key) : 0xFFFFFFFFu;
}

// ------------------------------------------------------------------ configurations

uint32_t MMFApiCustomBoxesSetTrackSelectCallback(CMMFObject* object,
                                                 IsoBaseMediaObjects::CustomBoxTrackSelectCallback callback)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    if (boxes == nullptr) return MMF_API_INVALID_OBJECT;
    // The setters with no result of their own answer OK once the kind check passes.
    boxes->SetTrackSelectCallback(callback);
    return MMF_OK;
}

uint32_t MMFApiCustomBoxesAdd(CMMFObject* object, const IsoBaseMediaObjects::CCustomBoxConfiguration* configuration)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    // A null configuration gets the same invalid-object code as a wrong handle.
    return boxes != nullptr && configuration != nullptr ? boxes->Add(*configuration) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiCustomBoxesRemove(CMMFObject* object, uint32_t id)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    return boxes != nullptr ? boxes->Remove(id) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiCustomBoxesContains(CMMFObject* object, uint32_t id)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    // Contains is mapped to 1 or 0.
    return boxes != nullptr ? (boxes->Contains(id) ? 1u : 0u) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiCustomBoxesSetBuffer(CMMFObject* object, uint32_t id, const void* buffer, uint32_t size)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    return boxes != nullptr ? boxes->SetBuffer(id, buffer, size) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiCustomBoxesSetUpdateCallback(CMMFObject* object, uint32_t id,
                                            IsoBaseMediaObjects::BoxUpdateCallback callback)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    return boxes != nullptr ? boxes->SetUpdateCallback(id, callback) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiCustomBoxesSetUserWords(CMMFObject* object, uint32_t id, uintptr_t word1, uintptr_t word2)
{
    IsoBaseMediaObjects::CCustomBoxConfigurations* boxes = CustomBoxes(object);
    return boxes != nullptr ? boxes->SetUserWords(id, word1, word2) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiBoxFieldsSetTrackSelectCallback(CMMFObject* object,
                                               IsoBaseMediaObjects::BoxFieldsTrackSelectCallback callback)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    if (fields == nullptr) return MMF_API_INVALID_OBJECT;
    fields->SetTrackSelectCallback(callback);
    return MMF_OK;
}

uint32_t MMFApiBoxFieldsGetDefaults(CMMFObject* object, uint32_t boxId, uint32_t kind, void* out, uint32_t size)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    return fields != nullptr ? fields->GetDefaultBoxFieldValues(boxId, kind, out, size) : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiBoxFieldsSetValue(CMMFObject* object, uint32_t field, uint32_t trackKey, const SMMFValue* value)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    // A null value gets the invalid-object code even when the handle is valid.
    return fields != nullptr && value != nullptr ? fields->SetFieldValue(field, trackKey, *value)
                                                 : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiBoxFieldsSetValueInGroup(CMMFObject* object, uint32_t groupKey, uint32_t field, uint32_t trackKey,
                                        const SMMFValue* value)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    return fields != nullptr && value != nullptr ? fields->SetFieldValueInGroup(groupKey, field, trackKey, *value)
                                                 : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiBoxFieldsSetDefaultGroupKey(CMMFObject* object, uint32_t key)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    if (fields == nullptr) return MMF_API_INVALID_OBJECT;
    fields->SetDefaultGroupKey(key);
    return MMF_OK;
}

uint32_t MMFApiBoxFieldsClearAll(CMMFObject* object)
{
    IsoBaseMediaObjects::CBoxFieldsValuesConfigurations* fields = BoxFields(object);
    if (fields == nullptr) return MMF_API_INVALID_OBJECT;
    fields->ClearAll();
    return MMF_OK;
}

uint32_t MMFApiStreamSettingsAddFrameRate(CMMFObject* object, uint32_t numerator, uint32_t denominator)
{
    if (!Is(object, MMF_STREAM_SETTINGS_OBJECT)) return MMF_API_INVALID_OBJECT;
    // AddFrameRate reports no result, so this entry always answers OK after the kind check.
    static_cast<CStreamSettingsObject*>(object)->AddFrameRate(numerator, denominator);
    return MMF_OK;
}

// ------------------------------------------------------------------ the interface

CParamsContainer* MMFApiCreateParamsContainer()
{
    CMMFApi* api = MMFApiGetInstance();
    // While the library is stopped there is no api object, so the interface entries return null or
    // the invalid-object code.
    return api != nullptr ? api->CreateParamsContainer() : nullptr;
}

CMMFObject* MMFApiGetCustomBoxConfigurations()
{
    CMMFApi* api = MMFApiGetInstance();
    return api != nullptr ? api->GetCustomBoxConfigurations() : nullptr;
}

CMMFObject* MMFApiGetBoxFieldsValues()
{
    CMMFApi* api = MMFApiGetInstance();
    return api != nullptr ? api->GetBoxFieldsValues() : nullptr;
}

CMMFObject* MMFApiGetStreamSettings()
{
    CMMFApi* api = MMFApiGetInstance();
    return api != nullptr ? api->GetStreamSettings() : nullptr;
}

uint32_t MMFApiStartStreamSettings()
{
    CMMFApi* api = MMFApiGetInstance();
    // Calls Start on the settings again after MMFApiInitialize has already started them once.
    return api != nullptr ? api->GetStreamSettings()->Start() : MMF_API_INVALID_OBJECT;
}

uint32_t MMFApiSetUserPointer(void* pointer)
{
    CMMFApi* api = MMFApiGetInstance();
    return api != nullptr ? api->SetUserPointer(pointer) : MMF_API_INVALID_OBJECT;
}

void* MMFApiGetUserPointer()
{
    CMMFApi* api = MMFApiGetInstance();
    return api != nullptr ? api->GetUserPointer() : nullptr;
}

SMMFValue MMFApiMakeValue(uint32_t type, uint64_t a, uint32_t b, uint32_t c)
{
    CMMFApi* api = MMFApiGetInstance();
    // MMF_VALUE_TYPE_COUNT as the type marks a failed result, both for a stopped library and for
    // an unknown type.
    if (api == nullptr) return SMMFValue{MMF_VALUE_TYPE_COUNT, {}};
    switch (type)
    {
    case MMF_VALUE_UINT8:
        // a is narrowed to 32 bits here and then by the maker, so 0x100000001 as UINT8 becomes 1.
        return api->MakeUInt8Value(static_cast<uint32_t>(a));
    case MMF_VALUE_UINT16:
        return api->MakeUInt16Value(static_cast<uint32_t>(a));
    case MMF_VALUE_UINT32:
        return api->MakeUInt32Value(static_cast<uint32_t>(a));
    case MMF_VALUE_UINT64:
        return api->MakeUInt64Value(a);
    case MMF_VALUE_INT8:
        return api->MakeInt8Value(static_cast<int32_t>(a));
    case MMF_VALUE_INT16:
        return api->MakeInt16Value(static_cast<int32_t>(a));
    case MMF_VALUE_INT32:
        return api->MakeInt32Value(static_cast<int32_t>(a));
    case MMF_VALUE_INT64:
        return api->MakeInt64Value(static_cast<int64_t>(a));
    case MMF_VALUE_UINT16_TRIPLE:
        // Only the triple uses b and c; every other type ignores them.
        return api->MakeUInt16TripleValue(static_cast<uint32_t>(a), b, c);
    case MMF_VALUE_RECORD:
        // For records and strings, a carries a pointer value.
        return api->MakeRecordValue(reinterpret_cast<const void*>(static_cast<uintptr_t>(a)));
    case MMF_VALUE_STRING:
        return api->MakeStringValue(reinterpret_cast<const char*>(static_cast<uintptr_t>(a)));
    case MMF_VALUE_WORD:
        return api->MakeWordValue(static_cast<uintptr_t>(a));
    default:
        return SMMFValue{MMF_VALUE_TYPE_COUNT, {}};
    }
}

uint32_t MMFApiOpenFile(const char* name, uint32_t mode, SMMFApiStreamsInfo* plain, CParamsContainer* params,
                        CMMFFileAccessObject** out)
{
    CMMFApi* api = MMFApiGetInstance();
    // A stopped library and a set that cannot be built both report no memory.
    CStreamsInfo* streams = api != nullptr ? api->CreateStreamsInfo() : nullptr;
    if (streams == nullptr) return MMF_ERROR_NO_MEMORY;
    const uint32_t openMode = mode & 0xFF;
    uint32_t code = MMF_OK;
    // Only create copies the caller's description into the set. Read and continue start from the
    // freshly reset set and copy it back to plain after the open.
    if (openMode == MMF_OPEN_CREATE)
    {
        // Create without a description fails with the missing-streams code before OpenFile is
        // reached.
        code = plain != nullptr ? streams->AssignFrom(*plain) : static_cast<uint32_t>(MMF_ERROR_NO_STREAMS_INFO);
    }
    if (code == MMF_OK)
    {
        code = api->OpenFile(name, mode, streams, params, out);
    }
    // The copy back happens only after a successful read or continue open, and only when plain was
    // given.
    if (code == MMF_OK && (openMode == MMF_OPEN_READ || openMode == MMF_OPEN_CONTINUE) && plain != nullptr)
    {
        code = streams->AssignTo(*plain);
        // If the copy fails, the object just opened is closed with flags 0 and deleted, and *out
        // is cleared, so the caller gets the error and no object.
        if (code != MMF_OK && out != nullptr && *out != nullptr)
        {
            (*out)->Close(0);
            MMF_DELETE(*out);
            *out = nullptr;
        }
    }
    // Once created, the set is released on every path, whether or not the open succeeded.
    streams->Release();
    return code;
}

int32_t MMFApiFindStream(const SMMFApiStreamsInfo* plain, uint32_t streamType)
{
    // No description or no record array gives -1.
    if (plain == nullptr || plain->records == nullptr) return -1;
    for (uint32_t i = 0; i < plain->count; ++i)
    {
        // Null records are skipped and the first match wins. For example, records of null, video
        // and audio searched for the audio type give 2.
        if (plain->records[i] != nullptr && plain->records[i]->streamType == streamType) return static_cast<int32_t>(i);
    }
    return -1;
}
