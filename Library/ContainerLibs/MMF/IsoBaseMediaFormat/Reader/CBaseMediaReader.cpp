/*
 * Parses an ISO base media file once into a shared file context. The context holds a box tree
 * under a pseudo root box that covers the file from the current position, the mvhd times and time
 * scale, one track context and track reader per trak, and the stream list. A later reader whose
 * context is already parsed only rebuilds its track readers from that context. Track index i names
 * the same entry among the track readers, the track contexts and the usable flags, and only
 * flagged tracks answer track queries. Registered custom boxes are copied out afterwards and kept
 * until they are released or freed.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Reader/CBaseMediaReader.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFApi.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {
// Allocation tags of the reader's own objects.
const uint32_t kTagWork = 6;
const uint32_t kTagCustomBoxes = 8;
const uint32_t kTagTrackContext = 10;
const uint32_t kWorkIoSize = 1024;

// Compares only the four type bytes, so the type needs no terminator and box.type is never treated
// as a string.
bool IsType(const SBoxPathElement& box, const char* type)
{
    return memcmp(box.type, type, 4) == 0;
}

// The next node of a pre-order walk below root (null after the last).
const SBoxTreeNode* NextNode(const SBoxTreeNode* node, const SBoxTreeNode* root)
{
    // Children come first; otherwise the walk climbs until a node below root has a next sibling.
    // Example: root with children A (which has child A1) and B gives A, A1, B, and then null once
    // the climb reaches root.
    if (node->firstChild != nullptr) return node->firstChild;
    while (node != nullptr && node != root)
    {
        if (node->next != nullptr) return node->next;
        node = node->parent;
    }
    return nullptr;
}

// The index-th node of tree (0 first, in document order) whose ancestry
// ends with the path.
const SBoxPathElement* FindInTree(CBoxTree& tree, const SBaseMediaBoxPath& path, uint32_t index)
{
    const SBoxTreeNode* root = tree.GetRoot();
    // An empty tree or an empty path matches nothing.
    if (root == nullptr || path.pathSize == 0 || path.path == nullptr) return nullptr;
    // The walk starts at root's first descendant, so the root pseudo box itself is never a match.
    for (const SBoxTreeNode* node = NextNode(root, root); node != nullptr; node = NextNode(node, root))
    {
        if (!tree.MatchPath(path, node, CBoxTree::MATCH_SUFFIX)) continue;
        // Post-decrement: index 0 answers the first match, and index 2 skips two matches and
        // answers the third.
        if (index-- == 0) return &node->element;
    }
    return nullptr;
}

void ReleasePlainStreams(SMMFApiStreamsInfo& plain)
{
    // Zeroing after the release leaves release null, so a second call on the same struct does
    // nothing.
    if (plain.release != nullptr) plain.release(&plain);
    memset(&plain, 0, sizeof(plain));
}
} // namespace

// ------------------------------------------------------------ file context

CBaseMediaReaderFileContext::CBaseMediaReaderFileContext()
    : m_trackContexts(kTagTrackContext, nullptr, sizeof(void*), nullptr, 10, 20),
      m_usable(kTagTrackContext, nullptr, sizeof(uint32_t), nullptr, 10, 20),
      m_movieVersion(0),
      m_creationTime(0),
      m_modificationTime(0),
      m_movieTimeScale(0),
      m_plainStreams{},
      m_parsed(false),
      m_streamsReady(false)
{
    // The result of Reset is what IsReady reports later.
    m_streamsReady = m_streams.Reset();
}

CBaseMediaReaderFileContext::~CBaseMediaReaderFileContext()
{
    // The context owns its track contexts, usable or not, and deletes each of them.
    for (uint32_t i = 0; i < m_trackContexts.GetCount(); ++i)
    {
        CBaseMediaReaderTrackFileContext* track = GetTrackContext(i);
        MMF_DELETE(track);
    }
    ReleasePlainStreams(m_plainStreams);
}

void CBaseMediaReaderFileContext::MarkLoaded()
{
    CFileContext::MarkLoaded();
    // Each track context is marked as loaded along with the file context.
    for (uint32_t i = 0; i < m_trackContexts.GetCount(); ++i) GetTrackContext(i)->MarkLoaded();
}

// ------------------------------------------------------------ custom boxes

CBaseMediaReaderCustomBoxInfo::~CBaseMediaReaderCustomBoxInfo()
{
    CCustomBoxPath::Free(m_path);
}

// ------------------------------------------------------------ tracks

CBaseMediaReaderTracks::CBaseMediaReaderTracks(CErrorReporting* errors)
    : m_tracks(kTagTrackContext, errors, sizeof(void*), nullptr, 5, 20)
{
}

CBaseMediaReaderTracks::~CBaseMediaReaderTracks()
{
    // Deletes only the track readers; the file context deletes the track contexts separately.
    for (uint32_t i = 0; i < m_tracks.GetCount(); ++i)
    {
        CBaseMediaReaderTrack* track = At(i);
        MMF_DELETE(track);
    }
}

// ------------------------------------------------------------ reader

CBaseMediaReader::CBaseMediaReader(uint32_t modeFlags, CBaseMediaReaderFileContext& context,
                                   CErrorReporting& errors)
    : CBaseMediaBoxBasicReader(&errors),
      m_errorReporting(errors),
      m_modeFlags(modeFlags),
      m_context(context),
      m_parsingIo(nullptr),
      m_packetIo(nullptr),
      m_tableProvider(nullptr),
      m_tracks(nullptr),
      m_started(false),
      m_ordering(ORDER_BY_DECODING_TIME),
      m_position(0),
      m_currentTrack(-1),
      m_forward(true),
      m_packetCountKnown(false),
      m_packetCount(0),
      m_walk(nullptr),
      m_workAllocator(nullptr),
      m_workIo(nullptr),
      m_customBoxAllocator(nullptr),
      m_excludedCustomBoxes(sizeof(uint32_t), kTagCustomBoxes, &errors),
      m_customBoxes(sizeof(void*), kTagCustomBoxes, &errors)
{
}

CBaseMediaReader::~CBaseMediaReader()
{
    // Custom box data is freed through m_customBoxAllocator, so this call must run before that
    // allocator is deleted below.
    FreeCustomBoxes();
    MMF_DELETE(m_tracks);
    MMF_FREE(m_walk);
    MMF_DELETE(m_workIo);
    MMF_DELETE(m_workAllocator);
    MMF_DELETE(m_customBoxAllocator);
}

// Always answers false, so a check can be written as a condition followed by a short-circuit or
// with Fail.
bool CBaseMediaReader::Fail(uint32_t code, uint32_t detail)
{
    m_errorReporting.SetError(code, detail);
    return false;
}

bool CBaseMediaReader::CheckTrack(uint32_t track)
{
    // An index past the end and a track that failed during parsing both report
    // MMF_ERROR_BAD_STREAM_INDEX.
    return (track < GetTrackCount() && m_context.IsTrackUsable(track)) || Fail(MMF_ERROR_BAD_STREAM_INDEX);
}

bool CBaseMediaReader::CreateWorkObjects()
{
    m_workAllocator = MMF_NEW(CBasicAllocator, kTagWork, kTagWork, &m_errorReporting);
    if (m_workAllocator == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    // The memory IO takes the work allocator made just above, so the two must be created in this
    // order.
    m_workIo = MMF_NEW(IO::CMemoryFileIO, kTagWork, kWorkIoSize, m_workAllocator, &m_errorReporting);
    return m_workIo != nullptr || Fail(MMF_ERROR_NO_MEMORY);
}

bool CBaseMediaReader::CreateTracks()
{
    m_tracks = MMF_NEW(CBaseMediaReaderTracks, kTagTrackContext, &m_errorReporting);
    return m_tracks != nullptr || Fail(MMF_ERROR_NO_MEMORY);
}

bool CBaseMediaReader::Initialize(CParamsContainer* params)
{
    // On failure, objects already made stay allocated until the destructor deletes them.
    if (!CreateWorkObjects() || !CreateTracks()) return false;
    m_customBoxAllocator = MMF_NEW(CBasicAllocator, kTagCustomBoxes, kTagCustomBoxes, &m_errorReporting);
    if (m_customBoxAllocator == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    // Without params there are no exclusions to record.
    if (params == nullptr) return true;
    for (uint32_t i = 0; i < params->GetCount(); ++i)
    {
        uint32_t id = 0;
        uintptr_t value = 0;
        params->Get(i, &id, &value);
        // Only exclusion ids are handled here. The qualified call runs this class's SetParameter
        // even when a subclass overrides it, and the pointer-sized value is cut to 32 bits.
        if (id == READER_PARAM_EXCLUDE_CUSTOM_BOX && !CBaseMediaReader::SetParameter(id, static_cast<uint32_t>(value)))
            return false;
    }
    return true;
}

bool CBaseMediaReader::SetParameter(uint32_t id, uint32_t value)
{
    // Every other id reports MMF_ERROR_UNKNOWN_PARAMETER.
    if (id != READER_PARAM_EXCLUDE_CUSTOM_BOX) return Fail(MMF_ERROR_UNKNOWN_PARAMETER);
    // Records a configuration id that ReadCustomBoxes later skips through IsCustomBoxExcluded.
    return m_excludedCustomBoxes.AddUInt32(value);
}

bool CBaseMediaReader::LoadFromFileIO(IO::CFileIO* parsingIo, CProviderOfTableAccessObject* provider)
{
    // Both pointers are kept, and each track created below receives these same pointers.
    m_parsingIo = parsingIo;
    m_tableProvider = provider;
    // Both paths append to m_tracks, so Initialize must already have created it.
    bool loaded = m_context.m_parsed ? CreateTracksFromFileContext() : LoadFile();
    if (!loaded) return false;
    // Custom boxes need the box tree and the plain stream copy, so they are read only after
    // loading has succeeded.
    if ((m_modeFlags & kReadCustomBoxesMode) != 0) return ReadCustomBoxes();
    return true;
}

bool CBaseMediaReader::LoadFile()
{
    uint64_t start = 0;
    uint64_t size = 0;
    // Parsing starts at the IO's current position, not at offset zero.
    if (!m_parsingIo->GetPosition(start) || !m_parsingIo->GetSize(size)) return false;
    // A size below the start is clamped, so the root payload becomes zero bytes instead of
    // wrapping. Example: start 100 and size 1100 give a root payload of 1000 bytes.
    if (size < start) size = start;
    SBoxPathElement root{};
    memcpy(root.type, "root", 4);
    root.payloadPosition = start;
    root.payloadSize = size - start;
    // The pseudo root has no parent, and every top-level box is added beneath it.
    SBoxTreeNode* rootNode = m_context.m_boxTree.AddBox(nullptr, root);
    if (rootNode == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    // rootNode is the context pointer that HandleBox receives for the top-level boxes.
    if (!ReadBoxes(*m_parsingIo, rootNode, start, size - start, 1)) return false;
    if (!CheckMovieTimeScale()) return false;
    // Any earlier plain copy is released before the stream list is copied into it; the custom-box
    // resolver later reads this copy.
    ReleasePlainStreams(m_context.m_plainStreams);
    uint32_t code = m_context.m_streams.AssignTo(m_context.m_plainStreams);
    if (code != MMF_OK) return Fail(code);
    // The flag is set only after every step has succeeded, so later readers rebuild from the
    // context instead of parsing again.
    m_context.m_parsed = true;
    return true;
}

bool CBaseMediaReader::CheckMovieTimeScale()
{
    // A file with no mvhd leaves the scale at 0, which fails the whole load.
    return m_context.m_movieTimeScale != 0 || Fail(MMF_ERROR_NO_MOVIE_TIME_SCALE);
}

bool CBaseMediaReader::HandleBox(void* context, const SBoxPathElement& box, uint32_t depth)
{
    SBoxTreeNode* parent = static_cast<SBoxTreeNode*>(context);
    bool handled = true;
    // A trak box gets its node and track through HandleTrakBox; every other box is added under
    // parent here.
    if (IsType(box, "trak"))
    {
        handled = HandleTrakBox(parent, box, depth);
    }
    else
    {
        SBoxTreeNode* node = m_context.m_boxTree.AddBox(parent, box);
        if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
        // Only moov's children are walked, while the payloads of other boxes are skipped.
        if (IsType(box, "moov"))
            handled = ReadBoxes(*m_parsingIo, node, box.payloadPosition, box.payloadSize, depth + 1);
        else if (IsType(box, "mvhd"))
            handled = HandleMvhdBox(box);
    }
    if (!handled) return false;
    // Whatever a handler has read, the next sibling is read from the end of this box's payload.
    return m_parsingIo->SetPosition(box.payloadPosition + box.payloadSize);
}

bool CBaseMediaReader::HandleMvhdBox(const SBoxPathElement& box)
{
    IO::CFileIO& io = *m_parsingIo;
    uint32_t versionAndFlags = 0;
    // The payload opens with four bytes of version and flags, and the version is the top byte.
    if (box.payloadSize < 4) return Fail(MMF_ERROR_BOX_MALFORMED);
    if (!io.ReadUInt32BE(versionAndFlags)) return false;
    uint8_t version = static_cast<uint8_t>(versionAndFlags >> 24);
    // The version is stored even when the check just below rejects it.
    m_context.m_movieVersion = version;
    if (version > 1) return Fail(MMF_ERROR_BOX_VERSION);
    if (version == 1)
    {
        // Version 1 needs 4 + 8 + 8 + 4 bytes up to and including the time scale, 24 in all.
        if (box.payloadSize < 24) return Fail(MMF_ERROR_BOX_MALFORMED);
        uint64_t creation = 0;
        uint64_t modification = 0;
        uint32_t scale = 0;
        if (!io.ReadUInt64BE(creation) || !io.ReadUInt64BE(modification) || !io.ReadUInt32BE(scale)) return false;
        m_context.m_creationTime = creation;
        m_context.m_modificationTime = modification;
        m_context.m_movieTimeScale = scale;
        return true;
    }
    // Version 0 needs 4 + 4 + 4 + 4 bytes, 16 in all; its 32-bit times are widened into the 64-bit
    // fields.
    if (box.payloadSize < 16) return Fail(MMF_ERROR_BOX_MALFORMED);
    uint32_t creation = 0;
    uint32_t modification = 0;
    uint32_t scale = 0;
    if (!io.ReadUInt32BE(creation) || !io.ReadUInt32BE(modification) || !io.ReadUInt32BE(scale)) return false;
    m_context.m_creationTime = creation;
    m_context.m_modificationTime = modification;
    m_context.m_movieTimeScale = scale;
    return true;
}

CBaseMediaReaderTrackFileContext* CBaseMediaReader::CreateTrackFileContext()
{
    CBaseMediaReaderTrackFileContext* context =
        MMF_NEW(CBaseMediaReaderTrackFileContext, kTagTrackContext, &m_errorReporting);
    // Reports the error but still returns null, and HandleTrakBox then drops the track.
    if (context == nullptr) Fail(MMF_ERROR_NO_MEMORY);
    return context;
}

CBaseMediaReaderTrack* CBaseMediaReader::CreateTrack(uint32_t index, CBaseMediaReaderTrackFileContext* context)
{
    // Each track gets the movie time scale from mvhd, its own index, and the reader's parsing IO
    // and table provider.
    CBaseMediaReaderTrack* track = MMF_NEW(CBaseMediaReaderTrack, kTagTrackContext, m_context.m_movieTimeScale, index,
                                           context, &m_errorReporting, m_parsingIo, m_tableProvider);
    if (track == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY);
        return nullptr;
    }
    // The half-built track is deleted and null is returned, with no further report made here.
    if (!track->CreateTrackObjects())
    {
        MMF_DELETE(track);
        return nullptr;
    }
    return track;
}

bool CBaseMediaReader::HandleTrakBox(SBoxTreeNode* parent, const SBoxPathElement& box, uint32_t depth)
{
    // A track that cannot be read loses only its own description: the walk
    // goes on with the next box.
    SBoxTreeNode* node = m_context.m_boxTree.AddBox(parent, box);
    // Only a tree or stream-list failure stops the walk; every other failure below returns true
    // and drops just this track.
    if (node == nullptr) return Fail(MMF_ERROR_NO_MEMORY);
    CBaseMediaReaderTrackFileContext* trackContext = CreateTrackFileContext();
    if (trackContext == nullptr) return true;
    // The usable flag starts at 0 and becomes 1 only once the stream has been added at the end.
    if (!m_context.m_usable.InsertUInt32(-1, 0)) 
    {
        MMF_DELETE(trackContext);
        return true;
    }
    if (!m_context.m_trackContexts.Insert(-1, trackContext))
    {
        // Removes the flag just appended, so the flags and the contexts stay the same length.
        m_context.m_usable.Shrink(m_context.m_usable.GetCount() - 1);
        MMF_DELETE(trackContext);
        return true;
    }
    // This equals the new context's position, because the track readers and the contexts grow in
    // step.
    uint32_t index = m_tracks->GetCount();
    CBaseMediaReaderTrack* track = CreateTrack(index, trackContext);
    if (track == nullptr || !m_tracks->Append(track))
    {
        // Without a track object the context goes too, so that track and
        // context indexes stay the same.
        MMF_DELETE(track);
        m_context.m_trackContexts.Shrink(index);
        m_context.m_usable.Shrink(index);
        MMF_DELETE(trackContext);
        return true;
    }
    SStreamInfo* stream = nullptr;
    // A track that fails or gives no stream keeps its reader and context with flag 0, so later
    // indexes do not shift.
    if (!track->HandleTrakBox(node, box, depth, &stream) || stream == nullptr)
    {
        // The next box is read from its own start whatever this one left.
        m_parsingIo->ClearError();
        return true;
    }
    // The stream index is the position in the stream list, which leaves out unusable tracks, so
    // the first usable track's stream gets 0.
    stream->index = static_cast<int32_t>(m_context.m_streams.GetCount());
    uint32_t code = m_context.m_streams.AddStream(*stream);
    if (code != MMF_OK) return Fail(code);
    *static_cast<uint32_t*>(m_context.m_usable.At(index)) = 1;
    return true;
}

bool CBaseMediaReader::CreateTracksFromFileContext()
{
    // Every context gets a reader, usable or not, so reader i still matches context i and flag i.
    for (uint32_t i = 0; i < m_context.GetTrackCount(); ++i)
    {
        CBaseMediaReaderTrack* track = CreateTrack(i, m_context.GetTrackContext(i));
        if (track == nullptr) return false;
        if (!m_tracks->Append(track))
        {
            MMF_DELETE(track);
            return false;
        }
    }
    for (uint32_t i = 0; i < m_tracks->GetCount(); ++i)
    {
        // A track that failed when the file was parsed stays without tables.
        if (m_context.IsTrackUsable(i) && !m_tracks->At(i)->RebuildFromContext()) return false;
    }
    return true;
}

bool CBaseMediaReader::FillStreamsInfo(CStreamsInfo* target)
{
    // A null target asks for nothing and succeeds.
    if (target == nullptr) return true;
    uint32_t code = target->CopyFrom(m_context.m_streams);
    return code == MMF_OK || Fail(code);
}

bool CBaseMediaReader::SetTrackReadingParams(uint32_t track, const SBaseMediaReadingParams* params)
{
    if (!CheckTrack(track)) return false;
    // allocate and release must both be given or both be null, while a null params pointer is
    // passed on unchecked.
    if (params != nullptr && ((params->allocate == nullptr) != (params->release == nullptr)))
        return Fail(MMF_ERROR_ALLOCATOR_PAIR);
    return m_tracks->At(track)->SetReadingParams(params);
}

const SBoxPathElement* CBaseMediaReader::FindUserData()
{
    // A one-element path matched as a suffix finds the first udta at any depth of the tree, in
    // document order.
    static const char* const kUdta[] = {"udta"};
    SBaseMediaBoxPath path{const_cast<const char**>(kUdta), 1, 0};
    const SBoxPathElement* box = FindInTree(m_context.m_boxTree, path, 0);
    if (box == nullptr) Fail(MMF_ERROR_BOX_NOT_FOUND);
    return box;
}

bool CBaseMediaReader::GetValue(uint32_t type, uint32_t track, uint64_t* out)
{
    switch (type)
    {
    case READER_VALUE_CREATION_TIME: *out = m_context.m_creationTime; return true;
    case READER_VALUE_MODIFICATION_TIME: *out = m_context.m_modificationTime; return true;
    // These value types are answered by the track reader, after the track has been checked.
    case 6: case 7: case 8: case 9: case 10: case 13: case 14: case 18: case 19: case 20:
        if (!CheckTrack(track)) return false;
        return m_tracks->At(track)->GetTrackParameter(type, out);
    case READER_VALUE_FIRST_POSITION: return GetFirstPositionOfTrack(track, out);
    case READER_VALUE_LAST_POSITION: return GetLastPositionOfTrack(track, out);
    case READER_VALUE_USER_DATA:
    case READER_VALUE_USER_DATA_SIZE:
    {
        const SBoxPathElement* udta = FindUserData();
        if (udta == nullptr) return false;
        // The size of the whole box, header plus payload.
        uint64_t whole = udta->payloadSize + udta->headerSize;
        if (type == READER_VALUE_USER_DATA_SIZE)
        {
            *out = whole;
            return true;
        }
        // The caller's buffer comes through the out pointer, its capacity in
        // the track argument.
        if (out == nullptr || whole > track) return Fail(MMF_ERROR_NAME_BUFFER);
        // The header sits just before the payload. Example: a header of 8 and a payload of 100 at
        // position 1008 give a copy of 108 bytes from 1000, which needs a capacity of at least
        // 108.
        uint64_t start = udta->payloadPosition - udta->headerSize;
        return m_parsingIo->SetPosition(start) && m_parsingIo->Read(out, static_cast<uint32_t>(whole));
    }
    case READER_VALUE_DURATION_SECONDS:
    {
        if (!CheckTrack(track)) return false;
        uint32_t fixed[2] = {0, 0};
        // Divides the track duration by the movie time scale, which a successful load has made
        // nonzero.
        if (!MMFDivide64To32Fixed(m_tracks->At(track)->GetTrackDuration(), m_context.m_movieTimeScale, fixed))
            return Fail(MMF_ERROR_VALUE_RANGE);
        // Seconds in the high word, the fraction in the low one.
        *out = (static_cast<uint64_t>(fixed[1]) << 32) | fixed[0];
        return true;
    }
    // Any other type id, including the gaps between the listed cases, reports
    // MMF_ERROR_UNKNOWN_VALUE_ID.
    default: return Fail(MMF_ERROR_UNKNOWN_VALUE_ID);
    }
}

const SBoxPathElement* CBaseMediaReader::FindBox(int32_t track, const SBaseMediaBoxPath& path, uint32_t index)
{
    const SBoxPathElement* box = nullptr;
    // A value of -1 searches the whole file tree, and any other value names a track whose own
    // boxes are searched.
    if (track == -1)
    {
        box = FindInTree(m_context.m_boxTree, path, index);
    }
    else
    {
        // A negative track other than -1 returns null with no report, and a bad index returns
        // after CheckTrack's report, skipping the not-found report.
        if (track < 0 || !CheckTrack(static_cast<uint32_t>(track))) return nullptr;
        // A track that answers false counts as not found, whatever it left in box.
        if (!m_tracks->At(static_cast<uint32_t>(track))->FindBox(path, index, &box)) box = nullptr;
    }
    if (box == nullptr) Fail(MMF_ERROR_BOX_NOT_FOUND);
    return box;
}

bool CBaseMediaReader::IsMdatAfterWide()
{
    const SBoxTreeNode* root = m_context.m_boxTree.GetRoot();
    if (root == nullptr) return false;
    const SBoxTreeNode* previous = nullptr;
    // Only top-level boxes are compared, each mdat against the sibling right before it.
    for (const SBoxTreeNode* node = root->firstChild; node != nullptr; previous = node, node = node->next)
    {
        if (memcmp(node->element.type, "mdat", 4) != 0 || previous == nullptr) continue;
        const SBoxPathElement& wide = previous->element;
        // Matches an empty eight-byte wide box that ends exactly where mdat's header begins.
        // Example: a wide box at 40 has payloadPosition 48, and an mdat with an 8-byte header at
        // 48 has payloadPosition 56; 56 minus 8 is 48.
        if (memcmp(wide.type, "wide", 4) == 0 && wide.headerSize == 8 && wide.payloadSize == 0 &&
            wide.payloadPosition == node->element.payloadPosition - node->element.headerSize)
            return true;
    }
    return false;
}

uint32_t CBaseMediaReader::GetTrackMediaTimeScale(uint32_t track)
{
    // No error is reported here: a bad or unusable track simply answers 0, as the edit queries
    // below also do.
    return track < GetTrackCount() && m_context.IsTrackUsable(track) ? m_tracks->At(track)->GetMediaTimeScale() : 0;
}

bool CBaseMediaReader::GetTrackSamplesCount(uint32_t track, uint64_t* out)
{
    if (!CheckTrack(track)) return false;
    return m_tracks->At(track)->GetSamplesCount(out);
}

bool CBaseMediaReader::GetTrackChunksCount(uint32_t track, uint32_t* out)
{
    if (!CheckTrack(track)) return false;
    return m_tracks->At(track)->GetChunksCount(out);
}

bool CBaseMediaReader::MapTimeStampsToSampleIndexes(uint32_t trackA, uint32_t trackB, uint32_t count,
                                                    const uint64_t* times, uint32_t* indexes)
{
    if (!CheckTrack(trackA) || !CheckTrack(trackB)) return false;
    // Times given in track A's output scale are mapped onto track B's sample indexes.
    uint32_t scale = m_tracks->At(trackA)->GetOutputTimeScale();
    return m_tracks->At(trackB)->MapTimeStampsToSampleIndexes(scale, count, times, indexes);
}

bool CBaseMediaReader::MapSampleIndexesToTimeStamps(uint32_t trackA, uint32_t trackB, uint32_t count,
                                                    const uint32_t* indexes, uint64_t* times)
{
    if (!CheckTrack(trackA) || !CheckTrack(trackB)) return false;
    // Track A's samples come back as times in track B's output scale.
    uint32_t scale = m_tracks->At(trackB)->GetOutputTimeScale();
    return m_tracks->At(trackA)->MapSampleIndexesToTimeStamps(scale, count, indexes, times);
}

bool CBaseMediaReader::GetTrackDurationBeforeLastSample(uint32_t track, uint64_t* duration, uint32_t* lastDelta)
{
    if (!CheckTrack(track)) return false;
    return m_tracks->At(track)->GetDurationBeforeLastSample(duration, lastDelta);
}

uint64_t CBaseMediaReader::GetTrackEditOffset(uint32_t track)
{
    return track < GetTrackCount() && m_context.IsTrackUsable(track) ? m_tracks->At(track)->GetEditOffset() : 0;
}

uint64_t CBaseMediaReader::GetTrackEmptyEditTotal(uint32_t track)
{
    return track < GetTrackCount() && m_context.IsTrackUsable(track) ? m_tracks->At(track)->GetEmptyEditTotal() : 0;
}

// ------------------------------------------------------------ custom boxes

bool CBaseMediaReader::IsCustomBoxExcluded(uint32_t id)
{
    MMFPosition position = nullptr;
    // Scans every excluded id in turn, so repeated ids do no harm.
    for (bool on = m_excludedCustomBoxes.GetFirstPosition(position); on;
         on = m_excludedCustomBoxes.GetNextPosition(position))
    {
        if (m_excludedCustomBoxes.GetUInt32At(position) == id) return true;
    }
    return false;
}

bool CBaseMediaReader::ReadCustomBoxes()
{
    CMMFApi* api = MMFApiGetInstance();
    // Without an API instance there are no configurations, and loading still succeeds.
    if (api == nullptr) return true;
    CCustomBoxConfigurations* configurations = api->GetCustomBoxConfigurations();
    CustomBoxTrackSelectCallback resolver = configurations->GetTrackSelectCallback();
    for (uint32_t i = 0; i < configurations->GetCount(); ++i)
    {
        const CCustomBoxConfiguration& configuration = (*configurations)[i];
        // Configurations not marked for reading, or without a read callback, are skipped without
        // error.
        if ((configuration.usageFlags & CUSTOM_BOX_FOR_READING) == 0 || configuration.readCallback == nullptr)
            continue;
        if (IsCustomBoxExcluded(configuration.configurationId)) continue;
        // The resolver is needed only once some configuration would actually be read, and its
        // absence then fails the load.
        if (resolver == nullptr) return Fail(MMF_ERROR_NO_TRACK_SELECT);
        uint32_t trackId = 0xFFFFFFFFu;
        // The resolver sees the plain stream copy and picks a track id; any answer other than 1
        // skips this configuration.
        if (resolver(&m_context.m_plainStreams, configuration.selectionValue, &trackId) != 1) continue;
        int32_t track = static_cast<int32_t>(trackId);
        const SBoxPathElement* box = nullptr;
        // A value of -1 searches the file tree, and an index below the track count searches that
        // track; any other value finds nothing, so the configuration is skipped.
        if (track == -1)
            box = FindInTree(m_context.m_boxTree, configuration.boxPath, 0);
        else if (track >= 0 && static_cast<uint32_t>(track) < GetTrackCount())
            m_tracks->At(static_cast<uint32_t>(track))->FindBox(configuration.boxPath, 0, &box);
        if (box == nullptr) continue;
        uint64_t whole = box->payloadSize + box->headerSize;
        // The copy covers header and payload, and its size must fit the 32 bits that the allocator
        // and the callback take.
        if (whole > 0xFFFFFFFFu) return Fail(MMF_ERROR_BOX_MALFORMED);
        uint32_t size = static_cast<uint32_t>(whole);
        void* data = nullptr;
        if (m_customBoxAllocator->Alloc(size, &data, __FILE__, __LINE__) != 1 || data == nullptr)
            return Fail(MMF_ERROR_NO_MEMORY);
        // Reads the whole box, starting at its header, into the new buffer; if the read fails, the
        // buffer is freed.
        if (!m_parsingIo->SetPosition(box->payloadPosition - box->headerSize) || !m_parsingIo->Read(data, size))
        {
            m_customBoxAllocator->Free(data, __FILE__, __LINE__);
            return false;
        }
        SBaseMediaBoxInfo info{track, {}, box->payloadPosition, box->headerSize, box->payloadSize};
        memcpy(info.type, box->type, 4);
        // When the callback declines the box, its buffer is freed and the loop goes on.
        if (!configuration.readCallback(data, size, &info))
        {
            m_customBoxAllocator->Free(data, __FILE__, __LINE__);
            continue;
        }
        CBaseMediaReaderCustomBoxInfo* kept = MMF_NEW(CBaseMediaReaderCustomBoxInfo, kTagCustomBoxes);
        // Deleting the record on failure also frees whatever path was copied into it.
        if (kept == nullptr || CCustomBoxPath::Copy(configuration.boxPath, kept->m_path) != MMF_OK ||
            !m_customBoxes.AddPointer(kept))
        {
            MMF_DELETE(kept);
            m_customBoxAllocator->Free(data, __FILE__, __LINE__);
            return Fail(MMF_ERROR_NO_MEMORY);
        }
        // The fields are filled after the record is in the list; from here the record holds data,
        // which FreeCustomBoxes returns to the custom-box allocator.
        kept->m_pathAsGiven = kept->m_path.AsPath();
        kept->m_configurationId = configuration.configurationId;
        kept->m_release = configuration.releaseCallback;
        kept->m_releaseUserData = configuration.releaseUserData;
        kept->m_releaseArgument = configuration.userWord2;
        kept->m_info = info;
        kept->m_data = data;
        kept->m_size = size;
        kept->m_track = track;
        kept->m_userWord = configuration.userWord1;
    }
    return true;
}

bool CBaseMediaReader::ReleaseCustomBoxes()
{
    MMFPosition position = nullptr;
    // Each callback gets the stored info, buffer and size before any buffer is freed.
    for (bool on = m_customBoxes.GetFirstPosition(position); on; on = m_customBoxes.GetNextPosition(position))
    {
        CBaseMediaReaderCustomBoxInfo* box = static_cast<CBaseMediaReaderCustomBoxInfo*>(m_customBoxes.GetPointerAt(position));
        if (box->m_release != nullptr)
            box->m_release(box->m_releaseUserData, box->m_releaseArgument, &box->m_info, box->m_data, box->m_size);
    }
    // The buffers are freed right after the callbacks, so a callback must not keep its data
    // pointer.
    return FreeCustomBoxes();
}

bool CBaseMediaReader::FreeCustomBoxes()
{
    MMFPosition position = nullptr;
    for (bool on = m_customBoxes.GetFirstPosition(position); on; on = m_customBoxes.GetNextPosition(position))
    {
        CBaseMediaReaderCustomBoxInfo* box = static_cast<CBaseMediaReaderCustomBoxInfo*>(m_customBoxes.GetPointerAt(position));
        // The allocator can be null when Initialize stopped before creating it.
        if (m_customBoxAllocator != nullptr) m_customBoxAllocator->Free(box->m_data, __FILE__, __LINE__);
        MMF_DELETE(box);
    }
    // Empties the list, so a later call, such as the one in the destructor, finds no record to
    // free again.
    m_customBoxes.Clear();
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
