#pragma once

// The object that the library hands out for writing: a file opened with
// mode 2 (the standard composer lays it out), or fragmented MP4 into the
// data threads of a streaming output (fragment mode: the fragment writer
// and the segment composer). It owns its copy of the stream descriptions,
// the timing parameters, the track-id mapping, the writer format object and
// the composer, and drives them. Operations answer 0 or the stored code of
// the last error report; 50 for what the object's mode does not offer.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BaseMediaSegmentComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/StandardBaseMediaFileComposer.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Fragments/FragmentWriter.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/FormatObjects/BaseMediaWriterFormatObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/BaseMediaParams.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFObject.h"
#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

class CBaseMediaWriterInterfaceObject : public CMMFBaseMediaFileWriterObject,
                                        public CFsFileOpenObject,
                                        public CErrorReporting
{
public:
    CBaseMediaWriterInterfaceObject();
    ~CBaseMediaWriterInterfaceObject() override;

    uint32_t GetObjectType() const override { return 0; }
    // The value word points to the parameter's data, or is the number itself
    // for ids 15 and 20.
    uint32_t SetParameter(uint32_t id, uintptr_t value);
    // Flag bit 0 deletes the file, bit 1 leaves it unfinished.
    uint32_t Close(uint32_t flags) override;
    uint32_t GetDeviceSpecificCode() const override { return m_errorDetail; }
    uint32_t ControlFsFile(uint32_t command, const uint32_t* maskAndValue);
    uint32_t GetMediaFileType() const { return m_fileType; }
    // Capabilities: 13 and 14 the video time scale and frame duration, others
    // as the writer claims them; unclaimed 50. The value answers hold 0 then.
    uint32_t GetCaps(uint32_t id, uint32_t arg, void* out);
    uint32_t GetCapsValue(uint32_t id, uint32_t arg);
    uint64_t GetCapsValue64(uint32_t id, uint32_t arg);
    // The value that parameter 7 stored under the key, or 0xFFFFFFFF.
    uint32_t GetMappedValue(uint32_t key) const;
    uint32_t WalkSampleTimes(uint32_t stream, uint32_t count, const uint64_t* times, uint32_t* results);
    uint32_t WalkSampleTimesBackward(uint32_t count, uint32_t stream, const uint32_t* numbers, uint64_t* results);
    uint32_t CreateStreamsInfo(CStreamsInfo** out);
    // Offered to the writer, then (fragment mode) to the fragment writer's
    // tracks; unclaimed 50.
    uint32_t SetBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value);
    uint32_t GetSampleCount(uint32_t stream, uint64_t* count);
    uint32_t GetChunkCount(uint32_t stream, uint32_t* count);
    uint32_t GetFileNameSize() const;
    uint32_t GetFileName(char* buffer, uint32_t size);
    uint32_t WriteHeader();
    uint32_t WritePacket(const MMF::SMediaPacketInfo* packet);
    uint32_t GetSizes(uint64_t* pendingBytes, uint64_t* fileSize);
    // Editing the last samples and adding a text track: the writer's, for a
    // new file and for a file reopened to continue it; 50 in fragment mode.
    uint32_t DeleteLastSamples(uint32_t stream, uint64_t count);
    uint32_t OverwriteLastSamples(uint32_t stream, uint64_t count, uint8_t fill);
    uint32_t AddTextStream();
    // Fragment mode only (else 50); the segment chains' first blocks are
    // handed out with one reference each.
    uint32_t FlushTrackData();
    uint32_t NewFragment();
    uint32_t GetInitializationData(uint32_t* firstBlock);
    // The record's DTS (track time scale) becomes the time of the last
    // presented sample of the output's one stream: the segment or fragment
    // that ends after the last packet ends one frame later, or at that time
    // when its duration limit is 0. Refused (64) with more than one stream or
    // without a record.
    uint32_t SetSegmentInfo(const SFragmentSegmentInfo* record);
    uint32_t SplitSegmentBeforePacket(bool exact, uint64_t pts, uint64_t dts, uint32_t* firstBlock);
    uint32_t EndSegmentAfterLastPacket(const uint64_t* endLimit, const uint32_t* durationLimit,
                                       uint32_t* firstBlock);
    uint32_t NewSegmentWithTimes(uint64_t start, uint64_t end, uint32_t* firstBlock);
    // Fragment mode: the last segment, then the object closes. A file
    // writer closes the file and answers 50.
    uint32_t Finish(uint32_t* firstBlock);
    // Fragment mode: the streams go to `threads`, timed by the reference
    // stream. 0 or the code of the failing step.
    uint32_t OpenDataThreads(uint32_t referenceStream, CStreamsInfo* streams, CMMFDataThreadsObject* threads,
                             CParamsContainer* params);
    // Mode 2 creates a new file; mode 3 continues the existing file of that
    // name (read back first, then appended to and its movie box rewritten).
    uint32_t Open(const char* name, uint32_t fileType, uint32_t mode, CStreamsInfo* streams,
                  CParamsContainer* params) override;
    void SetError(uint32_t code, uint32_t detail) override;

    CBaseMediaWriterFormatObject* GetWriter() const { return m_writer; }

    CBaseMediaWriterInterfaceObject(const CBaseMediaWriterInterfaceObject&) = delete;
    CBaseMediaWriterInterfaceObject& operator=(const CBaseMediaWriterInterfaceObject&) = delete;

private:
    uint32_t Fail(uint32_t code);
    uint32_t Result(bool ok) const { return ok ? MMF_OK : (m_errorCode != MMF_OK ? m_errorCode : MMF_ERROR_IO); }
    bool ApplyUnusedParameters(CParamsContainer* params);
    // Stream copy, timing parameters, mapping and the format object.
    // existing: the reader of a file reopened for writing (null for a new file).
    uint32_t BuildWriter(uint32_t fileType, CStreamsInfo* streams, CParamsContainer* params,
                         CBaseMediaReaderInterfaceObject* existing = nullptr);
    uint32_t FailOpen();

    uint32_t m_fileType;
    uint32_t m_errorCode;
    uint32_t m_errorDetail;
    bool m_headerWritten;
    CBasicAllocator* m_allocator;
    CBasicStreamsInfo* m_streams;
    SMMFApiStreamsInfo m_plainStreams;
    CBaseMediaParams* m_params;
    CBaseMediaTrackIdMapping* m_mapping;
    CBaseMediaWriterFormatObject* m_writer;
    CStandardBaseMediaFileComposer* m_composer;
    bool m_fragmentMode;
    uint32_t m_referenceStream;
    CBaseMediaFragmentWriter* m_fragments;
    CBaseMediaSegmentComposer* m_segments;
    SBaseMediaPacketInfo m_packet;
    CMMFMap m_map;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
