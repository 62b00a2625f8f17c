/*
 * Combines the generic ISO base media reader with a chain of codec plug-ins chosen by a flag mask.
 * The reader object builds the file-level plug-ins in Initialize, then creates a per-track file
 * context holding each plug-in's track part, then builds each track and its codec track readers in
 * the same QuickTime, MP4, AVC, HEVC order. A track offers its single sample entry to the chain
 * until one plug-in claims it, and offers every other box to all plug-ins. H.264 units pass
 * through a NAL converter when the shared stream description is H.264. Value and parameter
 * requests go to the plug-ins first and fall back to the base classes.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/CBaseMediaReaderFormatObject.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/CNalStreamFormatConverter.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Allocation tag passed to every MMF_NEW in this file.
const uint32_t kTagFormat = 10;

// Gives the four-character alias written onto the claimed sample entry node; other kinds give
// nullptr, and the node's alias is then left unchanged.
const char* AliasOfKind(uint32_t kind)
{
    switch (kind)
    {
    case MMF_LIB_STREAM_TYPE_VIDEO: return "~vse";
    case MMF_LIB_STREAM_TYPE_AUDIO: return "~ase";
    case MMF_LIB_STREAM_TYPE_TEXT: return "~tse";
    default: return nullptr;
    }
}
} // namespace

// ------------------------------------------------------------ track context

CBaseMediaReaderFormatObjectTrackFileContext::CBaseMediaReaderFormatObjectTrackFileContext(CErrorReporting* errors,
                                                                                           uint32_t flagMask)
    : CBaseMediaReaderTrackFileContext(errors)
{
    // Each set bit adds one codec part. Once any allocation returns nullptr, m_complete turns
    // false and stays false, because the && keeps its earlier value. Parts made before the failure
    // stay and are freed by the destructor.
    if ((flagMask & READER_KIND_QUICKTIME) != 0)
        m_complete = (m_mov = MMF_NEW(CMovBoxesReaderTrackFileContext, kTagFormat)) != nullptr && m_complete;
    if ((flagMask & READER_KIND_MP4) != 0)
        m_complete = (m_mp4 = MMF_NEW(CSingleSpecBoxesReaderTrackFileContext, kTagFormat)) != nullptr && m_complete;
    if ((flagMask & READER_KIND_AVC) != 0)
        m_complete = (m_avc = MMF_NEW(CSingleSpecBoxesReaderTrackFileContext, kTagFormat)) != nullptr && m_complete;
    if ((flagMask & READER_KIND_HEVC) != 0)
        m_complete = (m_hevc = MMF_NEW(CSingleSpecBoxesReaderTrackFileContext, kTagFormat)) != nullptr && m_complete;
}

CBaseMediaReaderFormatObjectTrackFileContext::~CBaseMediaReaderFormatObjectTrackFileContext()
{
    // Parts whose bits were clear are still nullptr from their initializers.
    MMF_DELETE(m_mov);
    MMF_DELETE(m_mp4);
    MMF_DELETE(m_avc);
    MMF_DELETE(m_hevc);
}

void CBaseMediaReaderFormatObjectTrackFileContext::MarkLoaded()
{
    // The base state is marked first, then each part that exists, so the whole track context
    // reaches the loaded state in one call.
    CBaseMediaReaderTrackFileContext::MarkLoaded();
    if (m_mov != nullptr) m_mov->MarkLoaded();
    if (m_mp4 != nullptr) m_mp4->MarkLoaded();
    if (m_avc != nullptr) m_avc->MarkLoaded();
    if (m_hevc != nullptr) m_hevc->MarkLoaded();
}

// Only the codec parts are reset; the base context's state is not touched here.
void CBaseMediaReaderFormatObjectTrackFileContext::Reset()
{
    if (m_mov != nullptr) m_mov->Reset();
    if (m_mp4 != nullptr) m_mp4->Reset();
    if (m_avc != nullptr) m_avc->Reset();
    if (m_hevc != nullptr) m_hevc->Reset();
}

// ------------------------------------------------------------ track

CBaseMediaReaderFormatObjectTrack::CBaseMediaReaderFormatObjectTrack(
    uint32_t movieTimeScale, uint32_t trackIndex, CBaseMediaReaderFormatObjectTrackFileContext* context,
    CErrorReporting* errors, IO::CFileIO* io, CProviderOfTableAccessObject* provider)
    : CBaseMediaReaderTrack(movieTimeScale, trackIndex, context, errors, io, provider), m_formatContext(context)
{
}

CBaseMediaReaderFormatObjectTrack::~CBaseMediaReaderFormatObjectTrack()
{
    // m_chain holds copies of these same pointers, so the chain entries are not freed separately.
    MMF_DELETE(m_mov);
    MMF_DELETE(m_mp4);
    MMF_DELETE(m_avc);
    MMF_DELETE(m_hevc);
    MMF_DELETE(m_nal);
}

// Readers are appended to m_chain in the fixed order QuickTime, MP4, AVC, HEVC, so there are at
// most four, matching kMaxChain. CreateTrack passes the same mask that built the context, so
// m_formatContext->m_mov exists whenever the QuickTime bit is set.
bool CBaseMediaReaderFormatObjectTrack::CreateCodecReaders(uint32_t flagMask, CMovBoxesReader* fileMovReader)
{
    CErrorReporting* errors = GetErrorReporting();
    if ((flagMask & READER_KIND_QUICKTIME) != 0)
    {
        m_mov = MMF_NEW(CMovBoxesReaderTrack, kTagFormat, this, this, errors, m_formatContext->m_mov, fileMovReader);
        // Readers made before a failure stay owned by the track; CreateTrack then deletes the
        // track, which frees them.
        if (m_mov == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_mov;
    }
    if ((flagMask & READER_KIND_MP4) != 0)
    {
        m_mp4 = MMF_NEW(CMp4BoxesReaderTrack, kTagFormat, this, this, errors);
        if (m_mp4 == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_mp4;
    }
    if ((flagMask & READER_KIND_AVC) != 0)
    {
        m_avc = MMF_NEW(CAvcBoxesReaderTrack, kTagFormat, this, this, errors);
        if (m_avc == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_avc;
        // The converter takes the error reporter by reference, so without a reporter creation
        // stops here and returns false without setting an error.
        if (errors == nullptr) return false;
        // The converter exists only with the AVC bit; ReadCurrentUnit and SetParameter test m_nal
        // for this reason.
        m_nal = MMF_NEW(CNalStreamFormatConverter, kTagFormat, *errors);
        if (m_nal == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    }
    if ((flagMask & READER_KIND_HEVC) != 0)
    {
        m_hevc = MMF_NEW(CHevcBoxesReaderTrack, kTagFormat, this, this, errors);
        if (m_hevc == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_hevc;
    }
    return true;
}

// Reads the one entry's header, adds it under the stsd node and records its type. It then offers
// the entry to the chain until a plug-in claims it. When the claimer reports entry flags, every
// other plug-in receives them. The method ends with the file positioned size bytes after position,
// wherever the plug-ins stopped.
bool CBaseMediaReaderFormatObjectTrack::HandleSampleEntries(SBoxTreeNode* stsdNode, const SBoxPathElement& /*box*/,
                                                            uint32_t entryCount, uint64_t position, uint64_t size,
                                                            uint32_t depth)
{
    if (!CheckDepth(depth)) return false;
    IO::CFileIO& io = *GetFileIo();
    // One sample description per track is what the reader serves.
    if (entryCount != 1) return Fail(MMF_ERROR_ENTRY_COUNT);
    if (!io.SetPosition(position)) return false;
    SBoxPathElement entry{};
    uint64_t entrySize = 0;
    uint32_t headerSize = 0;
    if (!ReadBoxHeader(io, entry.type, &entrySize, &headerSize, size)) return false;
    // Example: an entry at 1000 with an 8-byte header and entrySize 100 gives payloadPosition
    // 1008, headerSize 8 and payloadSize 92.
    entry.payloadPosition = position + headerSize;
    entry.headerSize = headerSize;
    entry.payloadSize = entrySize - headerSize;
    SBoxTreeNode* node = GetBoxTree().AddBox(stsdNode, entry);
    if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);

    CBaseMediaReaderTrackFileContext* context = GetFileContext();
    // Kept so that a user of the file can name an entry no plug-in takes.
    memcpy(context->m_entryType, entry.type, sizeof(context->m_entryType));
    SStreamInfo* description = nullptr;
    uint32_t entryFlags = 0;
    // m_chainCount acts as the "nobody claimed" marker; a claim overwrites it with the plug-in's
    // index.
    uint32_t claimer = m_chainCount;
    bool result = false;
    for (uint32_t i = 0; i < m_chainCount; ++i)
    {
        bool claimed = false;
        // Each plug-in starts at the payload, because the previous one may have moved the file
        // position.
        if (!io.SetPosition(entry.payloadPosition)) return false;
        result = m_chain[i]->HandleSampleEntry(node, entry, 0, context->m_mediaKind, &description, &entryFlags,
                                               &claimed);
        // A claim ends the loop even when result is false, so the description can still be stored
        // before result is checked. A plug-in that fails without claiming stops the whole call.
        if (claimed)
        {
            claimer = i;
            break;
        }
        if (!result) return false;
    }
    // With an empty chain (mask 0) the loop never runs and this error is reported.
    if (claimer == m_chainCount) return Fail(MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED);
    // A description already in the context is kept; only the first one found is stored.
    if (description != nullptr && context->m_streamInfo == nullptr) context->m_streamInfo = description;
    if (!result) return false;
    // Set only once the claimer has succeeded.
    context->m_entryClaimed = 1;
    const char* alias = AliasOfKind(context->m_mediaKind);
    if (alias != nullptr) memcpy(node->alias, alias, 4);
    // The claimer is skipped. Each other plug-in is rewound to the payload before it gets the
    // flags, and the first failure stops the loop.
    if (entryFlags != 0)
    {
        for (uint32_t i = 0; i < m_chainCount; ++i)
        {
            if (i == claimer) continue;
            if (!io.SetPosition(entry.payloadPosition) || !m_chain[i]->HandleEntryHeader(entryFlags)) return false;
        }
    }
    return io.SetPosition(position + size);
}

// Every plug-in sees every box, each from the payload start. The handled flag is ignored, so
// several plug-ins can process the same box; the first failure stops the loop.
bool CBaseMediaReaderFormatObjectTrack::HandleCustomBox(SBoxTreeNode* node, const SBoxPathElement& box,
                                                        uint32_t /*depth*/)
{
    IO::CFileIO& io = *GetFileIo();
    for (uint32_t i = 0; i < m_chainCount; ++i)
    {
        bool handled = false;
        if (!io.SetPosition(box.payloadPosition)) return false;
        if (!m_chain[i]->HandleTrackBox(node, box, &handled)) return false;
    }
    return true;
}

// Only the QuickTime track reader is asked. It answers when it handles the id or when it fails;
// otherwise the base track answers.
bool CBaseMediaReaderFormatObjectTrack::GetTrackParameter(uint32_t id, uint64_t* value)
{
    if (m_mov != nullptr)
    {
        bool handled = false;
        bool ok = m_mov->GetTrackParameter(id, value, &handled);
        if (handled || !ok) return ok;
    }
    return CBaseMediaReaderTrack::GetTrackParameter(id, value);
}

bool CBaseMediaReaderFormatObjectTrack::ReadCurrentUnit(SBaseMediaReaderUnit* unit)
{
    // The description comes from the shared file context, so a reader that
    // did not parse the file itself converts as well.
    const SStreamInfo* info = GetFileContext()->m_streamInfo;
    if (m_nal == nullptr || info == nullptr || info->GetStreamInfoType() != MMF_H264_STREAM_INFO)
        return CBaseMediaReaderTrack::ReadCurrentUnit(unit);
    const SH264StreamInfo& stream = *static_cast<const SH264StreamInfo*>(info);

    uint64_t index = 0;
    if (!GetCurrentUnitIndex(&index)) return false;
    SNalReaderPacket packet = {nullptr, 0, index, 0};
    // GetParameterSetsSize fills packet.prefixSize, the room the converter needs ahead of the
    // sample data; its failure is reported as a malformed box.
    if (!m_nal->GetParameterSetsSize(stream, packet)) return Fail(MMF_ERROR_BOX_MALFORMED);
    // The parameter sets go between the caller's prefix and the sample.
    const uint32_t callerPrefix = unit->prefixLength;
    // Guards the sum against 32-bit wrap. For example, callerPrefix 0xFFFFFFF0 with prefixSize
    // 0x20 is rejected.
    if (packet.prefixSize > 0xFFFFFFFFu - callerPrefix) return Fail(MMF_ERROR_BOX_MALFORMED);
    // The base read leaves prefixLength bytes free ahead of the sample. The field is restored
    // right after, so the caller's unit keeps its own prefix length whether or not the read
    // worked.
    unit->prefixLength = callerPrefix + packet.prefixSize;
    const bool read = CBaseMediaReaderTrack::ReadCurrentUnit(unit);
    unit->prefixLength = callerPrefix;
    // A successful read with no data is returned as it is, with nothing to convert.
    if (!read || unit->data == nullptr) return read;

    // The converter sees the buffer from the end of the caller's prefix. For example, size 1034
    // with callerPrefix 4 gives packet.size 1030.
    packet.data = unit->data + callerPrefix;
    packet.size = unit->size - callerPrefix;
    if (!m_nal->ConvertToStartCodes(stream, packet))
    {
        // A NAL length that runs past the sample: nothing half-converted
        // goes out.
        ReleaseUnitData(unit->data);
        // The freed buffer is detached from the unit so the caller is not left holding it.
        unit->data = nullptr;
        return Fail(MMF_ERROR_BOX_MALFORMED);
    }
    return true;
}

// Only the NAL format id is accepted. A track without a converter accepts it and does nothing.
bool CBaseMediaReaderFormatObjectTrack::SetParameter(uint32_t id, uint32_t value)
{
    if (id != READER_PARAM_NAL_FORMAT) return UnsupportedOperation();
    if (m_nal == nullptr) return true;
    bool handled = false;
    return m_nal->SetParam(id, value, &handled);
}

// ------------------------------------------------------------ reader

CBaseMediaReaderFormatObject::CBaseMediaReaderFormatObject(CBaseMediaReaderFileContext& context, uint32_t flagMask,
                                                           uint32_t modeFlags, CErrorReporting& errors)
    : CBaseMediaReader(modeFlags, context, errors), m_flagMask(flagMask)
{
}

CBaseMediaReaderFormatObject::~CBaseMediaReaderFormatObject()
{
    // The tracks go first: the QuickTime track readers leave the file-level
    // one in their destructors.
    MMF_DELETE(m_tracks);
    // Cleared so the member does not keep the freed address for the rest of destruction.
    m_tracks = nullptr;
    MMF_DELETE(m_mov);
    MMF_DELETE(m_mp4);
    MMF_DELETE(m_avc);
    MMF_DELETE(m_hevc);
}

// The base reader is initialised first. The file-level plug-ins then follow the same mask order as
// the tracks' chains, so index i in both chains refers to the same codec kind.
bool CBaseMediaReaderFormatObject::Initialize(CParamsContainer* params)
{
    if (!CBaseMediaReader::Initialize(params)) return false;
    if ((m_flagMask & READER_KIND_QUICKTIME) != 0)
    {
        // Kept apart from the chain because CreateTrack hands it to each track's QuickTime reader.
        m_mov = MMF_NEW(CMovBoxesReader, kTagFormat, this, &m_errorReporting);
        if (m_mov == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_mov;
    }
    if ((m_flagMask & READER_KIND_MP4) != 0)
    {
        m_mp4 = MMF_NEW(CMp4BoxesReader, kTagFormat, this, &m_errorReporting);
        if (m_mp4 == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_mp4;
    }
    if ((m_flagMask & READER_KIND_AVC) != 0)
    {
        m_avc = MMF_NEW(CAvcBoxesReader, kTagFormat, this, &m_errorReporting);
        if (m_avc == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_avc;
    }
    if ((m_flagMask & READER_KIND_HEVC) != 0)
    {
        m_hevc = MMF_NEW(CHevcBoxesReader, kTagFormat, this, &m_errorReporting);
        if (m_hevc == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        m_chain[m_chainCount++] = m_hevc;
    }
    return true;
}

CBaseMediaReaderTrackFileContext* CBaseMediaReaderFormatObject::CreateTrackFileContext()
{
    CBaseMediaReaderFormatObjectTrackFileContext* context =
        MMF_NEW(CBaseMediaReaderFormatObjectTrackFileContext, kTagFormat, &m_errorReporting, m_flagMask);
    // A context that is only partly built is deleted, and the failure is reported as out of
    // memory.
    if (context == nullptr || !context->IsComplete())
    {
        MMF_DELETE(context);
        Fail(MMF_ERROR_NO_MEMORY);
        return nullptr;
    }
    return context;
}

// Uses m_mov as Initialize set it; before Initialize it is nullptr.
CBaseMediaReaderTrack* CBaseMediaReaderFormatObject::CreateTrack(uint32_t index,
                                                                 CBaseMediaReaderTrackFileContext* context)
{
    CBaseMediaReaderFormatObjectTrack* track =
        MMF_NEW(CBaseMediaReaderFormatObjectTrack, kTagFormat, m_context.m_movieTimeScale, index,
                static_cast<CBaseMediaReaderFormatObjectTrackFileContext*>(context), &m_errorReporting, m_parsingIo,
                m_tableProvider);
    if (track == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return nullptr;
    }
    // CreateTrackObjects runs before the codec readers are made. On failure the track is deleted,
    // and the error was already reported by the failing call.
    if (!track->CreateTrackObjects() || !track->CreateCodecReaders(m_flagMask, m_mov))
    {
        MMF_DELETE(track);
        return nullptr;
    }
    return track;
}

// The first plug-in that handles the type, or fails, ends the search. For example, if MP4 handles
// it, AVC and HEVC are not asked.
bool CBaseMediaReaderFormatObject::GetValue(uint32_t type, uint32_t track, uint64_t* out)
{
    for (uint32_t i = 0; i < m_chainCount; ++i)
    {
        bool handled = false;
        bool ok = m_chain[i]->GetFileParameter(type, track, out, &handled);
        if (!ok || handled) return ok;
    }
    return CBaseMediaReader::GetValue(type, track, out);
}

bool CBaseMediaReaderFormatObject::SetParameter(uint32_t id, uint32_t value)
{
    // For the NAL format id the file-level base reader is not called.
    if (id != READER_PARAM_NAL_FORMAT) return CBaseMediaReader::SetParameter(id, value);
    // Tracks are set in index order, and a refusal leaves earlier tracks already changed. With no
    // tracks the call returns true. The cast relies on every track having come from CreateTrack.
    for (uint32_t i = 0; i < GetTrackCount(); ++i)
    {
        if (!static_cast<CBaseMediaReaderFormatObjectTrack*>(GetTrack(i))->SetParameter(id, value)) return false;
    }
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
