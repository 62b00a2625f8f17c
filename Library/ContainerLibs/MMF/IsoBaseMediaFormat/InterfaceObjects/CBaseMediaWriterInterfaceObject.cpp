/*
 * Writes a media file in one of three ways: a new file (open mode 2), an existing file reopened
 * through the library's reader (mode 3), or fragmented output handed to data threads. Each open
 * builds, in order, an allocator, a copy of the streams, the params, a track-id mapping and the
 * format writer. It then adds either a file composer, or a fragment writer with a segment
 * composer. Calls must come in order: open, then WriteHeader, then WritePacket, then Close or
 * Finish. Most operations forward to the built objects and answer 0 or a failure code, which is
 * also stored in m_errorCode.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaWriterInterfaceObject.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// Parameter ids that SetParameter handles by name, the allocator's tag, and the spec mask given to
// the format writer.
enum : uint32_t
{
    kTagAllocator = 8,
    kSpecMaskAll = 15,
    kParamFileCustomBox = 1,
    kParamTrackCustomBox = 2,
    kParamSpecWriters = 6,
    kParamKeyValue = 7,
    kParamBufferSize = 15,
    kParamLengthPrefixed = 17,
    kParamSegments = 18,
};

} // namespace

// Starts with nothing built, no header, not fragmented, and reference stream 0xFFFFFFFF, the same
// value Close restores; the key-value map holds four-byte keys and values.
CBaseMediaWriterInterfaceObject::CBaseMediaWriterInterfaceObject()
    : m_fileType(0), m_errorCode(0), m_errorDetail(0), m_headerWritten(false), m_allocator(nullptr),
      m_streams(nullptr), m_plainStreams(), m_params(nullptr), m_mapping(nullptr), m_writer(nullptr),
      m_composer(nullptr), m_fragmentMode(false), m_referenceStream(0xFFFFFFFF), m_fragments(nullptr),
      m_segments(nullptr), m_packet(), m_map(MMF_TAG_WRITER_OBJECT, sizeof(uint32_t), sizeof(uint32_t))
{
}

// Close frees every owned object, so destroying an open writer releases all of them; its result
// code is dropped here.
CBaseMediaWriterInterfaceObject::~CBaseMediaWriterInterfaceObject()
{
    Close(0);
}

// Overwrites both the code and the detail, so only the latest failure is kept.
void CBaseMediaWriterInterfaceObject::SetError(uint32_t code, uint32_t detail)
{
    m_errorCode = code;
    m_errorDetail = detail;
}

// Stores the code with detail 0 and returns it, so callers can write `return Fail(x)`.
uint32_t CBaseMediaWriterInterfaceObject::Fail(uint32_t code)
{
    SetError(code, 0);
    return code;
}

// Ends a failed open. The stored code and detail are saved before Close(0) and written back after
// it, because closing half-built objects may report through this object. If nothing was stored,
// the answer is MMF_ERROR_IO. Example: the writer cannot be allocated, so NO_MEMORY is stored,
// Close tears down the params and mapping, and NO_MEMORY with detail 0 is what remains and is
// returned.
uint32_t CBaseMediaWriterInterfaceObject::FailOpen()
{
    const uint32_t failure = m_errorCode != MMF_OK ? m_errorCode : MMF_ERROR_IO;
    const uint32_t detail = m_errorDetail;
    Close(0);
    SetError(failure, detail);
    return failure;
}

// Builds the objects that both the file and fragment paths need, each later one holding references
// to earlier ones. Every failure goes through FailOpen, so nothing stays half-built.
uint32_t CBaseMediaWriterInterfaceObject::BuildWriter(uint32_t fileType, CStreamsInfo* streams,
                                                      CParamsContainer* params, CBaseMediaReaderInterfaceObject* existing)
{
    // Marks every parameter unused, so that ApplyUnusedParameters can later pass on only those
    // that the params and writer did not consume.
    for (uint32_t i = 0; params != nullptr && i < params->GetCount(); ++i)
    {
        params->SetUsed(i, 0);
    }
    // A streams description is required for every mode, including a reopened file.
    if (streams == nullptr)
    {
        return Fail(MMF_ERROR_NO_STREAMS_INFO);
    }
    m_allocator = MMF_NEW(CBasicAllocator, MMF_TAG_WRITER_OBJECT, kTagAllocator, this);
    m_streams = MMF_NEW(CBasicStreamsInfo, MMF_TAG_STREAMS);
    // A failed Reset is reported as out of memory, like a failed allocation.
    if (m_allocator == nullptr || m_streams == nullptr || !m_streams->Reset())
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return FailOpen();
    }
    // The streams are copied, then assigned into the plain structure m_plainStreams; Close later
    // frees that structure with its own release function.
    uint32_t code = m_streams->CopyFrom(*streams);
    if (code == MMF_OK)
    {
        code = m_streams->AssignTo(m_plainStreams);
    }
    if (code != MMF_OK)
    {
        Fail(code);
        return FailOpen();
    }
    // m_fragmentMode is read here and again by the writer, so OpenDataThreads must set it before
    // calling this.
    m_params = MMF_NEW(CBaseMediaParams, MMF_TAG_WRITER_OBJECT, fileType, *m_streams, m_fragmentMode, *this);
    // A reopened file keeps its stored track ids.
    if (existing != nullptr)
    {
        m_mapping = MMF_NEW(CBaseMediaCustomMapping, MMF_TAG_WRITER_OBJECT);
    }
    else
    {
        m_mapping = MMF_NEW(CBaseMediaOneToOneMapping, MMF_TAG_WRITER_OBJECT);
    }
    // From here, each step runs only if all earlier ones succeeded. A step that fails without
    // storing a code leaves FailOpen to answer MMF_ERROR_IO.
    bool ok = m_params != nullptr && m_mapping != nullptr;
    if (!ok)
    {
        Fail(MMF_ERROR_NO_MEMORY);
    }
    ok = ok && (existing != nullptr ? m_params->LoadFromExistingFile(*existing) : m_params->ApplyParameters(params));
    if (ok)
    {
        m_writer = MMF_NEW(CBaseMediaWriterFormatObject, MMF_TAG_WRITER_OBJECT, kSpecMaskAll, m_fragmentMode,
                           *m_streams, &m_plainStreams, *m_allocator, nullptr, *m_params, *this);
        ok = m_writer != nullptr;
        if (!ok)
        {
            Fail(MMF_ERROR_NO_MEMORY);
        }
    }
    // The mapping is attached before the writer loads the existing file or initializes, since both
    // use track ids.
    ok = ok && m_writer->SetTrackIdMapping(m_mapping) &&
         (existing != nullptr ? m_writer->LoadExistingFile(*existing, params) : m_writer->Initialize(params));
    return ok ? MMF_OK : FailOpen();
}

// Close(0) first lets one object be reopened; the error is cleared only afterwards, because Close
// may store one. Only the low byte of mode counts: 0x102 means a new file, 0x103 a reopened one,
// and anything else is refused.
uint32_t CBaseMediaWriterInterfaceObject::Open(const char* name, uint32_t fileType, uint32_t mode,
                                               CStreamsInfo* streams, CParamsContainer* params)
{
    Close(0);
    m_fileType = fileType;
    SetError(MMF_OK, 0);
    const uint32_t lowMode = mode & 0xFF;
    if (lowMode != 2 && lowMode != 3)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (lowMode == 2)
    {
        const uint32_t code = BuildWriter(fileType, streams, params);
        if (code != MMF_OK)
        {
            return code;
        }
    }
    CBaseMediaReaderInterfaceObject* reader = nullptr;
    if (lowMode == 3)
    {
        // The file as it stands, read by the library's reader: the caller's
        // description takes its streams.
        reader = MMF_NEW(CBaseMediaReaderInterfaceObject, MMF_TAG_READER_OBJECT);
        if (reader == nullptr)
        {
            return Fail(MMF_ERROR_NO_MEMORY);
        }
        // The reader opens the file in read mode 1 with no parameters; on failure its code and
        // detail become this object's.
        const uint32_t opened = reader->Open(name, fileType, 1, streams, nullptr);
        if (opened != MMF_OK)
        {
            SetError(opened, reader->GetDeviceSpecificCode());
            MMF_DELETE(reader);
            return opened;
        }
        const uint32_t code = BuildWriter(fileType, streams, params, reader);
        if (code != MMF_OK)
        {
            // BuildWriter has already closed this object's parts; only the reader is left to free.
            reader->Close(0);
            MMF_DELETE(reader);
            return code;
        }
    }
    // The file composer is built the same way for both new and reopened files.
    m_composer = MMF_NEW(CStandardBaseMediaFileComposer, MMF_TAG_WRITER_OBJECT, *m_streams, *m_mapping, *m_params,
                         *m_writer, *this);
    bool ok = m_composer != nullptr;
    if (!ok)
    {
        Fail(MMF_ERROR_NO_MEMORY);
    }
    // A reopened file's composer takes its state from the reader. The reader is then closed and
    // freed in every case, before the composer opens the file by name.
    ok = ok && (reader != nullptr ? m_composer->OpenExistingFile(*reader, params) : m_composer->OpenNewFile(params));
    if (reader != nullptr)
    {
        const uint32_t closed = reader->Close(0);
        MMF_DELETE(reader);
        // A close failure of the reader counts only if everything else succeeded, so it cannot
        // hide an earlier error.
        if (ok && closed != MMF_OK)
        {
            SetError(closed, 0);
            ok = false;
        }
    }
    // Leftover parameters are applied after the composer exists, so kParamBufferSize can reach it.
    // At this point m_headerWritten is still false, so custom-box parameters are accepted for both
    // modes.
    if (!ok || !ApplyUnusedParameters(params) || !m_composer->OpenFile(name, lowMode))
    {
        return FailOpen();
    }
    // The file header of a reopened file is there already.
    m_headerWritten = lowMode == 3;
    return MMF_OK;
}

// Sets up fragmented output: the file type is fixed at 2 and fragment mode is set before
// BuildWriter. No file composer is built, so a leftover kParamBufferSize fails this open.
uint32_t CBaseMediaWriterInterfaceObject::OpenDataThreads(uint32_t referenceStream, CStreamsInfo* streams,
                                                          CMMFDataThreadsObject* threads, CParamsContainer* params)
{
    Close(0);
    SetError(MMF_OK, 0);
    m_fileType = 2;
    m_referenceStream = referenceStream;
    m_fragmentMode = true;
    // A missing threads object is reported as MMF_ERROR_SYNC.
    if (threads == nullptr)
    {
        Fail(MMF_ERROR_SYNC);
        return FailOpen();
    }
    const uint32_t code = BuildWriter(m_fileType, streams, params);
    if (code != MMF_OK)
    {
        return code;
    }
    m_fragments = MMF_NEW(CBaseMediaFragmentWriter, MMF_TAG_WRITER_OBJECT, referenceStream, *m_streams, *m_allocator,
                          nullptr, *m_params, *this);
    if (m_fragments == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return FailOpen();
    }
    if (!m_fragments->Initialize(m_mapping) || !m_fragments->Open(params))
    {
        return FailOpen();
    }
    m_segments = MMF_NEW(CBaseMediaSegmentComposer, MMF_TAG_WRITER_OBJECT, *m_streams, *m_mapping, *m_params,
                         *m_writer, *m_fragments, *threads, *this);
    if (m_segments == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return FailOpen();
    }
    // The segment composer takes its header source before leftover parameters are applied and
    // before it opens.
    m_segments->TakeSegmentHeaderSource(params);
    if (!ApplyUnusedParameters(params))
    {
        return FailOpen();
    }
    const uint32_t opened = m_segments->Open();
    if (opened != MMF_OK)
    {
        // A code already stored by the segment composer is kept; the returned code is used only
        // when none was stored.
        if (m_errorCode == MMF_OK) SetError(opened, 0);
        return FailOpen();
    }
    return MMF_OK;
}

// Passes each parameter not yet marked used to SetParameter. The first failure stores its code
// with the parameter id as detail and stops the loop, leaving later parameters unapplied.
bool CBaseMediaWriterInterfaceObject::ApplyUnusedParameters(CParamsContainer* params)
{
    for (uint32_t i = 0; params != nullptr && i < params->GetCount(); ++i)
    {
        if (params->IsUsed(i) != 0)
        {
            continue;
        }
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        // These two are skipped here because their composers read them.
        if (id == kParamSegments || id == PARAM_MOVIE_RESERVE)
        {
            continue;  // read by their composers only
        }
        const uint32_t code = SetParameter(id, value);
        if (code != MMF_OK)
        {
            SetError(code, id);
            return false;
        }
    }
    return true;
}

// value is a plain number or a pointer to a record, depending on id. Every id needs the format
// writer, so this always fails before an open.
uint32_t CBaseMediaWriterInterfaceObject::SetParameter(uint32_t id, uintptr_t value)
{
    if (m_writer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    switch (id)
    {
    case kParamFileCustomBox:
    case kParamTrackCustomBox:
        // Boxes of the file start are written with the header: afterwards
        // the parameter has nothing to change.
        if (m_headerWritten || m_fragmentMode)
        {
            return Fail(MMF_ERROR_NOT_AVAILABLE);
        }
        return Result(m_writer->SetCustomBoxParameter(id, value));
    // These four take a pointer to two uint32_t words. A zero value is refused as an unknown
    // parameter. PARAM_LAST_SAMPLE_DURATION is refused as not available outside fragment mode.
    // Example: chunk alignment with value 0 gives MMF_ERROR_UNKNOWN_PARAMETER.
    case PARAM_SAMPLES_PER_CHUNK:
    case PARAM_CHUNK_ALIGNMENT:
    case PARAM_PACKET_TIME_SCALE:
    case PARAM_LAST_SAMPLE_DURATION:
    {
        if ((id == PARAM_LAST_SAMPLE_DURATION && !m_fragmentMode) || value == 0)
        {
            return Fail(id == PARAM_LAST_SAMPLE_DURATION ? MMF_ERROR_NOT_AVAILABLE : MMF_ERROR_UNKNOWN_PARAMETER);
        }
        const bool chunking = id == PARAM_SAMPLES_PER_CHUNK || id == PARAM_CHUNK_ALIGNMENT;
        if (chunking && m_fragmentMode)
        {
            // Fragments have no chunks: refused before anything changes.
            return Fail(MMF_ERROR_NOT_AVAILABLE);
        }
        const uint32_t* pair = reinterpret_cast<const uint32_t*>(value);
        if (!m_params->SetParameter(id, SBaseMediaParamValue{pair[0], pair[1]}))
        {
            return Result(false);
        }
        // A chunking value reaches every chunk table at once, so that the
        // next chunk follows it whenever the parameter comes.
        return chunking ? Result(m_writer->ReloadChunkingParameter(id)) : MMF_OK;
    }
    case kParamSpecWriters:
    case kParamLengthPrefixed:
    {
        bool handled = false;
        // 6 hands its record on; 17 is a number.
        const uintptr_t number =
            id == kParamSpecWriters ? value : (value != 0 ? *reinterpret_cast<const uint32_t*>(value) : 0);
        if (!m_writer->SetParameter(id, number, &handled))
        {
            return Result(false);
        }
        return handled ? MMF_OK : Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    case kParamKeyValue:
    {
        // {value, key}
        const uint32_t* pair = reinterpret_cast<const uint32_t*>(value);
        if (pair == nullptr)
        {
            return Fail(MMF_ERROR_UNKNOWN_PARAMETER);
        }
        // Stored under pair[1] with pair[0] as its value; GetMappedValue reads it back.
        const uint32_t code = m_map.Set(&pair[1], &pair[0]);
        return code == MMF_OK ? MMF_OK : Fail(code);
    }
    case kParamBufferSize:
        // The buffer size goes only to the file composer, so it is refused before the composer
        // exists and for fragmented output.
        if (m_composer == nullptr || m_fragmentMode)
        {
            return Fail(MMF_ERROR_NOT_AVAILABLE);
        }
        m_composer->SetBufferSize(static_cast<uint32_t>(value));
        return MMF_OK;
    case 10:
    case 11:
    {
        // The QuickTime preview: its flag and the JPEG record.
        bool handled = false;
        if (m_fragmentMode)
        {
            return Fail(MMF_ERROR_NOT_AVAILABLE);
        }
        if (!m_writer->SetFileParameter(id, value, &handled))
        {
            return Result(false);
        }
        return handled ? MMF_OK : Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    default:
        return Fail(MMF_ERROR_UNKNOWN_PARAMETER);
    }
}

// Both composers are closed even when the first fails, because the segment close is evaluated
// before `&& ok`. The result is fixed before anything is freed. Users are deleted before what they
// reference: the composers before the writer, and the allocator last. The error code and file type
// are left as they are.
uint32_t CBaseMediaWriterInterfaceObject::Close(uint32_t flags)
{
    bool ok = true;
    if (m_composer != nullptr)
    {
        ok = m_composer->Close(flags);
    }
    if (m_segments != nullptr)
    {
        ok = m_segments->Close(flags) && ok;
    }
    const uint32_t result = ok ? MMF_OK : Result(false);
    if (m_plainStreams.release != nullptr)
    {
        m_plainStreams.release(&m_plainStreams);
    }
    m_plainStreams = SMMFApiStreamsInfo{};
    MMF_DELETE(m_composer);
    m_composer = nullptr;
    MMF_DELETE(m_segments);
    m_segments = nullptr;
    MMF_DELETE(m_writer);
    m_writer = nullptr;
    MMF_DELETE(m_fragments);
    m_fragments = nullptr;
    MMF_DELETE(m_params);
    m_params = nullptr;
    MMF_DELETE(m_mapping);
    m_mapping = nullptr;
    MMF_DELETE(m_streams);
    m_streams = nullptr;
    MMF_DELETE(m_allocator);
    m_allocator = nullptr;
    m_headerWritten = false;
    m_fragmentMode = false;
    m_referenceStream = 0xFFFFFFFF;
    return result;
}

// out must point at a uint64_t for every id. Ids 13 and 14 are answered by the params and all
// others by the writer. out is written only on success.
uint32_t CBaseMediaWriterInterfaceObject::GetCaps(uint32_t id, uint32_t arg, void* out)
{
    if (m_writer == nullptr || out == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    uint64_t value = 0;
    bool handled = true;
    bool ok = true;
    if (id == 13 || id == 14)
    {
        ok = m_params->GetVideoTimingParameter(id, arg, value);
    }
    else
    {
        ok = m_writer->GetCaps(id, arg, value, handled);
    }
    if (!ok)
    {
        return Result(false);
    }
    if (!handled)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    *static_cast<uint64_t*>(out) = value;
    return MMF_OK;
}

// Keeps the low 32 bits: 0x100000002 gives 2. Any failure gives 0, which cannot be told apart from
// a real 0.
uint32_t CBaseMediaWriterInterfaceObject::GetCapsValue(uint32_t id, uint32_t arg)
{
    return static_cast<uint32_t>(GetCapsValue64(id, arg));
}

uint64_t CBaseMediaWriterInterfaceObject::GetCapsValue64(uint32_t id, uint32_t arg)
{
    uint64_t value = 0;
    return GetCaps(id, arg, &value) == MMF_OK ? value : 0;
}

// Answers 0xFFFFFFFF when no value was stored for the key; otherwise the stored four bytes are
// copied out.
uint32_t CBaseMediaWriterInterfaceObject::GetMappedValue(uint32_t key) const
{
    const void* value = m_map.Find(&key);
    if (value == nullptr)
    {
        return 0xFFFFFFFF;
    }
    uint32_t answer = 0;
    std::memcpy(&answer, value, sizeof(answer));
    return answer;
}

// Refused for fragmented output. The stream's packet time scale comes from the params and is
// checked before the writer walks its sample table.
uint32_t CBaseMediaWriterInterfaceObject::WalkSampleTimes(uint32_t stream, uint32_t count, const uint64_t* times,
                                                          uint32_t* results)
{
    uint32_t scale = 0;
    if (m_writer == nullptr || m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (!m_params->GetPacketTimeScaleChecked(stream, scale))
    {
        return Result(false);
    }
    return Result(m_writer->WalkSampleTimes(stream, scale, count, times, results));
}

uint32_t CBaseMediaWriterInterfaceObject::WalkSampleTimesBackward(uint32_t count, uint32_t stream,
                                                                  const uint32_t* numbers, uint64_t* results)
{
    uint32_t scale = 0;
    if (m_writer == nullptr || m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (!m_params->GetPacketTimeScaleChecked(stream, scale))
    {
        return Result(false);
    }
    return Result(m_writer->WalkSampleTimesBackward(stream, scale, count, numbers, results));
}

uint32_t CBaseMediaWriterInterfaceObject::CreateStreamsInfo(CStreamsInfo** out)
{
    CMMFApi* api = MMFApiGetInstance();
    if (out == nullptr || api == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    *out = api->CreateStreamsInfo();
    return *out != nullptr ? MMF_OK : Fail(MMF_ERROR_NO_MEMORY);
}

// The writer says whether it knows the field; an unknown field gives not available.
uint32_t CBaseMediaWriterInterfaceObject::SetBoxFieldValue(int32_t stream, uint32_t field, const SMMFValue& value)
{
    if (m_writer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    bool handled = false;
    if (!m_writer->ApplyBoxFieldValue(stream, field, value, handled))
    {
        return Result(false);
    }
    return handled ? MMF_OK : Fail(MMF_ERROR_NOT_AVAILABLE);
}

uint32_t CBaseMediaWriterInterfaceObject::ControlFsFile(uint32_t command, const uint32_t* maskAndValue)
{
    if (m_composer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    return Result(m_composer->ControlFsFile(command, maskAndValue));
}

// count is set even on failure, to 0. A missing file-level writer gives not available even when
// the fragment writer answered.
uint32_t CBaseMediaWriterInterfaceObject::GetSampleCount(uint32_t stream, uint64_t* count)
{
    // The samples of a fragmented output are all the fragment writer's: the
    // file-level writer keeps none.
    uint64_t value = 0;
    const bool ok = m_fragments != nullptr ? m_fragments->GetSampleCount(stream, value)
                                           : m_writer != nullptr && m_writer->GetSampleCount(stream, value);
    if (count != nullptr)
    {
        *count = ok ? value : 0;
    }
    return m_writer == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE) : Result(ok);
}

// Fragments keep no chunks, so the count is refused in fragment mode.
uint32_t CBaseMediaWriterInterfaceObject::GetChunkCount(uint32_t stream, uint32_t* count)
{
    if (m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    uint32_t value = 0;
    const bool ok = m_writer != nullptr && m_writer->GetChunkCount(stream, value);
    if (count != nullptr)
    {
        *count = ok ? value : 0;
    }
    return m_writer == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE) : Result(ok);
}

// 0 while no file composer exists.
uint32_t CBaseMediaWriterInterfaceObject::GetFileNameSize() const
{
    return m_composer != nullptr ? m_composer->GetFileNameSize() : 0;
}

uint32_t CBaseMediaWriterInterfaceObject::GetFileName(char* buffer, uint32_t size)
{
    if (m_composer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    return Result(m_composer->GetFileName(buffer, size));
}

// Uses the file composer, or else the segment composer. A second call is refused, because
// WritePacket relies on the header coming first exactly once.
uint32_t CBaseMediaWriterInterfaceObject::WriteHeader()
{
    CBaseMediaFileComposer* composer =
        m_composer != nullptr ? static_cast<CBaseMediaFileComposer*>(m_composer) : m_segments;
    if (composer == nullptr || m_headerWritten)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (!composer->WriteFileHeader())
    {
        return Result(false);
    }
    m_headerWritten = true;
    return MMF_OK;
}

uint32_t CBaseMediaWriterInterfaceObject::WritePacket(const MMF::SMediaPacketInfo* packet)
{
    if ((m_composer == nullptr && m_segments == nullptr) || !m_headerWritten || packet == nullptr)
    {
        // Media data follows the file header; nothing goes in front of it.
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    // The index is checked against the stream copy, which includes any text stream added later.
    if (packet->streamIndex >= m_streams->GetCount())
    {
        return Fail(MMF_ERROR_BAD_STREAM_INDEX);
    }
    // The packet is converted into the member m_packet, which is reused on every call.
    if (!m_params->GetBaseMediaPacketInfo(*packet, m_packet))
    {
        return Result(false);
    }
    if (m_fragmentMode)
    {
        const SBaseMediaFragmentPacket fragment{packet->streamIndex, m_packet.dts, m_packet.pts,
                                                m_packet.IsKeyFrame() ? MMF_PACKET_FLAG_KEY_FRAME : 0u,
                                                m_packet.data, m_packet.GetSize()};
        return Result(m_segments->BeginMediaData() && m_fragments->AddPacket(fragment));
    }
    // BeginMediaData comes before every sample, on both paths.
    return Result(m_composer->BeginMediaData() && m_writer->WriteSample(m_packet));
}

// Available only for the file composer; fragmented output is refused.
uint32_t CBaseMediaWriterInterfaceObject::GetSizes(uint64_t* pendingBytes, uint64_t* fileSize)
{
    if (m_composer == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    return Result(m_composer->GetSizes(pendingBytes, fileSize));
}

// Editing earlier samples needs the file-level sample tables, so fragment mode is refused.
uint32_t CBaseMediaWriterInterfaceObject::DeleteLastSamples(uint32_t stream, uint64_t count)
{
    if (m_writer == nullptr || m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    return Result(m_writer->DeleteLastSamples(stream, count));
}

uint32_t CBaseMediaWriterInterfaceObject::OverwriteLastSamples(uint32_t stream, uint64_t count, uint8_t fill)
{
    if (m_writer == nullptr || m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    return Result(m_writer->OverwriteLastSamples(stream, count, fill));
}

// Appends a text stream to the copy, then gives it params state and a composer track, in that
// order; all three steps must succeed for the call to succeed.
uint32_t CBaseMediaWriterInterfaceObject::AddTextStream()
{
    if (m_writer == nullptr || m_composer == nullptr || m_fragmentMode)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    SStreamInfo text;
    if (text.CreateBuffers() != MMF_OK)
    {
        return Fail(MMF_ERROR_NO_MEMORY);
    }
    text.streamType = MMF_LIB_STREAM_TYPE_TEXT;
    const uint32_t code = m_streams->AddStream(text);
    if (code != MMF_OK)
    {
        return Fail(code);
    }
    // The new stream's track id is the next one (one-to-one mapping).
    return Result(m_params->AddStreamState() && m_composer->AddTrack());
}

// This and the segment calls below exist only for fragmented output opened by OpenDataThreads.
uint32_t CBaseMediaWriterInterfaceObject::FlushTrackData()
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE) : Result(m_segments->FlushTrackData());
}

uint32_t CBaseMediaWriterInterfaceObject::NewFragment()
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE) : Result(m_segments->NewFragment());
}

uint32_t CBaseMediaWriterInterfaceObject::GetInitializationData(uint32_t* firstBlock)
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE) : Result(m_segments->GetInitializationData(firstBlock));
}

// Only maximumDts from the record is used.
uint32_t CBaseMediaWriterInterfaceObject::SetSegmentInfo(const SFragmentSegmentInfo* record)
{
    if (m_fragments == nullptr)
    {
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    if (record == nullptr)
    {
        return Fail(MMF_ERROR_SEGMENT_RECORD);
    }
    return Result(m_fragments->SetMaximumDts(record->maximumDts));
}

uint32_t CBaseMediaWriterInterfaceObject::SplitSegmentBeforePacket(bool exact, uint64_t pts, uint64_t dts,
                                                                   uint32_t* firstBlock)
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE)
                                 : Result(m_segments->NewSegmentBeforePacket(exact, pts, dts, firstBlock));
}

uint32_t CBaseMediaWriterInterfaceObject::EndSegmentAfterLastPacket(const uint64_t* endLimit,
                                                                    const uint32_t* durationLimit,
                                                                    uint32_t* firstBlock)
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE)
                                 : Result(m_segments->NewSegmentAfterLastPacket(endLimit, durationLimit, firstBlock));
}

uint32_t CBaseMediaWriterInterfaceObject::NewSegmentWithTimes(uint64_t start, uint64_t end, uint32_t* firstBlock)
{
    return m_segments == nullptr ? Fail(MMF_ERROR_NOT_AVAILABLE)
                                 : Result(m_segments->NewSegmentWithTimes(start, end, firstBlock));
}

// Without a segment composer, everything is closed and the call fails. Otherwise the segments are
// finished and freed before Close, so Close does not close them again. A finish failure takes
// precedence over a close failure.
uint32_t CBaseMediaWriterInterfaceObject::Finish(uint32_t* firstBlock)
{
    if (m_segments == nullptr)
    {
        Close(0);
        return Fail(MMF_ERROR_NOT_AVAILABLE);
    }
    const uint32_t finished = Result(m_segments->Finish(firstBlock));
    MMF_DELETE(m_segments);
    m_segments = nullptr;
    const uint32_t closed = Close(0);
    return finished != MMF_OK ? finished : closed;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
