#pragma once
// CMJPEGSink: the MJPEG viewer's container (id 5). Reads the viewer's
// request (GET /<first>/<second>/mjpeg on a streaming port), names the
// stream to play, and turns each picture of its muxer stage (CMJPEGMuxer)
// into one part of a never-ending multipart/x-mixed-replace answer; the HTTP
// header goes out in front of the first picture. Every write result is one
// buffer of exactly the measured size that ends with the next part's
// boundary line.
//
// Driven by one stream object at a time; takes no lock.

#include "Library/ContentWriter/CContentWriter.h"
#include "Library/HTTP/CHTTPHandler.h"
#include "Library/MediaContainer/CMediaContainer.h"

#include <cstdint>

class CBasicAllocator;
class IMediaContentInfo;

class CMJPEGSink : public CMediaContainer, public IHTTPHandlerParent
{
public:
    CMJPEGSink();
    ~CMJPEGSink() override;

    CStreamInfo* CreateStreamInfo() override;
    uint32_t GetContainerType() override { return CONTAINER_MJPEG_SINK; }
    CResult SetSettings(const SMediaContainerSettings&) override { return CResult(); }
    // Copies the request target ("/a/b/mjpeg?query"); code 1 when it does
    // not fit (nothing copied), 0 otherwise.
    CResult GetUrl(char* dst, uint32_t dstSize) override;
    CResult SetUrl(const char*, uint32_t) override { return NotSupported(); }
    // The two names with direction play, or all zero while they are not set.
    void GetStreamNames(SStreamNames& out) override;
    CResult SetSourceOption(uint32_t) override { return NotSupported(); }
    // Code 0: request read (names set or not); 2: more bytes needed; 1: an
    // error answer in the result's buffer (sent, then the connection ends),
    // or a failed sink. Takes all the bytes.
    CResult open(CBuffer& bytes) override;
    CResult StartPush(const SStreamNames&) override { return NotSupported(); }
    CResult OpenFile(const char*) override { return NotSupported(); }
    CResult SetContentInfo(CStreamInfo* info) override;
    CResult PrepareStreams(IMediaContentInfo*, int32_t*, uint32_t) override { return CResult(); }
    CResult SetPlayParameters(uint32_t, uint32_t) override { return NotSupported(); }
    uint32_t GetReadSize() override { return 0x10000; }
    // Answer buffers come from writeAllocator.
    void SetAllocators(CBasicAllocator* writeAllocator, CBasicAllocator* chunkAllocator) override;
    CResult ReadNextChunk() override { return NotSupported(); }
    // Further bytes from the viewer are ignored.
    CResult readDemux(CBuffer) override { return CResult(); }
    // Code 0 with the part's bytes, or without data (not a picture, no
    // memory: the picture is skipped). The chunk's buffer is released.
    CResult write(SMediaChunk& chunk) override;
    CResult HandleContainerEvent(SContainerEvent&) override { return NotSupported(); }
    // Close: drops the stream table, the names and the answer.
    CResult Notify(int32_t code) override;
    CResult OnControlEvent() override { return CResult(); }

    // IHTTPHandlerParent
    bool OnHandlerEvent(int32_t, const char*) override { return false; }
    bool AllocateBuffer(uint32_t size, CBuffer& out) override;

private:
    void TakeNames(const SHttpRequestContext& request);
    void FreeTexts();
    // Writes the text in front of a part's data: the HTTP header first.
    void WritePartHead(const SMediaChunk& chunk, uint32_t dataSize);

    CContentWriter m_writer;
    CHTTPHandler m_handler;
    CBasicAllocator* m_allocator;
    IMediaContentInfo* m_info;
    char* m_firstName;
    char* m_secondName;
    char* m_target;
    CBuffer m_answer;
    bool m_answerReady;
    bool m_failed;
    bool m_firstPicture;
    uint32_t m_boundaryLineLength;
};

// Installs the MJPEG sink container and its muxer (id 5) in the factories.
// Called once at start-up, before any connection.
void MjpegLibraryInit();
