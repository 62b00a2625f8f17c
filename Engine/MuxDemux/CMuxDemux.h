#pragma once
// CMuxDemux: the muxer stage between a stream's source and the sinks whose
// protocol needs muxed output. It takes the source's chunks from its input
// queue, passes each through its IMuxer and delivers what the muxer answers
// to its own consumers. The RTP kinds share one stage per container id;
// MJPEG, HLS and DASH sinks own one each. Runs in the worker group MUX_GROUP.
//
// The muxer contract as the stage uses it: Mux reads the chunk and does not
// take its data reference (a muxer that keeps the bytes adds its own); the
// stage releases the input chunk afterwards. An output chunk comes back in
// the result as a record of the server's media chunk storage
// (MediaChunkResultInit); code 3 asks to be called again without input, and
// the stage then gives the muxer empty kind-10 chunks. Before a chunk of a
// new decoder configuration the muxer gets the stream's description of then.
#include "Engine/StreamIO/CStreamIO.h"

class IMuxer;

class CMuxDemux : public CStreamIO {
public:
    explicit CMuxDemux(IStreamServer* server);
    ~CMuxDemux() override;

    // Stores the muxer with a reference and the container id it serves.
    bool Init(IMuxer* muxer, uint32_t containerId);
    CResult Run(int eventKind) override;
    void OnNoConsumers() override;

    IMuxer* GetMuxer() const { return m_muxer; }
    bool IsClosed() const { return m_closed; }

private:
    void RunInput();
    void HandStreamDescription(const SMediaChunk& chunk);
    void Close();

    CResult m_pending;   // code 1: none
    uint8_t m_moreOutput;
    IMuxer* m_muxer;
    bool m_closed;
};
