#pragma once
// What the server core decides by the kind of a container: one row per
// container id. The rows are this library's, beside the ids they describe;
// the libraries that own the containers install their creators for the same
// ids at start-up (SetMediaContainerCreator, SetMuxerCreator). An id without
// a row (0, above 13) answers the empty row: no muxer, no stream object.

#include <cstdint>

// The muxer stage between a stream and the sinks of this kind.
enum class EMuxerSharing : uint32_t
{
    kNone = 0,      // the sink takes the stream's chunks as they are
    kPerSink = 1,   // a muxer for each sink
    kShared = 2,    // one muxer stage shared by the sinks of a stream
};

// The stream object that serves a connection of this kind.
enum class EStreamObject : uint32_t
{
    kNone,
    kSourceOrSink,  // a real-time source when publishing, else a real-time sink
    kSource,        // a real-time source
    kSink,          // a real-time sink
    kUdpSink,       // an RTP-over-UDP sink
    kHttpSink,      // an HTTP segment sink: answers playlist and segment requests
};

// The protocol family a kind belongs to (client counts, permissions, metrics).
enum class EContainerProtocol : uint32_t
{
    kNone,
    kRtmp,
    kRtsp,
    kDash,
    kHls,
    kMjpeg,
};

struct SContainerKind
{
    uint32_t id;
    const char* name;
    EContainerProtocol protocol;
    EMuxerSharing muxerSharing;
    EStreamObject streamObject;
    bool live;          // an HTTP segment sink of a live stream (it closes at the stream's end)
    bool vod;           // an HTTP segment sink of a file, driven by the viewer's requests
    bool records;       // writes the stream to a file: a recorder of the stream
    bool pushes;        // the server is the client: it connects out and pushes the stream
    bool muxerOutputPrebuffered;  // its muxer stage keeps a prebuffer of its output
    bool muxerTakesPrebuffer;     // its muxer stage starts from the source's prebuffer
    bool keepsNewest;   // a live viewer that falls behind skips to the newest chunks
};

// The row of an id; the empty row (id 0, no muxer, no stream object) for ids
// without one.
const SContainerKind& ContainerKindOf(uint32_t id);
