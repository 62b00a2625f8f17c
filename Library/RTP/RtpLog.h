#pragma once

#include "Library/Util/MediaLog.h"

// Error line of the RTP and SDP code: "Error in "<file>" line <n> : ...".
#define RTP_LOG_ERROR(format, ...)                                                                 \
    MediaLogPrint("Error in \"%s\" line %u : " format, TavoRelativeSourcePath(__FILE__),           \
                  static_cast<unsigned>(__LINE__), ##__VA_ARGS__)

// The same line in the error log, for what the integrator must hear of: a
// publisher's or a stream's video configuration that cannot be taken whole.
// Said once a connection (or a muxer) by the caller.
#define RTP_REPORT_ERROR(format, ...)                                                              \
    MediaErrorLogPrint("Error in \"%s\" line %u : " format, TavoRelativeSourcePath(__FILE__),      \
                       static_cast<unsigned>(__LINE__), ##__VA_ARGS__)
