#pragma once
/* The functions of the host library (libctavo) that the server calls to
 * report events, and the records it passes to them. Shared by the server's
 * callback dispatcher and the host library; C linkage.
 *
 * onInit, onStart, onStop, onConnectPending and onOpeningAudioDevice are
 * called directly on the thread that meets the event; every other function is
 * called on one of the two callback lanes, in posting order within a lane.
 * Texts are valid only during the call. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Close reason of a stream or connection (passed by value). */
typedef struct SCallbackStreamInfo {
    int32_t reason;
    const char* methodName;
    int32_t errorCode;
    int32_t additionalErrorCode;
    const char* description;
} SCallbackStreamInfo;

/* Summary of a published stream: six words filled by the stream record. */
typedef struct SCallbackPublishRecord {
    uint32_t words[6];
} SCallbackPublishRecord;

/* Traffic statistics of a closed connection. */
typedef struct SConnectionCloseRecord {
    uint64_t bytesRead;
    uint64_t bytesWritten;
    uint32_t readErrors;
    uint32_t writeErrors;
    int32_t firstReadErrno;
    int32_t firstWriteErrno;
} SConnectionCloseRecord;

/* Audio parameters the host may choose when a device opens. Codec ids: 100
 * AAC, 101 MP3, 102 PCM_U8, 103 PCM_S16LE, 104 PCM_S16BE. */
typedef struct SAudioDeviceParameters {
    int32_t codec;
    int32_t sampleRate;
    int32_t channels;
    int32_t bitRate;
} SAudioDeviceParameters;

/* One entry of the listAll block: one per client in registry order,
 * followed in the same block by the texts the entries point to. */
typedef struct SListAllEntry {
    int64_t fd;              /* virtual descriptor */
    int32_t direction;       /* 0 sink, 1 source, 2 both, 3 other */
    const char* address;     /* null when none */
    int32_t port;
    const char* application; /* null when none */
    const char* stream;      /* null when none */
    const char* user;        /* null when none */
    int32_t active;
    int32_t reserved;
} SListAllEntry;

/* Allocator of the listAll block; null when no memory. The host owns and
 * frees the block. */
typedef void* (*ListAllAllocateFunction)(uint32_t size);

/* The track list passed with onPublish: a header, the entries behind it,
 * then each track's codec configuration bytes at an 8-byte boundary; one
 * block that the receiver frees. Kinds 0 video, 1 audio, 2 text, 3 other;
 * video codecs 1 H.264, 2 H.265, 3; audio codecs 100 to 104. */
typedef struct STrackListEntry {
    int32_t kind;
    int32_t codec;
    int32_t bitRate;
    const uint8_t* config;   /* null when none */
    uint32_t configLength;
    union {
        struct {
            uint32_t width;
            uint32_t height;
            float frameRate;
        } video;
        struct {
            uint32_t sampleRate;
            uint32_t channels;
            uint32_t unused;
        } audio;
    } u;
} STrackListEntry;

typedef struct STrackList {
    int32_t count;
    STrackListEntry* tracks;
} STrackList;

/* One transcoder service as the host describes it to
 * connectTranscoderServices and gets it back with onConnectTranscoderServices
 * (serviceId filled in). 0 in a limit or buffer size: none, system default. */
typedef struct STranscoderServiceRecord {
    const char* host;
    int32_t port;
    int32_t connections;
    int32_t maxSessionsPerConnection;
    int32_t maxLoadPerConnection; /* bytes per second */
    int32_t sendBufferSize;
    int32_t receiveBufferSize;
    int32_t serviceId;
} STranscoderServiceRecord;

/* One session's counters in a transcoder service's statistics. */
typedef struct STranscoderStatisticsEntry {
    uint64_t valueA;
    uint64_t position;
    const char* name; /* inside the result's own memory */
    uint32_t nameIndex;
    uint64_t pixelsDecoded;
    uint32_t framesDecoded;
    uint64_t pixelsEncoded;
    uint32_t framesEncoded;
    uint64_t bytesFromServer;
    uint64_t bytesToServer;
} STranscoderStatisticsEntry;

/* One service's statistics; the results form a list ordered by service id.
 * count -1: the service did not answer (no entries). The list handed to
 * onTranscoderStatistics is the host's until releaseTranscoderStatistics. */
typedef struct STranscoderStatistics {
    struct STranscoderStatistics* next;
    uint32_t serviceId;
    STranscoderStatisticsEntry* entries;
    int32_t count;
} STranscoderStatistics;

#if defined(__arm__) && !defined(__aarch64__)
/* The layout the device's host library was built against. */
#ifdef __cplusplus
#define TAVO_HOST_RECORD_ASSERT static_assert
#else
#define TAVO_HOST_RECORD_ASSERT _Static_assert
#endif
TAVO_HOST_RECORD_ASSERT(sizeof(SListAllEntry) == 40, "listAll entry of ten words");
TAVO_HOST_RECORD_ASSERT(sizeof(STrackListEntry) == 32, "track entry of eight words");
TAVO_HOST_RECORD_ASSERT(sizeof(STrackList) == 8, "track list header of two words");
TAVO_HOST_RECORD_ASSERT(sizeof(STranscoderServiceRecord) == 32, "transcoder service of eight words");
TAVO_HOST_RECORD_ASSERT(sizeof(STranscoderStatistics) == 16, "statistics result of four words");
#undef TAVO_HOST_RECORD_ASSERT
#endif

/* Called directly. */
int onInit(const char* version);
int onStart(void);
int onStop(void);
/* Non-zero: traffic-dump flags of the connection (bit 0 reads, bit 1 writes,
 * bit 2 a header before every block). */
int32_t onConnectPending(int64_t fd, const char* url);
/* Non-zero *useHostValues: the host filled params. -1 fails the open. */
int32_t onOpeningAudioDevice(const char* deviceName, int64_t fd, SAudioDeviceParameters* params,
                             int32_t* useHostValues);

/* Called on the callback lanes; the comment gives the type id. */
int onConnect(int64_t fd, const char* url, int outgoing, const char* host, int port); /* 0 */
int onSourceStreamCreate(int64_t fd, const char* app, const char* stream);            /* 1 */
int onStreamClose(int64_t fd, SCallbackStreamInfo info);                              /* 2 */
int onPublish(int64_t fd, const char* app, const char* stream, const SCallbackPublishRecord* summary,
              const void* tracks);                                                    /* 3 */
int onPlay(int64_t fd, const char* app, const char* stream);                          /* 4 */
int onPushDone(int64_t fd, const char* app, const char* stream);                      /* 5 */
int onFileStored(int64_t fd, const char* path, int64_t value1, int64_t value2);       /* 6 */
int onFileCreated(int64_t fd, const char* path);                                      /* 7 */
int onFileOpened(int64_t fd, const char* path);                                       /* 8 */
int onFileClosed(int64_t fd);                                                         /* 9 */
int onTranscoderPull(int64_t fd, const char* app, const char* stream);                /* 11 */
int onTranscoderPush(int64_t fd, const char* app, const char* stream);                /* 12 */
int onMetaChunk(int64_t fd, const char* text, int value);                             /* 13, lane B */
/* Output buffer fill in percent; a negative answer closes the viewer. */
int onSlowSink(int64_t fd, int percent);                                              /* 14, lane B */
int onUserMessage(int64_t fd, const char* message, int value);                        /* 15, lane B */
int onMetricsUpdate(const char* text, int value1, int value2, int64_t value3, int64_t value4,
                    int64_t value5);                                                  /* 16 */
int onError(int64_t fd, const char* text);                                            /* 17, lane B */
int onEventBuffer(int64_t fd);                                                        /* 18 */
int onEventBufferEnd(int64_t fd);                                                     /* 19 */
int onEventTrigger(int64_t fd, int value1, int value2);                               /* 20 */
int onConnectionOpen(int64_t fd, int value, const char* text, int port);              /* 21 */
int onConnectionClose(int64_t fd, SCallbackStreamInfo info, SConnectionCloseRecord stats); /* 22 */
/* 23 and 24: the arrays are valid only during the call. */
int onConnectTranscoderServices(int requestId, int count, STranscoderServiceRecord* services); /* 23 */
int onDisconnectTranscoderServices(int requestId, int count, int32_t* serviceIds);    /* 24 */
int onTranscoderServiceStateChanged(int value1, int value2);                          /* 25 */
int onStartTranscoding(int value1, int64_t value2);                                   /* 26 */
/* The list becomes the host's: free it with releaseTranscoderStatistics. */
int onTranscoderStatistics(int requestId, STranscoderStatistics* statistics);         /* 27 */
int onIceCandidatesReady(int64_t session, int value1, void* candidates, int count);   /* 28 */
int onWebRtcStreamingStart(int64_t session, int value1, int value2);                  /* 29 */
int onCloseWebRtcSession(int64_t session);                                            /* 30 */
int onSetWebRtcRemoteOffer(int64_t session);                                          /* 31 */
/* The request bytes and the parameter text; answered with answerHttpRequest. */
int onHttpRequest(int requestId, const char* request, int length, const char* parameters); /* 32 */

#ifdef __cplusplus
}
#endif
