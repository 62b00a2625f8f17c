#pragma once
// IOpenerServer: what the openers (incoming connections, outgoing
// connections, devices, files and recordings) need of the server beyond the
// stream layer's IStreamServer: the registry of published streams, the
// records of new connections, the protocol rules, the UDP port pairs, the
// resolver and the outgoing RTP sinks. The server implements it and hands
// itself over as this interface to every opener it creates.
#include <cstdint>

#include "Engine/StreamIO/IStreamServer.h"

class CAsyncResolver;
class CMediaOpener;
class CStreamIO;
class CTranscoderSessionLink;
class IMediaContentInfo;
class IDownloadHost;
class CMediaStream;
struct SRtpUdpSinkRequest;
struct SServerFileInfo;
struct SServerStreamInfo;

class IOpenerServer : public IStreamServer {
public:
    // A zeroed record of a new connection or stream (one reference), or null.
    virtual SServerStreamInfo* AllocServerStreamInfo() = 0;
    // The published stream of the record registered under the names, with a
    // reference, or null.
    virtual CMediaStream* FindPublishedStream(const char* application, const char* stream) = 0;
    // With both names given and a record of these names registered: when
    // replace is set it is marked replaced and leaves the name index; it is
    // handed back with a reference through existing; 0. Otherwise old leaves
    // the registry (its object pointers cleared) and record is added: 1.
    virtual int RegisterPublishedStream(SServerStreamInfo* old, SServerStreamInfo* record, const char* application,
                                        const char* stream, bool replace, SServerStreamInfo** existing) = 0;
    // Closes the connection of the descriptor (quiet: without the access-log
    // line): 0, else -1.
    virtual int KickFd(int64_t vfd, int quiet) = 0;

    // True when the connection's protocol may be used; else the access-log
    // line (where it applies) and false.
    virtual bool CheckProtocolRestrictions(uint32_t containerId, bool secure, int32_t transport, int64_t vfd) = 0;
    virtual bool IsPushAllowed() const = 0;
    virtual bool IsSslPort(int32_t port) const = 0;
    // The first port of a free pair of udpInputRange (0: none); its return
    // is IStreamServer::ReleaseUdpPortPair.
    virtual int32_t AllocUdpPortPair() = 0;
    virtual CAsyncResolver* GetResolver() const = 0;
    // The '.' of a recognised mp4 extension ending at '/', '?' or the end.
    virtual const char* MatchMp4Extension(const char* name) const = 0;
    // An RTP sink over UDP for the player of an RTSP connection (the
    // request names the stream, the destination and the session id, which
    // becomes the sink's key): 0 started, its opener in *opener with a
    // reference for the caller (who ends it with the session); -1 failed.
    virtual int OpenOutgoingConnection(const SRtpUdpSinkRequest* request, bool secure, CMediaOpener** opener) = 0;
    // The file registry of recordings: a new file record (one reference, its
    // mutex not yet created) or null; a record leaves the registry (its
    // owner released); old leaves it and info (a reference taken) enters;
    // the record registered under id is renamed to a copy of path.
    virtual SServerFileInfo* AllocFileInfo() = 0;
    virtual void UnregisterFileInfo(SServerFileInfo* info) = 0;
    virtual void ReplaceFileInfo(SServerFileInfo* old, SServerFileInfo* info) = 0;
    virtual void RenameFileInfo(int64_t id, const char* path) = 0;
    // The registered connection or stream record of a virtual descriptor,
    // with a reference, or null.
    virtual SServerStreamInfo* FindByVirtualFd(int64_t vfd) = 0;

    // VOD transcoding of a played file (setVodTranscoding, words: the host's
    // four): asks the transcoder-service client for a session of the file's
    // video and audio tracks for the client of vfd. true when one was
    // requested; its link then reaches the client's opener through
    // CMediaOpener::SetTranscoderSessionLink.
    virtual bool RequestVodTranscoding(const int32_t* words, int64_t vfd, const char* application, const char* stream,
                                       IMediaContentInfo* file, int32_t video, int32_t audio,
                                       uint32_t containerId) = 0;
    // The transcoding stream between the file's playback and the client over
    // the session's link (a reference for the caller), or null.
    virtual CStreamIO* CreateVodTranscodingStream(CTranscoderSessionLink* link, IMediaContentInfo* file,
                                                  int32_t video, int32_t audio, uint32_t containerId) = 0;

    // The downloader's view of the server (files of http(s):// names).
    virtual IDownloadHost* GetDownloadHost() = 0;
    // An rtmps:, https: or rtsps: URL of at least 10 characters.
    static bool IsSecureUrl(const char* url);

protected:
    ~IOpenerServer() {}
};
