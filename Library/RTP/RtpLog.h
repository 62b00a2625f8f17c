#pragma once

#include "Library/Util/MediaLog.h"

// Error line of the RTP and SDP code: "Error in "<file>" line <n> : ...".
#define RTP_LOG_ERROR(format, ...)                                                                 \
    MediaLogPrint("Error in \"%s\" line %u : " format, TavoRelativeSourcePath(__FILE__),           \
                  static_cast<unsigned>(__LINE__), ##__VA_ARGS__)
