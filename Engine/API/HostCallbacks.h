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
int onConnectTranscoderServices(int value1, int value2, int value3);                  /* 23 */
int onDisconnectTranscoderServices(int value1, int value2, int value3);               /* 24 */
int onTranscoderServiceStateChanged(int value1, int value2);                          /* 25 */
int onStartTranscoding(int value1, int64_t value2);                                   /* 26 */
int onTranscoderStatistics(int value1, int value2);                                   /* 27 */
int onIceCandidatesReady(int64_t session, int value1, void* candidates, int count);   /* 28 */
int onWebRtcStreamingStart(int64_t session, int value1, int value2);                  /* 29 */
int onCloseWebRtcSession(int64_t session);                                            /* 30 */
int onSetWebRtcRemoteOffer(int64_t session);                                          /* 31 */
/* The request bytes and the parameter text; answered with answerHttpRequest. */
int onHttpRequest(int requestId, const char* request, int length, const char* parameters); /* 32 */

#ifdef __cplusplus
}
#endif
