/*
 * Sets up a track reader that offers each sample entry to four spec readers in a fixed order, over
 * a file built in memory. CChainedTrack reads the entry box under stsd and lets the first reader
 * that claims it describe it. It then passes the entry's flags to the other readers, and it sends
 * custom track boxes to the mov reader alone. SReaderFile puts media bytes before a trak box built
 * from a spec, and every track it makes shares its bytes, provider, errors and context. Parse runs
 * the trak box on its own; Start then sets the reading parameters and starts reading through a
 * second file view.
 */
#pragma once

// A track reader with the four sample entry readers chained the way the
// reader's format object chains them (QuickTime, MP4, AVC, HEVC), over a
// file built in memory, for the track and sample entry tests.

#include <memory>

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/BaseMediaReaderTrack.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/SampleEntryReaders.h"
#include "MMFTestSupport.h"
#include "ReaderBoxBuilder.h"

namespace MMFTest
{
class CChainedTrack : public MMF::IsoBaseMediaObjects::CBaseMediaReaderTrack
{
public:
    // Each spec reader is tied to this track and to the shared errors; only the mov reader also
    // gets the mov context and file.
    CChainedTrack(uint32_t movieScale, MMF::IsoBaseMediaObjects::CBaseMediaReaderTrackFileContext* context,
                  MMF::CErrorReporting* errors, MMF::IO::CFileIO* io,
                  MMF::IsoBaseMediaObjects::CProviderOfTableAccessObject* provider,
                  MMF::IsoBaseMediaObjects::CMovBoxesReaderTrackFileContext* movContext,
                  MMF::IsoBaseMediaObjects::CMovBoxesReader* movFile = nullptr, uint32_t index = 0)
        : CBaseMediaReaderTrack(movieScale, index, context, errors, io, provider),
          m_mov(nullptr, this, errors, movContext, movFile), m_mp4(nullptr, this, errors),
          m_avc(nullptr, this, errors), m_hevc(nullptr, this, errors)
    {
    }

    bool HandleSampleEntries(MMF::IsoBaseMediaObjects::SBoxTreeNode* stsdNode,
                             const MMF::IsoBaseMediaObjects::SBoxPathElement&, uint32_t entryCount, uint64_t position,
                             uint64_t size, uint32_t depth) override
    {
        using namespace MMF::IsoBaseMediaObjects;
        // Zero entries succeed without adding a node to the box tree. Otherwise the header at
        // position is read within size, and its payload bounds are recorded.
        if (!CheckDepth(depth)) return false;
        if (entryCount == 0) return true;
        SBoxPathElement entry{};
        uint64_t boxSize = 0;
        uint32_t headerSize = 0;
        if (!m_io->SetPosition(position) || !ReadBoxHeader(*m_io, entry.type, &boxSize, &headerSize, size))
            return false;
        entry.payloadPosition = position + headerSize;
        entry.headerSize = headerSize;
        entry.payloadSize = boxSize - headerSize;
        SBoxTreeNode* node = GetBoxTree().AddBox(stsdNode, entry);
        if (node == nullptr) return Fail(MMF::MMF_ERROR_NO_MEMORY);
        // The order decides who wins. The first reader that claims the entry stops the search, and
        // a reader that fails without claiming aborts the whole stsd.
        CSingleSpecBoxesReaderTrack* chain[] = {&m_mov, &m_mp4, &m_avc, &m_hevc};
        uint32_t flags = 0;
        CSingleSpecBoxesReaderTrack* claimer = nullptr;
        bool result = false;
        for (CSingleSpecBoxesReaderTrack* reader : chain)
        {
            bool claimed = false;
            MMF::SStreamInfo* description = nullptr;
            // Each reader starts from the entry's payload, because the reader before it may have
            // moved the position.
            if (!m_io->SetPosition(entry.payloadPosition)) return false;
            const bool ok = reader->HandleSampleEntry(node, entry, 0, m_context->m_mediaKind, &description, &flags,
                                                      &claimed);
            if (claimed)
            {
                claimer = reader;
                result = ok;
                break;
            }
            if (!ok) return false;
        }
        if (claimer == nullptr) return Fail(MMF::MMF_ERROR_SAMPLE_ENTRY_UNCLAIMED);
        // Once an entry is claimed with nonzero flags, every other reader gets those flags through
        // HandleEntryHeader, starting from the payload. A failed claim skips this step.
        for (CSingleSpecBoxesReaderTrack* reader : chain)
        {
            if (!result || flags == 0 || reader == claimer) continue;
            if (!m_io->SetPosition(entry.payloadPosition) || !reader->HandleEntryHeader(flags)) return false;
        }
        // Ends after the whole region given by size, however much of it the readers consumed.
        return result && m_io->SetPosition(position + size);
    }

    bool HandleCustomBox(MMF::IsoBaseMediaObjects::SBoxTreeNode* node,
                         const MMF::IsoBaseMediaObjects::SBoxPathElement& box, uint32_t) override
    {
        bool handled = false;
        // Only the mov reader sees custom boxes, and whether it handled one is ignored.
        return m_mov.HandleTrackBox(node, box, &handled);
    }

    // Public so that tests can reach each spec reader directly.
    MMF::IsoBaseMediaObjects::CMovBoxesReaderTrack m_mov;
    MMF::IsoBaseMediaObjects::CMp4BoxesReaderTrack m_mp4;
    MMF::IsoBaseMediaObjects::CAvcBoxesReaderTrack m_avc;
    MMF::IsoBaseMediaObjects::CHevcBoxesReaderTrack m_hevc;
};

// One file: media bytes first, then the 'trak' box; a track context and
// a chained track over it. Several tracks may share the context.
struct SReaderFile
{
    explicit SReaderFile(const STrackSpec& spec, const Bytes& media = Bytes(), uint32_t movieScale = 1000)
        : movieScale(movieScale), context(&errors)
    {
        Bytes all = media;
        // The trak payload starts after the media and the trak's own 8-byte header; with 46 media
        // bytes it starts at 54.
        trak.payloadPosition = all.size() + 8;
        Bytes box = TrakBox(spec);
        all.insert(all.end(), box.begin(), box.end());
        std::memcpy(trak.type, "trak", 4);
        trak.headerSize = 8;
        trak.payloadSize = box.size() - 8;
        bytes = std::make_shared<const Bytes>(all);
        provider.reset(new CTestTableProvider(bytes, &errors));
        // Parsing reads through io and sample reading through readIo, each with its own counts, so
        // a test can tell the two apart.
        io.reset(new CCountingFileIO(bytes, &ioCounts, &errors));
        readIo.reset(new CCountingFileIO(bytes, &readCounts, &errors));
    }

    // The track keeps pointers into this file, so the file must outlive it.
    std::unique_ptr<CChainedTrack> NewTrack()
    {
        return std::unique_ptr<CChainedTrack>(
            new CChainedTrack(movieScale, &context, &errors, io.get(), provider.get(), &movContext));
    }

    // Parses the track; the code reported, 0 when it succeeded.
    uint32_t Parse(CChainedTrack& track)
    {
        MMF::SStreamInfo* description = nullptr;
        const bool ok = track.HandleTrakBox(nullptr, trak, 0, &description);
        // A failure that recorded no code returns 0xFFFFFFFF, so it is never mistaken for success.
        return ok ? 0 : (errors.LastCode() != 0 ? errors.LastCode() : 0xFFFFFFFF);
    }

    // Parses, sets reading parameters (output scale) and starts reading.
    std::unique_ptr<CChainedTrack> Start(uint32_t outputScale = 0,
                                         MMF::IsoBaseMediaObjects::SBaseMediaReadingParams* params = nullptr)
    {
        std::unique_ptr<CChainedTrack> track = NewTrack();
        if (Parse(*track) != 0) return nullptr;
        // Used when no params are given: only the output scale is set, and the rest are zero or
        // null.
        MMF::IsoBaseMediaObjects::SBaseMediaReadingParams local = {outputScale, 0, nullptr, nullptr, nullptr};
        if (!track->SetReadingParams(params != nullptr ? params : &local)) return nullptr;
        if (!track->StartReading(readIo.get())) return nullptr;
        return track;
    }

    uint32_t movieScale;
    // Declared before context, which is built with its address.
    CRecordingErrors errors;
    MMF::IsoBaseMediaObjects::CBaseMediaReaderTrackFileContext context;
    MMF::IsoBaseMediaObjects::CMovBoxesReaderTrackFileContext movContext;
    MMF::IsoBaseMediaObjects::SBoxPathElement trak{};
    std::shared_ptr<const Bytes> bytes;
    std::unique_ptr<CTestTableProvider> provider;
    CCountingFileIO::SCounts ioCounts, readCounts;
    std::unique_ptr<CCountingFileIO> io, readIo;
};

// An H.264 video track of the given sample sizes (one per chunk unless
// samplesPerChunk says otherwise), 25 frames per second at 90 kHz.
inline STrackSpec VideoSpec(const std::vector<uint32_t>& sizes, Bytes* media, uint32_t samplesPerChunk = 1)
{
    STrackSpec s;
    s.entry = VisualEntry("avc1", 320, 240, CBoxBuilder().Box("avcC", AvcC({{0x67, 1, 2}}, {{0x68, 3}})).Get());
    // A single stts entry gives every sample the same 3600-tick duration. The media bytes come
    // from laying out the sizes in chunks.
    s.stts = {{static_cast<uint32_t>(sizes.size()), 3600}};
    *media = LayOutSamples(s, sizes, samplesPerChunk);
    return s;
}
} // namespace MMFTest
