#pragma once
// What the server core decides by the kind of a container, in two parts.
// - The answers fixed for an id whether or not its library is installed: the
//   muxer stage between a stream and its sinks (IsMuxerTypeSupported) and the
//   protocol family (client counts, permissions, metrics). They are this
//   library's small table, beside the ids.
// - What a library says of its own container: the row (SContainerKind). Each
//   library defines its rows beside its containers and registers them at
//   start-up, in the install function that installs its creators. An id
//   without a registered row (0, above kMaxMediaContainerId, or a library not
//   installed) answers the empty row: no stream object, nothing recorded,
//   pushed or kept newest.

#include <cstdint>

// The muxer stage between a stream and the sinks of this kind.
enum class EMuxerSharing : uint32_t
{
    kNone = 0,      // the sink takes the stream's chunks as they are
    kPerSink = 1,   // a muxer for each sink
    kShared = 2,    // one muxer stage shared by the sinks of a stream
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

// The fixed answers of an id; ids without one answer kNone.
EMuxerSharing MuxerSharingOf(uint32_t id);
EContainerProtocol ContainerProtocolOf(uint32_t id);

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

struct SContainerKind
{
    uint32_t id;
    const char* name;
    EStreamObject streamObject;
    bool live;          // an HTTP segment sink of a live stream (it closes at the stream's end)
    bool vod;           // an HTTP segment sink of a file, driven by the viewer's requests
    bool records;       // writes the stream to a file: a recorder of the stream
    bool pushes;        // the server is the client: it connects out and pushes the stream
    bool muxerOutputPrebuffered;  // its muxer stage keeps a prebuffer of its output
    bool muxerTakesPrebuffer;     // its muxer stage starts from the source's prebuffer
    bool keepsNewest;   // a live viewer that falls behind skips to the newest chunks
};

// Registers the row of its id; the row must live as long as the process (a
// library's constant). False for id 0 and ids above kMaxMediaContainerId.
bool RegisterContainerKind(const SContainerKind& kind);

// The registered row of an id, or the empty row.
const SContainerKind& ContainerKindOf(uint32_t id);
