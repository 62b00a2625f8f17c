#pragma once
// URL parser: splits a URL or a bare path into scheme, host, port, path,
// application, instance and query parameters. It checks the shape of the URL
// only; a missing port stays 0 and each user applies its protocol's default.

#include <cstddef>
#include <cstdint>

enum EUrlParseResult {
    URL_PARSE_MALFORMED = 2,
    URL_PARSE_OK = 3,
};

// Scheme codes (exact, case-sensitive scheme text).
enum EUrlProtocol {
    URL_PROTOCOL_OTHER = 0,  // any other text, "rtsp" among them
    URL_PROTOCOL_RTMP = 1,
    URL_PROTOCOL_RTMPS = 2,
    URL_PROTOCOL_HTTP = 3,
    URL_PROTOCOL_HTTPS = 4,
    URL_PROTOCOL_FILE = 5,
    URL_PROTOCOL_RTP = 6,
    URL_PROTOCOL_RTSPS = 7,
    URL_PROTOCOL_RTSPT = 8,
};

// The port a URL of the protocol means when it names none; 0 for a protocol
// without one.
uint16_t UrlDefaultPort(int32_t protocol);

struct SUrlParameter {
    char* name;   // null when empty
    char* value;  // null when empty or absent
};

class CUrlApi {
public:
    explicit CUrlApi(const char* text);
    ~CUrlApi();
    CUrlApi(const CUrlApi&) = delete;
    CUrlApi& operator=(const CUrlApi&) = delete;

    // Prints the fields to standard output, one per line.
    void Dump() const;
    // True when the URL names a port that is not a number up to 65535 (the
    // URL is then malformed): lets a user say why it refuses the URL.
    bool PortRefused() const { return m_portRefused; }

    char* initialStr;
    char* queryStartInInitialStr;
    int32_t ParseResult;
    int32_t Protocol;
    char* HostStr;
    uint32_t Port;
    int32_t IPv6;
    char* AppStr;
    char* InstanceStr;
    char* PathStr;
    char* PortStr;
    char* ProtocolStr;
    char* QueryStr;
    SUrlParameter* parameters;
    int32_t ParameterNum;
    void* QueryParamsStorage;

private:
    bool Parse(const char* text);
    bool ParseAuthority(const char* p);
    bool ParsePort(const char* p);
    bool ParsePath(const char* p);
    bool ParseQuery(const char* q);
    char* Copy(const char* begin, size_t n, unsigned line);

    bool m_portRefused = false;
};

struct SUrlHostPort;

// The host, port and "rtp" scheme flag of url for the descriptor layer's UDP
// files; false when the URL has no host or one of 256 characters or more, or
// names a port that is not a number up to 65535.
bool UrlApiHostPort(const char* url, SUrlHostPort* out);
// Installs UrlApiHostPort as the descriptor layer's URL parser. The server
// calls it at start-up.
void UrlApiInstallHooks();

// Cuts the text at its first '?'.
void StripQuery(char* text);

// Writes the media name of an on-demand request for name (and the optional
// prefix) to out: MP4 names (by the mp4FileExtension list) and names holding
// "mp4:" become "mp4:" file names. Returns 0, or -1 when out (outSize bytes)
// cannot hold the result; out is then the empty string.
int MakeMp4Path(char* out, size_t outSize, const char* name, const char* prefix);
