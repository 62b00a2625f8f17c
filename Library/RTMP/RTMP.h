// CRTMP: the media container of one RTMP connection, in the server role
// (container id 3, an accepted connection) or the client role (id 4, a
// connection the program opens to push a stream).
//
// The stream layer hands received bytes to open (while the connection is set
// up) and readDemux (once media flows); each call runs the state handlers over
// the bytes and hands back at most one item of the output queue. Nothing here
// touches a socket, takes a lock or starts a thread.
//
// The class is split by concern over several sources:
//   RTMP.cpp              container slots, the run loop and the output queue
//   RTMPHandshake.cpp     plain and digest handshake of both roles
//   RTMPChunkStream.cpp   chunk reading, message classes, outgoing chunking
//   RTMPControl.cpp       protocol control messages in and out
//   RTMPStates.cpp        state handler rows and the message-class rows
//   RTMPCommands.cpp      command dispatch, the server's command handlers and replies
//   RTMPClient.cpp        the client role's commands and reply checks
//   RTMPMediaReceive.cpp  metadata, sequence headers and media received
//   RTMPMediaConfig.cpp   a decoder configuration that changes mid-stream
//   RTMPDataChannel.cpp   the data channel between programs of this kind
//   RTMPMediaSend.cpp     the stream description attached, media written
//   RTMPLog.cpp           the protocol error lines
//   RTMPLibrary.cpp       the creators of containers 3 and 4
#pragma once

#include <cstdarg>
#include <cstdint>

#include "Engine/MemoryManagement/Lists/IntrusiveList.h"
#include "Library/MediaContainer/CMediaContainer.h"
#include "Library/MediaContentInfo/CStreamInfo.h"
#include "Library/RTMP/AMF.h"
#include "Library/Util/SerialTime.h"

class IMediaContentInfo;
struct evp_md_ctx_st;
struct SMediaChunk;

// Connection states (index into the state handler rows).
enum : uint32_t
{
    RTMP_STATE_INITIAL = 0,
    RTMP_STATE_HANDSHAKE = 1,
    RTMP_STATE_CONNECT = 2,
    RTMP_STATE_CONNECTED = 3,
    RTMP_STATE_PLAY_REQUEST = 4,
    RTMP_STATE_RECEIVE_SETUP = 5,
    RTMP_STATE_RECEIVING = 6,
    RTMP_STATE_PUBLISH_REQUEST = 7,
    RTMP_STATE_SENDING = 8,
    RTMP_STATE_COUNT = 11,
};

// Sub-states that the handlers of this layer set.
enum : uint32_t
{
    RTMP_SUBSTATE_AWAIT_CONNECT = 7,
    RTMP_SUBSTATE_NO_STREAM = 8,
    RTMP_SUBSTATE_STREAM_CREATED = 9,
    RTMP_SUBSTATE_PLAY_ACCEPTED = 10,
    RTMP_SUBSTATE_PLAY_STARTING = 11,
    RTMP_SUBSTATE_PUBLISH_STARTING = 14,
};

// Request bits of the client role.
enum : uint32_t
{
    RTMP_REQUEST_CONNECT_OR_STATUS = 1,
    RTMP_REQUEST_CREATE_STREAM = 2,
};

// Message classes: the columns of a message-class row.
enum : uint32_t
{
    MSG_CLASS_DATA = 0,
    MSG_CLASS_VIDEO = 1,
    MSG_CLASS_AUDIO = 2,
    MSG_CLASS_CONNECTION_COMMAND = 3,
    MSG_CLASS_STREAM_COMMAND = 4,
    MSG_CLASS_PROTOCOL_CONTROL = 5,
    MSG_CLASS_OTHER = 6,
    MSG_CLASS_COUNT = 7,
    MSG_CLASS_NONE = 7,
};

// Kinds of a received message handed to the state handlers.
enum : uint32_t
{
    RTMP_MSG_VIDEO_FRAME = 0,
    RTMP_MSG_AUDIO_FRAME = 1,
    RTMP_MSG_COMMAND = 2,
    RTMP_MSG_DATA = 3,
    RTMP_MSG_USER_CONTROL = 4,
    RTMP_MSG_BUFFERING_DONE = 5,
    RTMP_MSG_TRACK_UNIT = 6,
    RTMP_MSG_TRACK_UNIT2 = 7,
    RTMP_MSG_NONE = 8,
};

// Kinds of output nodes.
enum : uint32_t
{
    RTMP_OUTPUT_BYTES = 0,   // bytes to send: a tracked heap array the node owns
    RTMP_OUTPUT_CHUNK = 1,   // a media chunk record for the server
    RTMP_OUTPUT_REQUEST = 2, // a request record for the server
};

// What an output node holds. Handed out by open or readDemux, kind 0 bytes
// come as a heap array (code 4); a kind 1 record comes with code 3 while
// more nodes follow, else 0, and a kind 2 record with code 5: the result
// buffer of those frees the record with what it holds when released.
struct SRtmpOutputNode
{
    SRtmpOutputNode* next;
    uint32_t kind;
    uint8_t* data;
    uint32_t size;
};

// A request for the server core (output node kind 2): what to do, its value,
// and the replies to send when it succeeds and when it fails. The record and
// both buffers belong to whoever holds the record.
struct SRtmpRequest
{
    uint32_t type; // 1 seek, 2 pause, 3 unpause, 5 close stream
    uint32_t value;
    CBuffer successReply;
    CBuffer failureReply;
};

// Receive side of one media kind (video 0, audio 1) while the stream
// description is set up and afterwards.
struct SRtmpMediaReceive
{
    bool expected;        // still awaited (declared, or not yet known)
    bool present;         // goes into the stream description
    uint32_t kind;        // video: 1 AVC; audio: 1 AAC, 3 PCM 8-bit, 4 PCM 16-bit; 0 unknown
    uint32_t codecId;     // the wire's codec id or sound format, 0xFF none
    uint32_t width, height;
    float frameRate;
    uint32_t dataRate;    // bit/s
    uint32_t sampleRate, sampleSize, channels;
    uint8_t* config;      // decoder configuration record or AudioSpecificConfig (tracked array)
    uint32_t configLength;
    uint32_t buffered;    // ms of dropped media while setting up
    uint32_t held;        // frames held while a declared kind is awaited
    bool changeReported;  // a mid-stream header was reported (once per connection)
    bool repeatReported;  // video: a record naming a set's id twice was reported (once per connection)
    int32_t streamIndex;  // in the stream description, -1 none
    // The message being received
    uint8_t tag[5];
    uint32_t tagLength;
    bool skip;            // the rest of the message is dropped
    bool waitKey;         // video: frames are dropped up to the next key frame
    SMediaChunk* record;  // the chunk being filled
    uint32_t payloadOffset; // where the message's payload goes in the chunk (behind parameter sets)
    // A sequence header received once media flows (tracked arrays)
    uint8_t* header;      // the one being received
    uint32_t headerLength;
    uint8_t* pendingConfig; // video: a new configuration, used from the next key frame;
                            // audio: the changed one last reported
    uint32_t pendingConfigLength;
};

struct SRtmpMediaWriter;
struct SRtmpOutMessage;

// A decoder configuration that a held key frame took while the stream was
// set up, kept until the stream is described (tracked record and array).
struct SRtmpHeldConfig
{
    SRtmpHeldConfig* next;
    uint8_t* config;
    uint32_t length;
};

// A data track of the connection's stream: its kind on the data channel (3
// for streams of type 2, 4 for type 3) and its stream index.
struct SRtmpDataTrack
{
    uint16_t kind;
    int32_t streamIndex;
};

// Reading state of one chunk stream id; entries live as long as the connection.
struct SRtmpChunkStream
{
    uint32_t id;
    uint32_t timestamp;
    uint32_t delta;
    uint32_t length;
    uint32_t messageStreamId;
    uint8_t typeId;
};

// Receive state of the message of one class in progress. The message's
// length, type and stream id are kept here, fixed when it starts, so that a
// header on the same chunk stream for another class cannot change the size of
// a message already being filled.
struct SRtmpMessageSlot
{
    bool inProgress;
    uint32_t chunkStream;   // index into the chunk stream table
    uint32_t chunkStreamId;
    uint32_t headerLength;  // of the chunk being read
    uint32_t received;      // message bytes taken so far
    uint32_t chunkReceived; // bytes of the current chunk's payload taken
    uint32_t chunkSize;     // payload of the current chunk
    uint32_t length;
    uint32_t timestamp;
    uint32_t messageStreamId;
    uint8_t typeId;
};

// A whole message ready for the state handler.
struct SRtmpReceivedMessage
{
    bool ready;
    uint32_t kind;           // RTMP_MSG_*
    uint32_t streamOrEvent;  // command: message stream id; user control: event type
    uint32_t eventStreamId;  // user control: the event's stream id
    uint8_t* body;
    uint32_t bodyLength;
    IAMF* decoder;
};

class CRTMP : public CMediaContainer
{
public:
    static const uint32_t kCommandAreaSize = 3072;
    static const uint32_t kControlBodySize = 10;
    static const uint32_t kOutHeaderSize = 12;
    static const uint32_t kOutBodySize = 3060;
    static const uint32_t kMaxChunkStreams = 10;
    static const uint32_t kDefaultChunkSize = 128;
    static const uint32_t kAnnouncedChunkSize = 4096;
    static const uint32_t kHandshakeSize = 1536;
    static const uint32_t kReadSize = 65536;
    // A publisher without onMetaData is described after this much media;
    // a kind it has not configured by then is left out.
    static const uint32_t kSetupWindowMs = 1000;
    // A kind that onMetaData declares is awaited for this much media of the
    // other kind, and as long on the clock from the first media message;
    // the other kind's frames are held meanwhile, up to this many bytes
    // (each frame counted with its records) and this many frames. Past any
    // bound it is left out.
    static const uint32_t kDeclaredTrackWaitMs = 10000;
    static const uint32_t kDeclaredTrackHoldBytes = 8u << 20;
    static const uint32_t kDeclaredTrackHoldFrames = 4096;
    // What a held frame costs beside its payload: its chunk record and the
    // allocator's header of its data.
    static const uint32_t kHeldFrameCost;

    // containerId: CONTAINER_RTMP_SERVER or CONTAINER_RTMP_CLIENT.
    explicit CRTMP(uint32_t containerId);
    ~CRTMP() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override;
    CResult SetSettings(const SMediaContainerSettings& settings) override;
    void GetMuxerParams(SMuxerParams& out) override;
    CResult GetUrl(char* dst, uint32_t dstSize) override;
    CResult SetUrl(const char* url, uint32_t length) override;
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t value) override;
    // Received bytes are read from the buffer's cursor; the caller keeps the
    // buffer. Codes: 0 the connection entered state 6 or 8 (the bytes not
    // taken stay after the buffer's cursor, for readDemux), 1 close the
    // connection, 2 nothing to give, 3 call again without data (in state 3
    // substate 10: the play request, waiting for SetContentInfo), 4 bytes to
    // send, 5 a request record.
    CResult open(CBuffer& firstBytes) override;
    // Client role: the open parameters (application, stream, direction), then
    // the same run as open.
    CResult StartPush(const SStreamNames& names) override;
    CResult OpenFile(const char* path) override;
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult PrepareStreams(IMediaContentInfo* selection, int32_t* streamIndexes, uint32_t targetId) override;
    CResult SetPlayParameters(uint32_t first, uint32_t second) override;
    uint32_t GetReadSize() override;
    // Takes a reference on each non-null allocator, releases those held.
    // Frames held before the chunk allocator comes (the source joins its
    // stream only once the stream is described) take an allocator of the
    // connection's own.
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    bool SetOutputBuffer(void* buffer, uint32_t size) override;
    CResult ReadNextChunk() override;
    // Further received bytes once media flows (states 6 and 8); same codes,
    // and media chunk records (code 3 while more follow, else 0).
    CResult readDemux(CBuffer data) override;
    // Takes the chunk's data reference. Codes: 0 the message's bytes (or the
    // last of them), 3 bytes of a message that goes on with the next call (a
    // flush chunk) when the write buffer is full, 2 nothing to send (the chunk
    // is not sent on this connection), 1 failure.
    CResult write(SMediaChunk& chunk) override;
    CResult HandleContainerEvent(SContainerEvent& event) override;
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override;

    // True for a stream this connection can send: AVC with its configuration
    // record, AAC with its configuration, MP3 or PCM.
    static bool IsStreamAccepted(const SContentStream& stream);

    // HMAC-SHA256 with key over block without the 32 bytes at digestOffset
    // (0xFFFFFFFF: over the whole block) into out (32 bytes). False when the
    // digest could not be computed (out is then zero).
    bool ComputeHandshakeDigest(const uint8_t* block, uint32_t length, uint32_t digestOffset, const uint8_t* key,
                                uint32_t keyLength, uint8_t* out);
    // The offset of a valid digest of the scheme at schemeBase, or -1.
    int32_t FindHandshakeDigest(const uint8_t* block, uint32_t length, uint32_t schemeBase, const uint8_t* key,
                                uint32_t keyLength);

private:
    friend class CRTMPTestAccess;

    typedef void (CRTMP::*StateHandler)();
    typedef int (CRTMP::*ClassHandler)(uint32_t slot);

    static const StateHandler kServerRow[RTMP_STATE_COUNT];
    static const StateHandler kClientRow[RTMP_STATE_COUNT];
    static const StateHandler kDemuxRow[RTMP_STATE_COUNT];
    static const ClassHandler kRowCommands[MSG_CLASS_COUNT];
    static const ClassHandler kRowReceiveSetup[MSG_CLASS_COUNT];
    static const ClassHandler kRowSending[MSG_CLASS_COUNT];
    static const ClassHandler kRowReceiving[MSG_CLASS_COUNT];

    // Container loop (RTMP.cpp)
    // Runs the state rows over the input. *left (when given) receives the
    // count of input bytes not taken: media that the stream layer routes.
    CResult Run(const CBuffer& input, const StateHandler* row, bool demux, uint32_t* left = nullptr);
    CResult TakeOutput();
    // The command and outgoing message areas: taken (zeroed) when missing,
    // false when they cannot be had; given back only while the connection
    // sends media and no message is half received.
    bool EnsureAreas();
    void ReleaseAreas();
    void FreeOutputNode(SRtmpOutputNode* node);
    void AppendOutput(SRtmpOutputNode* node);
    // Takes min(pending input, wanted - *copied) bytes into target + *copied;
    // true when the target is complete.
    bool CopyInput(uint8_t* target, uint32_t wanted, uint32_t* copied);
    // Drops up to n pending input bytes; answers how many were dropped.
    uint32_t SkipInput(uint32_t n);
    void CountReceived(uint32_t n);
    uint32_t Now() { return m_clock(); }

    // Handshake (RTMPHandshake.cpp)
    void HandleServerHandshakingState();
    void HandleOpenHandshakingState();
    void ServerReceivedVersion();
    void ServerReceivedC1();
    bool QueueServerS0S1();
    bool QueueServerS2(const uint8_t* c1, const uint8_t* clientDigest);
    void HandshakeTarget(uint8_t* target, uint32_t wanted, uint8_t step);
    void HandshakeDone();

    // States (RTMPStates.cpp)
    void HandleInitialState();
    void HandleAwaitConnectState();
    void HandleConnectResponse();
    void HandleInvalidState();
    int RejectMessage(uint32_t slot);
    void QueueControlIfPending();
    // Next whole message of state `state`; false when there is none to handle.
    bool NextMessage(uint32_t state);

    // Chunk stream (RTMPChunkStream.cpp)
    void ReadChunks();
    // Gathers header bytes; true when a whole chunk header is in.
    bool GatherChunkHeader();
    void RestartHeader();
    void DispatchChunk();
    uint32_t ClassifyMessage(const SRtmpChunkStream& entry);
    SRtmpChunkStream* FindChunkStream(uint32_t id, bool* isNew, bool* ok);
    SRtmpChunkStream* LookupChunkStream(uint32_t id);
    // Takes the current chunk's payload into dest (may be null: dropped);
    // true when the chunk is complete. Clears the current slot then, and the
    // in-progress flag when the message is complete.
    bool TakePayload(uint32_t slot, uint8_t* dest);
    int DiscardMessage(uint32_t slot);
    int AssembleCommand(uint32_t slot);
    bool QueueMessage(const uint8_t* header, uint32_t headerLength, uint32_t bodyLength, uint8_t** out);
    bool QueueRaw(const uint8_t* data, uint32_t length, uint8_t** out);

    // Protocol control (RTMPControl.cpp)
    int HandleProtocolControl(uint32_t slot);
    void ActOnControl(uint8_t typeId, uint32_t length);
    void ActOnUserControl(uint32_t length);
    void ActOnPeerBandwidth(uint32_t length);
    bool HasPendingControl() const;
    void QueuePendingControl();
    bool QueueControl(uint8_t typeId, const uint8_t* body, uint32_t bodyLength);
    bool SendSetChunkSize();
    bool SendWindowAckSize(uint32_t size);
    bool SendStreamBegin(uint32_t streamId);
    bool SendStreamIsRecorded(uint32_t streamId);
    bool SendSetBufferLength();

    void HandleConnectedState();
    void DemuxReceivingState();
    void DemuxSendingState();
    void DemuxMessages();
    // Sends the play start messages (server, play accepted and stream
    // description attached).
    void StartPlay();

    // Commands (RTMPCommands.cpp)
    // A number from the peer as an unsigned value: below 0 and NaN give 0,
    // values past the range its largest value.
    static uint32_t ClampToU32(double v);
    void DispatchCommand();
    void HandleConnect();
    void HandleCall();
    void HandleCreateStream();
    void HandleCloseStream();
    void HandleDeleteStream();
    void HandlePlay();
    void HandlePlay2();
    void RefuseUnsupported(const char* command, const char* failed);
    void HandlePublish();
    void RefuseInState(uint32_t id, double transactionId, const char* failed, const char* command);
    void HandleSeek();
    void HandlePause();
    void HandleReceiveVideo();
    void HandleReceiveAudio();
    // True when the command's message stream is not the connection's stream.
    bool IsUnexistingStream() const;
    bool ReplyUnexistingStream(double transactionId, const char* code);
    // Reply writers: each answers false when the reply could not be queued.
    bool SendConnectResult(bool success, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool SendCallError(double transactionId, const char* code, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    bool SendCreateStreamResult(double transactionId);
    bool SendCreateStreamError(double transactionId, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool SendOnStatus(uint32_t streamId, double transactionId, const char* code, const char* level,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
    // The onStatus message chunked into a new buffer with before and after
    // bytes left free around it; false when it could not be built.
    bool BuildOnStatus(CBuffer& out, uint32_t before, uint32_t after, uint32_t streamId, double transactionId,
                       const char* code, const char* level, const char* format, ...)
        __attribute__((format(printf, 9, 10)));
    bool WriteOnStatus(uint32_t streamId, double transactionId, const char* code, const char* level,
                       const char* format, va_list args);
    // Queues a request record for the server core.
    bool QueueRequest(uint32_t type, uint32_t value, CBuffer& success, CBuffer& failure);
    void FailReply(bool queued);
    CResult ReportError(int32_t reason);
    // The output message area prepared for a body written with coder.
    IAMF* BeginBody(IAMF* coder);
    // Queues the body written since BeginBody behind a type 0 header; false on
    // an encoder overflow or when it cannot be queued.
    bool QueueBody(IAMF* coder, uint8_t csid, uint8_t typeId, uint32_t streamId);
    void PutMessageHeader(uint8_t csid, uint8_t typeId, uint32_t streamId, uint32_t length);
    static void PutHeader(uint8_t* h, uint8_t csid, uint32_t length, uint8_t typeId, uint32_t streamId);
    // Bytes of a message cut into chunks of the outgoing size.
    uint32_t ChunkedLength(uint32_t headerLength, uint32_t bodyLength) const;
    void ChunkInto(uint8_t* dst, const uint8_t* header, uint32_t headerLength, uint32_t bodyLength) const;

    // Client role (RTMPClient.cpp)
    void HandleClientPlayState();
    void HandleClientPublishState();
    bool SendConnect();
    bool SendCreateStream();
    bool SendPlay();
    bool SendPublish();
    bool ParseReplyHeader(double* transactionId);
    int ParseOnStatusCode(const char* expected);
    int ParseOnStatusLevel(double expectedTransactionId, double* transactionId);
    int ParseOnStatusReply(const char* expectedCode, double expectedTransactionId);

    // Receiving media (RTMPMediaReceive.cpp)
    void HandleReceivingMediaState();
    int ReadMetadataMessage(uint32_t slot);
    int ReadDataMessage(uint32_t slot);
    int ReadDataSetup(uint32_t slot, bool metadata);
    int ReadVideoSetup(uint32_t slot);
    int ReadAudioSetup(uint32_t slot);
    int ReadMediaMessage(uint32_t slot);
    // Data channel messages (type 15 with the "TAVO" prefix) in states 6 and 8
    // (RTMPDataChannel.cpp, with the prefix and the announcement).
    int ReadDataChannel(uint32_t slot);
    // Checks the 14-byte prefix against the message length; out: kind, index.
    static bool ParseDataChannelPrefix(const uint8_t* prefix, uint32_t messageLength, uint16_t* kind,
                                       uint16_t* index);
    static void PutDataChannelPrefix(uint8_t* prefix, uint32_t payloadLength, uint16_t kind, uint16_t index);
    void ParseTrackAnnouncement(const uint8_t* body, uint32_t length);
    // Takes up to want bytes of the current chunk into dst (null: dropped);
    // answers how many were taken.
    uint32_t TakePart(uint32_t slot, uint8_t* dst, uint32_t want);
    bool ParseOnMetaData(const uint8_t* body, uint32_t length, IAMF* decoder);
    void AdvanceBuffered(SRtmpMediaReceive& m, uint32_t timestamp);
    // The decode time of a received message: its 32-bit time on the
    // connection's 64-bit timeline.
    int64_t ExtendMediaTime(uint32_t timestamp);
    bool BuildStreamDescription();
    void ResetReceive();
    void ReleaseReceiveRecords();
    // While a declared kind is awaited: true when frames of kind k are held
    // (its configuration is complete and the metadata declared the stream).
    bool HoldsFrames(uint32_t k) const;
    void HoldFrame(SMediaChunk* record);
    // The held frames go to the output queue with their stream indexes; a
    // held key frame of a new configuration with the description of its own.
    void ReleaseHeldFrames(bool queue);
    // The allocator of frame data: the chunk allocator, or while none is
    // given the connection's own (null when it cannot be made).
    CBasicAllocator* FrameAllocator();
    // Gives up every kind still awaited; a declared one with its log line.
    void GiveUpAwaited(bool heldBytes);

    // A configuration that changes mid-stream (RTMPMediaConfig.cpp)
    // A sequence header in state 6: true when its payload is taken (into
    // the kind's header buffer).
    bool BeginStateSixHeader(SRtmpMediaReceive& m, uint32_t payload);
    void EndStateSixHeader(uint32_t k);
    // Says, once per connection, that an avcC record names a kind and id
    // twice with different sets: every output takes the last.
    void CheckRepeatedSets(SRtmpMediaReceive& m, const uint8_t* record, uint32_t length);
    // Bytes of the pending configuration's parameter sets in band, 0 when
    // none is pending; WriteParameterSets puts them at dst.
    uint32_t ParameterSetsLength(const SRtmpMediaReceive& m) const;
    void WriteParameterSets(const SRtmpMediaReceive& m, uint8_t* dst) const;
    // The pending video configuration becomes the one in use, with a new
    // stream description; false (nothing changed) when it cannot be built.
    bool CommitVideoConfig();
    // A key frame (its whole payload in record) whose SPS or PPS in band
    // differ from the configuration in use, with none pending: the new
    // record becomes the pending one, the new sets go in front of the
    // frame's units and the frame is flagged kFlagNewConfig. False, the
    // frame as it was, when nothing changes (or there is no memory).
    bool TakeInBandConfig(SRtmpMediaReceive& m, SMediaChunk& record);
    // Hangs the connection's description on the key frame of a new
    // configuration; a line when it cannot.
    void AttachNewConfig(SMediaChunk& record);
    // While the stream is set up: the pending video configuration becomes
    // the one in use for a held key frame, the one before kept for the
    // description; false (nothing changed) without memory.
    bool StageHeldConfig();
    // Before the description: the video configuration of the first held
    // frames becomes the one described, the later ones wait in order.
    void RotateHeldConfigs();
    // A configuration kept for a held key frame, given back (or the list).
    static void FreeHeldConfigs(SRtmpHeldConfig* list);

    // Sending media (RTMPMediaSend.cpp)
    CResult AttachStreamInfo(CStreamInfo* info);
    bool SendSampleAccess();
    bool SendOnMetaData();
    bool SendVideoSequenceHeader();
    bool SendAudioSequenceHeader();
    bool SendDataTrackAnnouncement();
    bool SendStreamHeaders(bool sampleAccess);
    bool InitWriter();
    uint32_t EmitMessage(uint8_t* dst, uint32_t room);
    bool StartNextMessage();
    // Releases the message in progress and the one behind it.
    void DropMessages();
    CResult ContinueMessage();
    static void PrepareMessage(SRtmpOutMessage& m, uint8_t csid, uint8_t typeId, uint32_t time, uint32_t streamId);
    bool LeadWithSequenceHeader(const SMediaChunk& chunk, uint32_t time);
    // The avcC record (a buffer of its own) of the configuration a flagged
    // key frame opens: the one of the description the frame carries, or
    // else one made of the SPS and PPS in front of its units, with the NAL
    // length size of the stream's record. Empty when neither gives one.
    CBuffer NewVideoConfigRecord(const SMediaChunk& chunk);
    // A seek request was queued: the writer's clock may start anew.
    void NoteSeek();
    void DestroyWriter();

    // Role and state
    uint32_t m_containerId;
    bool m_isServer;
    bool m_publishing;
    uint32_t m_streamMode;
    uint32_t m_state;
    uint32_t m_subState;
    const StateHandler* m_stateRow;
    const ClassHandler* m_classRow;
    bool m_ok;
    bool m_receivesMedia;
    int32_t m_messageStreamId;

    // Coders
    CAMF0 m_amf0;
    CAMF3 m_amf3;
    IAMF* m_requestCoder;
    IAMF* m_replyCoder;

    uint32_t m_bufferLengthMs;
    CBasicAllocator* m_chunkAllocator;
    CBasicAllocator* m_writeAllocator;
    void* m_outputBuffer;
    uint32_t m_outputBufferSize;

    // Command and data message bodies; the handshake keeps C1/S1 in the first
    // half and C2/S2 in the second. It and the outgoing message area below
    // are one block, held while the connection handshakes, exchanges
    // commands or receives, and given back while it only sends media
    // (EnsureAreas, ReleaseAreas): a player holds none.
    uint8_t* m_commandArea;
    char m_commandName[25];

    // Handshake
    uint8_t m_hsStep;          // 255 not started, 0 version, 1 first block, 2 second block
    uint8_t m_hsVersion;
    uint8_t* m_hsTarget;
    uint32_t m_hsWanted;
    uint32_t m_hsCopied;
    uint32_t m_hsTime;         // the reference moment, ms
    uint32_t m_hsElapsed;
    bool m_digestMode;
    uint8_t m_challengeKey[32];
    evp_md_ctx_st* m_hmac;
    uint32_t (*m_clock)();

    // Input of the current call
    const uint8_t* m_in;
    uint32_t m_inLeft;

    // Acknowledgement accounting
    uint32_t m_bytesReceived;
    uint32_t m_ackWindow;
    uint32_t m_lastAck;
    bool m_ackPending;

    // Chunk header being gathered
    uint8_t m_header[18];
    uint32_t m_headerNeeded;
    uint32_t m_headerGathered;
    uint32_t m_basicHeaderLength;
    uint32_t m_headerType;
    uint32_t m_chunkStreamId;
    uint32_t m_timeField;
    bool m_headerParsed;

    SRtmpChunkStream m_chunkStreams[kMaxChunkStreams];
    uint32_t m_chunkStreamCount;
    SRtmpMessageSlot m_slots[MSG_CLASS_COUNT];
    uint32_t m_currentSlot;
    SRtmpReceivedMessage m_message;
    uint8_t m_controlBody[kControlBodySize];

    uint32_t m_outChunkSize;
    uint32_t m_inChunkSize;

    // Output
    SRtmpOutputNode* m_outHead;
    SRtmpOutputNode* m_outTail;
    uint8_t* m_outMessage;  // kOutHeaderSize + kOutBodySize bytes
    uint8_t m_controlOut[18];
    uint32_t m_controlOutLength;
    bool m_pingPending;
    uint32_t m_pingTimestamp;
    uint32_t m_peerBandwidth;
    uint8_t m_peerLimitType;

    // Server commands
    char m_appName[256];
    char m_streamName[256];
    IAMF* m_negotiatedCoder;
    IAMF* m_playCoder;
    double m_playTransactionId;
    uint32_t m_playStartMs;
    // Client requests
    uint32_t m_requestFlags;
    uint32_t m_answeredFlags;

    // Receive side
    bool m_metadataSeen;
    bool m_firstMediaSeen;
    uint32_t m_firstMediaTime;
    // The 64-bit timeline of the connection's media times (ExtendMediaTime).
    bool m_mediaTimeKnown;
    SSerialTime32 m_mediaTime;
    SRtmpMediaReceive m_media[2];
    SMediaChunk* m_readyRecord; // a whole frame for the state handler
    // Frames of a configured kind held while a declared kind is awaited
    // (state 5), chained through their list links, and their payload bytes.
    SListHead m_held;
    uint32_t m_heldBytes;
    uint32_t m_heldCount;
    // The configurations that held key frames replaced, oldest first.
    SRtmpHeldConfig* m_heldConfigs;
    // The clock when the first media message came while setting up.
    uint32_t m_firstMediaClock;
    // Frame data before the chunk allocator is given.
    CBasicAllocator* m_holdAllocator;
    SRtmpDataTrack m_dataTracks[MEDIA_CONTENT_INFO_MAX_STREAMS];
    uint32_t m_dataTrackCount;
    uint8_t m_dcPrefix[14];
    bool m_dcSkip;
    bool m_dcDecided;
    SMediaChunk* m_dcRecord;

    // Send side (made by the first write)
    SRtmpMediaWriter* m_writer;

    // Settings and names
    SMuxerParams m_settings;
    SStreamNames m_openParams;
    char* m_tcUrl;
    IMediaContentInfo* m_streamsInfo;
    // When held key frames changed the configuration: the description of
    // the newest, which becomes the connection's once media flows (the
    // stream layer takes the one of the first held frames before).
    IMediaContentInfo* m_newestInfo;
};

// Installs the creators of containers 3 and 4. Called once at start-up,
// before any connection exists.
void RtmpLibraryInit();
