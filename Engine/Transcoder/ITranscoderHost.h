#pragma once
// ITranscoderHost: what the transcoder-service manager needs of the server
// that runs it. The server implements it and hands it to the manager when
// it creates one; nothing here sees the server's own header.
#include <cstdint>
#include <vector>

class CCallbackDispatcher;
class CSettings;
class CThreadPool;
class CTranscoderSessionLink;
struct STranscoderRequest;

// What a live session needs to know of its input stream.
struct STranscodingInput {
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0;
    uint32_t bitrate = 0;  // bits per second, 0 when not known
    std::vector<uint8_t> config;
    int32_t videoIndex = -1;
    int32_t audioIndex = -1;
};

class ITranscoderHost {
public:
    virtual CSettings* GetTranscoderSettings() = 0;
    virtual CThreadPool* GetTranscoderThreadPool() = 0;
    virtual CCallbackDispatcher* GetTranscoderDispatcher() = 0;
    // The server's host name, or null when it cannot be read.
    virtual const char* GetTranscoderHostName() = 0;
    // The input of a live session: 0 with *input filled, -20 when the output
    // stream exists, -5 when the input is not found, -6 when it has no
    // usable video stream.
    virtual int DescribeTranscodingInput(const char* application, const char* stream, const char* outApplication,
                                         const char* outStream, STranscodingInput* input) = 0;
    // Builds and starts the output of a created live session (the stream
    // takes a reference on the link); false when it could not.
    virtual bool StartTranscodingOutput(const STranscoderRequest& request, CTranscoderSessionLink* link) = 0;
    // A created VOD session for the client connection of vfd: its opener
    // takes a reference on the link; false when no such client waits.
    virtual bool HandVodSessionLink(int64_t vfd, CTranscoderSessionLink* link) = 0;
    // The start-up connect to the configured service ended (serviceId: the
    // new service's id when connected).
    virtual void OnConfiguredServiceConnected(const char* host, uint32_t port, bool connected, int32_t serviceId) = 0;

protected:
    ~ITranscoderHost() {}
};
