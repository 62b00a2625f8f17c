// Continuing a file written before: the stored movie header and tracks are
// read back through the reader of that file, and new samples follow the old
// media data as if the file had never been closed.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"
#include "Library/ContainerLibs/MMF/MMFSync.h"
#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/CCustomBoxConfigurations.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// Rebuilds the writer's state from a file being continued, in a fixed order: initialize, read the
// movie header, find the media data box, check the track count, create the tracks, register
// parameter custom boxes, apply field values, then add the custom box positions already in the
// file. Any failed step returns false at once, leaving the later steps undone.
bool CBaseMediaWriter::LoadExistingFile(CBaseMediaReaderInterfaceObject& reader, CParamsContainer* params)
{
    // m_trackIdMapping is checked here because CreateTracksFromFile records every track id in it
    // and does not test it for null.
    if (!OnInitialize() || m_trackIdMapping == nullptr || !LoadFileHeaderBoxes(reader))
    {
        return false;
    }
    const char* mdatCodes[1] = {"mdat"};
    const SBaseMediaBoxPath mdatPath{mdatCodes, 1, 0};
    SBaseMediaBoxInfo mdat{};
    // The last argument receives the box's sizes, which are needed below to tell a 16-byte header
    // from an 8-byte one.
    const uint32_t code = reader.GetBoxInfo(&mdatPath, -1, 0, &mdat);
    if (code != MMF_OK)
    {
        m_errors.SetError(code, reader.GetDeviceSpecificCode());
        return false;
    }
    // A plain box header is 8 bytes and a 64-bit size header is 16, so any size over 15 marks the
    // large form; ContinueMdat uses this to choose 16 or 8 as the fallback header size.
    m_mdatHeader64 = mdat.headerSize > 15;
    // When a 'wide' box sits before 'mdat', ContinueMdat starts the media area 8 bytes earlier so
    // that the area covers it.
    m_widePresent = reader.IsMdatAfterWide();

    // Tracks load their 'trak' by stream index: that holds only when the
    // reader described every 'trak' of the file.
    const char* trakCodes[2] = {"moov", "trak"};
    const SBaseMediaBoxPath trakPath{trakCodes, 2, 0};
    uint32_t traks = 0;
    // Counts 'trak' boxes by index until a lookup fails, stopping one past StreamCount. For
    // example, with 2 streams and 3 traks, indexes 0, 1 and 2 succeed, traks reaches 3, the bound
    // ends the loop, and the mismatch below reports 3.
    while (traks <= StreamCount() && reader.GetBoxInfo(&trakPath, -1, traks, nullptr) == MMF_OK)
    {
        ++traks;
    }
    if (traks != StreamCount())
    {
        // The detail value is the number of 'trak' boxes that were found.
        m_errors.SetError(MMF_ERROR_UNSUPPORTED_STREAM, traks);
        return false;
    }
    m_tracks = CreateTracksFromFile(reader);
    if (m_tracks == nullptr || !RegisterParameterCustomBoxes(params, true) || !ApplyBoxFieldValues(-1))
    {
        return false;
    }
    // The library-wide custom boxes that a continued file keeps: read back
    // from the file, file level first, then each track's (the file's tracks
    // are the streams, in order).
    CMMFApi* api = MMFApiGetInstance();
    // Without the API instance there are no library-wide configurations to restore, and the load
    // still counts as a success.
    if (api == nullptr)
    {
        return true;
    }
    CCustomBoxConfigurations& configurations = *api->GetCustomBoxConfigurations();
    if (!AddCustomBoxPositionsForExistingFile(configurations, m_customBoxContext, reader, -1, m_allocator))
    {
        return false;
    }
    // Each track is passed its own index so that its custom boxes are matched to its own 'trak'.
    for (uint32_t i = 0; i < m_tracks->GetCount(); ++i)
    {
        if (!(*m_tracks)[i]->AddCustomBoxPositionsForExistingFile(configurations, m_customBoxContext, reader,
                                                                  static_cast<int32_t>(i), m_allocator))
        {
            return false;
        }
    }
    return true;
}

bool CBaseMediaWriter::LoadFileHeaderBoxes(CBaseMediaReaderInterfaceObject& reader)
{
    // The movie header is the only file-level header box that is read back.
    return LoadMvhd(reader);
}

// Parses the 'mvhd' payload field by field, in stored order, into the writer's members. The first
// word holds the version in its top byte and the flags in the low 24 bits. The reader's stream is
// deleted on every path once it has been obtained.
bool CBaseMediaWriter::LoadMvhd(CBaseMediaReaderInterfaceObject& reader)
{
    const char* codes[2] = {"moov", "mvhd"};
    const SBaseMediaBoxPath path{codes, 2, 0};
    SBaseMediaBoxInfo box{};
    IO::CFileIO* io = nullptr;
    const uint32_t code = reader.GetBoxReader(&path, -1, 0, &box, &io);
    if (code != MMF_OK || io == nullptr)
    {
        // A success code with no stream is still a failure; it is reported as out of memory.
        m_errors.SetError(code != MMF_OK ? code : MMF_ERROR_NO_MEMORY, reader.GetDeviceSpecificCode());
        return false;
    }
    bool ok = false;
    uint32_t word = 0;
    // Four bytes are needed before the version can even be read.
    if (box.payloadSize < 4 || !io->ReadUInt32BE(word))
    {
        m_errors.SetError(MMF_ERROR_BOX_MALFORMED, 0);
    }
    else if ((word >> 24) > 1)
    {
        m_errors.SetError(MMF_ERROR_BOX_VERSION, 0);
    }
    else if (box.payloadSize < ((word >> 24) == 1 ? 112u : 100u))
    {
        m_errors.SetError(MMF_ERROR_BOX_MALFORMED, 0);
    }
    else
    {
        m_mvhdVersion = static_cast<uint8_t>(word >> 24);
        m_mvhdFlags = word & 0xFFFFFF;
        if (m_mvhdVersion == 1)
        {
            ok = io->ReadUInt64BE(m_creationTime) && io->ReadUInt64BE(m_modificationTime) &&
                 io->ReadUInt32BE(m_movieTimeScale) && io->ReadUInt64BE(m_mvhdDuration);
        }
        else
        {
            // In version 0 the times and the duration are 32-bit; they are widened into the 64-bit
            // members.
            uint32_t creation = 0, modification = 0, duration = 0;
            ok = io->ReadUInt32BE(creation) && io->ReadUInt32BE(modification) && io->ReadUInt32BE(m_movieTimeScale) &&
                 io->ReadUInt32BE(duration);
            m_creationTime = creation;
            m_modificationTime = modification;
            m_mvhdDuration = duration;
        }
        uint32_t rate = 0;
        uint16_t volume = 0;
        // Chaining on ok skips every later read once one read has failed.
        ok = ok && io->ReadUInt32BE(rate) && io->ReadUInt16BE(volume) && io->ReadUInt16BE(m_reserved1) &&
             io->ReadUInt32BE(m_reserved2[0]) && io->ReadUInt32BE(m_reserved2[1]);
        m_rate = static_cast<int32_t>(rate);
        m_volume = static_cast<int16_t>(volume);
        for (uint32_t i = 0; ok && i < 9; ++i)
        {
            uint32_t value = 0;
            ok = io->ReadUInt32BE(value);
            m_matrix[i] = static_cast<int32_t>(value);
        }
        for (uint32_t i = 0; ok && i < 6; ++i)
        {
            ok = io->ReadUInt32BE(m_preDefined[i]);
        }
        // The stream's error state is checked as well, after the last field.
        ok = ok && io->ReadUInt32BE(m_nextTrackId) && !io->HasError();
        // A zero movie time scale is refused as malformed even when every read succeeded.
        if (ok && m_movieTimeScale == 0)
        {
            m_errors.SetError(MMF_ERROR_BOX_MALFORMED, 0);
            ok = false;
        }
    }
    MMF_DELETE(io);
    return ok;
}

// Creates one writer track per stream and fills each one from the stored 'trak' at the same index.
// Each track id is then registered in m_trackIdMapping. On any failure the whole track list is
// deleted and null is returned.
CBaseMediaWriterTracks* CBaseMediaWriter::CreateTracksFromFile(CBaseMediaReaderInterfaceObject& reader)
{
    CBaseMediaWriterTracks* tracks = MMF_NEW(CBaseMediaWriterTracks, MMF_TAG_WRITER_OBJECT, m_errors);
    if (tracks == nullptr)
    {
        m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
        return nullptr;
    }
    for (uint32_t i = 0; i < StreamCount(); ++i)
    {
        // The track id and the media time scale come from the stored boxes.
        CBaseMediaWriterTrack* track = CreateTrack(i);
        if (track == nullptr || !tracks->AddTrack(track))
        {
            MMF_DELETE(tracks);
            return nullptr;
        }
        CBaseMediaStoredTrack stored(reader, i, m_errors);
        if (!track->InitializeForExistingFile(stored))
        {
            MMF_DELETE(tracks);
            return nullptr;
        }
        const uint32_t id = track->GetTrackId();
        // 0xFFFFFFFF means the id is not mapped yet; any other answer means an earlier track
        // already claimed this id.
        if (m_trackIdMapping->TrackIdToStreamIndex(id) != 0xFFFFFFFFu)
        {
            // Two tracks of one id cannot both be found again.
            m_errors.SetError(MMF_ERROR_BOX_MALFORMED, id);
            MMF_DELETE(tracks);
            return nullptr;
        }
        if (!m_trackIdMapping->AddPair(i, id))
        {
            m_errors.SetError(MMF_ERROR_NO_MEMORY, 0);
            MMF_DELETE(tracks);
            return nullptr;
        }
        // Raises the next track id past every stored id. For example, if mvhd gave 3 and the
        // tracks are 1 and 5, it ends at 6. An id of 0xFFFFFFFF is skipped so that adding 1 cannot
        // wrap to 0.
        m_nextTrackId = id >= m_nextTrackId && id != 0xFFFFFFFFu ? id + 1 : m_nextTrackId;
    }
    return tracks;
}

// Gives the smallest first-chunk offset among the tracks that have chunks. For example, tracks
// starting at 4096 and 1200 plus an empty track give 1200. With no chunks anywhere the offset
// stays 0 and the result is still true; only a failed query returns false.
bool CBaseMediaWriter::GetFirstChunkOffset(uint64_t& offset)
{
    offset = 0;
    bool found = false;
    for (uint32_t i = 0; m_tracks != nullptr && i < m_tracks->GetCount(); ++i)
    {
        CBaseMediaWriterTrack* track = (*m_tracks)[i];
        uint32_t chunks = 0;
        uint64_t first = 0;
        if (!track->GetChunkCount(chunks))
        {
            return false;
        }
        if (chunks == 0)
        {
            continue;
        }
        if (!track->GetFirstChunkOffset(first))
        {
            return false;
        }
        if (!found || first < offset)
        {
            offset = first;
            found = true;
        }
    }
    return true;
}

// Prepares appending to the existing 'mdat': it opens the media data component for append, records
// the reopen time, sets the box and area positions and the header size, and finds where the last
// stored chunk ends.
bool CBaseMediaWriter::ContinueMdat(uint64_t mdatPosition, uint64_t mdatEnd)
{
    if (m_composer == nullptr || m_mdatWriter == nullptr ||
        !m_composer->SetComponentAccessType(SBaseMediaFileComponentRef(BASE_MEDIA_FILE_COMPONENT_MEDIA_DATA),
                                            COMPONENT_ACCESS_APPEND))
    {
        return false;
    }
    // Seconds counted from 1904, the epoch used by ISO base media times; a non-positive result is
    // stored as 0.
    const int64_t now = MMFSecondsSinceYear(1904);
    m_reopenTime = now > 0 ? static_cast<uint64_t>(now) : 0;
    ComputeMoovSize();
    m_mdatBoxStart = mdatPosition;
    // With a 'wide' box the area begins 8 bytes before 'mdat'. For example, mdat at 1000 gives an
    // area start of 992, and the box sits 8 bytes into the area.
    m_mediaAreaStart = m_widePresent ? mdatPosition - 8 : mdatPosition;
    m_mdatOffsetInArea = m_widePresent ? 8 : 0;
    // This span runs from the start of the box, so it includes the header.
    m_bytesInMdat = mdatEnd - mdatPosition;
    // The header ends where the first chunk begins; a chunk offset outside
    // the box cannot say, and the stored header's own size stands.
    const uint64_t header = m_mdatHeader64 ? 16 : 8;
    uint64_t first = 0;
    if (!GetFirstChunkOffset(first))
    {
        return false;
    }
    m_mdatHeaderSize = static_cast<uint32_t>(header);
    // For example, with mdat at 1000, an 8-byte header and a first chunk at 1024, the header size
    // becomes 24. A first offset of 0 (no chunks), one past mdatEnd, or a gap over 32 bits keeps
    // the stored size.
    if (first >= mdatPosition + header && first <= mdatEnd && first - mdatPosition <= 0xFFFFFFFFull)
    {
        m_mdatHeaderSize = static_cast<uint32_t>(first - mdatPosition);
    }
    int32_t stream = -1;
    uint64_t offset = 0, end = 0;
    if (!FindLastChunk(stream, offset, end))
    {
        return false;
    }
    m_lastStreamIndex = stream;
    // A stream of -1 means no track has a chunk, so no sample end is kept.
    m_lastSampleEnd = stream == -1 ? 0 : end;
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
