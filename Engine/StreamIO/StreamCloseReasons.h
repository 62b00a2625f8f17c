#pragma once
// The close reasons of stream I/O objects (sources, sinks, muxer stages), as
// the access log's "Close reason (streamIO)" line and the host's
// onStreamClose and onConnectionClose report them. The first reason set is
// the one reported.
//
// Openers number their reasons in the same space
// (Engine/MediaOpener/OpenerCloseReasons.h), but a number does not always
// mean the same thing there: 7 is an open that did not complete in time here
// and inactivity for an opener; inactivity here is 8.
#include <cstdint>

enum : int32_t {
    // Closed on request (a socket error or hang-up); errorCode carries the
    // request's value.
    STREAM_IO_REASON_REQUEST = 1,
    // A new publisher took over the names.
    STREAM_IO_REASON_REPLACED = 3,
    // The host or the CLI kicked the client.
    STREAM_IO_REASON_KICKED = 6,
    // A custom source whose open did not complete in time.
    STREAM_IO_REASON_OPEN_TIMEOUT = 7,
    STREAM_IO_REASON_INACTIVITY = 8,
    STREAM_IO_REASON_AUTH_TIMEOUT = 9,
    STREAM_IO_REASON_SERVER_STOP = 10,
    // End of stream of an HTTP sink.
    STREAM_IO_REASON_END_OF_STREAM = 15,
    // The container's readDemux failed.
    STREAM_IO_REASON_DEMUX_FAILED = 26,
    // An HTTP sink's request failed; errorCode carries the container's code.
    STREAM_IO_REASON_REQUEST_FAILED = 27,
    // An HTTP sink's write failed; errorCode carries the container's code.
    STREAM_IO_REASON_WRITE_FAILED = 28,
    STREAM_IO_REASON_UNKNOWN_EVENT = 29,
    // Internal failure: description = source file, errorCode = source line.
    STREAM_IO_REASON_INTERNAL_ERROR = 31,
    // The descriptor cannot be registered with the poll, with the
    // registration's error details.
    STREAM_IO_REASON_POLL = 32,
    // Processing failure: description = source file, errorCode = source line.
    STREAM_IO_REASON_PROCESSING_ERROR = 34,
};
