// The tracks of a file being written, in the order of their 'trak' boxes.

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/MainComponentWriter.h"

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

// The list holds one pointer per track, and the tracks it points to are owned by this object.
CBaseMediaWriterTracks::CBaseMediaWriterTracks(CErrorReporting& errors)
    : m_tracks(MMF_TAG_WRITER_OBJECT, &errors, sizeof(void*), nullptr, 20, 20)
{
}

CBaseMediaWriterTracks::~CBaseMediaWriterTracks()
{
    // Every track is deleted before the list is cleared, so no pointer from operator[] or
    // GetTrackByTrackId may be used after destruction.
    for (uint32_t i = 0; i < m_tracks.GetCount(); ++i)
    {
        MMF_DELETE(static_cast<CBaseMediaWriterTrack*>(m_tracks.PointerAt(i)));
    }
    m_tracks.Clear();
}

// Ownership passes in either case: a track that cannot be inserted is deleted here, so a caller
// must not touch the pointer after a false return.
bool CBaseMediaWriterTracks::AddTrack(CBaseMediaWriterTrack* track)
{
    if (!m_tracks.Insert(-1, track))
    {
        MMF_DELETE(track);
        return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::SetComposerAllTracks(CBaseMediaFileComposer* composer)
{
    // Stops at the first track that fails. Tracks before it keep the composer they were given.
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->SetComposer(composer)) return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::BindComposerAllTracks(CBaseMediaFileComposer* composer)
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->BindComposer(composer)) return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::WriteSampleAllTracks(SBaseMediaPacketInfo& sample, uint32_t trackId)
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        CBaseMediaWriterTrack* track = (*this)[i];
        // Only the track with the matching id takes the sample, and every other track closes its
        // current chunk. A failure stops the loop, leaving later tracks untouched.
        const bool result = track->GetTrackId() == trackId ? track->AddSample(sample) : track->CloseCurrentChunk();
        if (!result) return false;
    }
    return true;
}

uint64_t CBaseMediaWriterTracks::GetTotalTrakSize()
{
    uint64_t sum = 0;
    // The sum is of per-track estimates. No track is written by this call.
    for (uint32_t i = 0; i < GetCount(); ++i) sum += (*this)[i]->EstimateTrackBoxesSize();
    return sum;
}

uint64_t CBaseMediaWriterTracks::GetTotalTablesSize()
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < GetCount(); ++i) sum += (*this)[i]->GetTablesSize();
    return sum;
}

bool CBaseMediaWriterTracks::WriteAllTraks()
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->WriteTrak()) return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::WriteAllTrex()
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->WriteTrex()) return false;
    }
    return true;
}

// Every track gets the same kind, and an unknown kind fails at the first track, which sets the
// error there.
bool CBaseMediaWriterTracks::ForwardKindToAllTracks(uint32_t kind)
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->ReloadChunkingParameter(kind)) return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::NotifyMdatMovedAllTracks(uint64_t oldBase, uint64_t newBase)
{
    bool result = true;
    // The call is placed before `&& result` so every track is told of the move even after one
    // fails. The call returns false if any track failed.
    for (uint32_t i = 0; i < GetCount(); ++i) result = (*this)[i]->SetChunkBaseOffset(oldBase, newBase) && result;
    return result;
}

bool CBaseMediaWriterTracks::FinishAllTracks(void* context)
{
    // This only hands the context to each track's SetCustomBoxContext, stopping at the first
    // failure.
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        if (!(*this)[i]->SetCustomBoxContext(context)) return false;
    }
    return true;
}

bool CBaseMediaWriterTracks::AnyTrackHasSamples()
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        // True as soon as one track reports added samples; false for an empty list.
        if ((*this)[i]->GetSamplesAddedFlag()) return true;
    }
    return false;
}

CBaseMediaWriterTrack* CBaseMediaWriterTracks::operator[](uint32_t index) const
{
    // The strong assert guards the index. GetTrackByTrackId is the lookup that tolerates a missing
    // track.
    MMF_STRONG_ASSERT(index < m_tracks.GetCount());
    return static_cast<CBaseMediaWriterTrack*>(m_tracks.PointerAt(index));
}

CBaseMediaWriterTrack* CBaseMediaWriterTracks::GetTrackByTrackId(uint32_t trackId) const
{
    for (uint32_t i = 0; i < GetCount(); ++i)
    {
        // Returns the first track with the id, or null when none has it.
        if ((*this)[i]->GetTrackId() == trackId) return (*this)[i];
    }
    return nullptr;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
