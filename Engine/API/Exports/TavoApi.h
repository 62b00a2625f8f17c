#pragma once
/* The functions tavo-streamer exports to its host library (symbol version
 * VERS_1.0) and the records passed through them. Shared by the daemon and
 * the host library; C linkage. A 64-bit fd is the virtual connection
 * descriptor that the callbacks report; texts are NUL-terminated.
 *
 * Every function except the WebRTC entries and releaseTranscoderStatistics
 * runs inside the API guard and answers its refusal value while the server
 * does not take calls (before its start has completed, after its stop has
 * begun). */

#include <stdint.h>

#include "Engine/API/ExportRecords.h"
#include "Engine/API/HostCallbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records owned by their operations -------------------------------- */

/* TLS settings of reloadCertificates (and of the CLI's reload-certs): each
 * value whose flag bit is set is taken from here, the others from the
 * configuration (sslCertificatePath, sslPrivateKeyPath, sslServerMethod,
 * sslClientMethod, sslVerifyCertificate). A given text may be null. */
enum {
    TLS_RELOAD_CERT_PATH = 1,
    TLS_RELOAD_KEY_PATH = 2,
    TLS_RELOAD_SERVER_METHOD = 4,
    TLS_RELOAD_CLIENT_METHOD = 8,
    TLS_RELOAD_CERT_VERIFICATION = 16,
};
typedef struct STlsReloadSettings {
    uint32_t flags;
    const char* certPath;
    const char* keyPath;
    const char* serverMethod;
    const char* clientMethod;
    int32_t certVerification;
} STlsReloadSettings;
/* Local ffmpeg transcoding profile of startTranscoding: ExportRecords.h. */
/* Transcoder-service records. */
typedef struct STranscoderServiceRecord STranscoderServiceRecord;
typedef struct STranscoderStatistics STranscoderStatistics;
typedef struct STranscoding2Params STranscoding2Params;
/* VOD transcoding request of setVodTranscoding: four words. */
typedef struct SVodTranscodingParams {
    int32_t words[4];
} SVodTranscodingParams;

/* ---- The exports ------------------------------------------------------- */

int authorizeClient(int64_t fd, const char* data);
int64_t streamExists(const char* application, const char* stream);
int kickFd(int64_t fd);
int completeOpen(int64_t fd);
void completeSinksOpen(const char* application, const char* stream);
int renamePendingStream(int64_t fd, const char* application, const char* stream);
int addFileToPlayQueue(int64_t fd, const char* path);
int startDownload(const char* url);
int isUrlDownloaded(const char* url, char** localPath);
int startRecording(int64_t fd, int64_t durationMs, int32_t notUsed, const int32_t* moovMaxSize);
int stopRecording(int64_t fd);
int setVodFileName(int64_t fd, const char* name);
int setVodStartTime(int64_t fd, int32_t startMs);
int selectVodStreams(int64_t fd, int32_t video, int32_t audio);
int pushStreamByName(const char* application, const char* stream, const char* url, int32_t* outFd);
int pushStreamByFd(int64_t fd, const char* url, int32_t* outFd);
int startEventBuffering(int64_t fd, int32_t notUsed, const int32_t* moovMaxSize);
int stopEventBuffering(int64_t id);
int triggerEvent(int64_t fd, int32_t eventId);
int triggerEvents(const int64_t* fds, int32_t count, int32_t eventId);
int pushFile(const char* path, const char* url, int32_t* outFd);
int createV4L2Source(int32_t deviceId, int32_t* outFd);
int createCustomSource(int32_t* outFd, const SCustomSourceParams* params);
int sendPacketToCustomSource(int64_t id, const SCustomSourcePacket* packet);
int setSocketOption(int64_t fd, int32_t option, int64_t value);
int disconnectAllSinks(int64_t fd);
int startTranscoding(const char* application, const char* stream, const char* outApplication,
                     const char* outStream, const STranscodingProfile* profile);
int sendUserMessage(int64_t fd, const void* message, int32_t value);
int reloadCertificates(const STlsReloadSettings* settings);
int stopServer(void);
int GetStreamPacket(int64_t fd, SStreamPacket* packet, int32_t waitMs, int32_t keep, StreamPacketCallback callback,
                    int32_t user);
int connectTranscoderServices(uint32_t requestId, int32_t count, const STranscoderServiceRecord* services,
                              int32_t value);
int disconnectTranscoderServices(uint32_t requestId, int32_t count, const int32_t* ids);
/* serviceId: the transcoder service to use, by value; -1 a configured one. */
int startTranscoding2(uint32_t requestId, const char* application, const char* stream, const char* outApplication,
                      const char* outStream, const STranscoding2Params* params, int32_t serviceId);
int setVodTranscoding(int64_t fd, const SVodTranscodingParams* params, int32_t value);
int getTranscoderStatistics(int32_t a, int32_t b, int32_t c);
int releaseTranscoderStatistics(STranscoderStatistics* statistics);
int listAll(ListAllAllocateFunction allocate, void** block, int32_t* count);
int addUserPassword(const char* user, const char* realm, const char* password);
int deleteUserPassword(const char* user, const char* realm);
int storePasswords(void);
int answerHttpRequest(uint32_t requestId, const void* response, int32_t length);

/* WebRTC is not built: these answer -75; releaseIceServers returns its
 * argument. */
int initializeWebRtcStreaming(void* a, void* b);
int setWebRtcSessionIceServer(void* a, void* b);
int getWebRtcOffer(void* a, void* b);
int startIceGathering(void* a, void* b);
int setWebRtcRemoteAnswer(void* a, void* b);
int setRemoteIceCandidates(void* a, void* b);
int setWebRtcRemoteOffer(void* a, void* b);
int getWebRtcAnswer(void* a, void* b);
int closeWebRtcSession(void* a, void* b);
int unrefWebRtcSession(void* a, void* b);
int setIceServer(void* a, void* b);
int getIceServers(void* a, void* b);
void* releaseIceServers(void* servers);

#ifdef __cplusplus
}
#endif
