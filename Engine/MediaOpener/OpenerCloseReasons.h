#pragma once
// The close reasons of media openers, as the access log's "Close reason
// (opener)" line and the host's onStreamClose and onConnectionClose report
// them. The first reason set is the one reported.
//
// Stream I/O objects number their reasons in the same space
// (Engine/StreamIO/StreamCloseReasons.h), but a number does not always mean
// the same thing there: 7 is inactivity here and an open that did not
// complete in time for a stream I/O object, whose inactivity is 8.
#include <cstdint>

enum : int32_t {
    // The socket reports an error; errorCode carries it.
    OPENER_REASON_SOCKET_ERROR = 1,
    // A new publisher took over the names.
    OPENER_REASON_REPLACED = 3,
    // The names are published already and replacing publishers is off.
    OPENER_REASON_ALREADY_PUBLISHED = 5,
    // The host or the CLI kicked the client.
    OPENER_REASON_KICKED = 6,
    OPENER_REASON_INACTIVITY = 7,
    OPENER_REASON_SERVER_STOP = 10,
    // A protocol restriction or the push permission refused the client.
    OPENER_REASON_RESTRICTED = 11,
    // The stream to play does not exist.
    OPENER_REASON_NO_STREAM = 12,
    // A file cannot be opened.
    OPENER_REASON_FILE = 13,
    // The TLS handshake failed; errorCode names the failing check.
    OPENER_REASON_TLS = 14,
    // A download cannot be started.
    OPENER_REASON_DOWNLOAD = 16,
    // The container type is not detected or not the expected one.
    OPENER_REASON_UNKNOWN_CONTAINER = 17,
    // The dialogue ended without a direction.
    OPENER_REASON_NO_DIRECTION = 18,
    // The container failed on input.
    OPENER_REASON_CONTAINER_FAILED = 19,
    OPENER_REASON_EMPTY_APPLICATION = 20,
    OPENER_REASON_EMPTY_STREAM = 21,
    // An object of the opening was not created or not attached; errorCode
    // names the failing check.
    OPENER_REASON_NOT_CREATED = 22,
    // All connect tries failed.
    OPENER_REASON_TRIES = 23,
    // Internal failure: description = source file, errorCode = source line.
    OPENER_REASON_INTERNAL = 31,
    // The descriptor cannot be registered with the poll.
    OPENER_REASON_POLL = 32,
    // A processing failure (an invalid URL, no port, no socket).
    OPENER_REASON_PROCESSING = 34,
};
