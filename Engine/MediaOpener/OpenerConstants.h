#pragma once
// Values shared by the sources of the media opener.
#include <cstdint>

#include "Library/MediaContainer/MediaContainerTypes.h"
#include "Library/MediaContainer/ContainerKinds.h"

namespace opener {

constexpr uint32_t kReadSize = 65536;
// Bytes kept for detection or for the container's dialogue before the
// connection is given up.
constexpr uint32_t kDetectLimit = 65536;
constexpr uint32_t kDialogueLimit = 1024 * 1024;
constexpr uint32_t kUrlSize = 1024;
constexpr int32_t kDefaultInactivityMs = 30000;
constexpr int32_t kRegisterRetries = 1000;
constexpr uint64_t kRegisterRetryMs = 10;
constexpr int32_t kHttpPortPlain = -10000;
constexpr int32_t kHttpPortTls = -10001;

// Result codes of the dispatch beyond the container's own.
constexpr int32_t kResultClose = 6;
// Codes of internal failures (errorCode of reason 22).
enum : int32_t { kNoNames = 1, kNoSink = 2, kNotAttached = 3, kRegisterFailed = 4, kTooManyRetries = 5 };

// Timer kinds in word 0 of the timer event.
constexpr uintptr_t kTimerInactivity = 2;
constexpr uintptr_t kTimerRetry = 3;
constexpr uintptr_t kTimerConnect = 1;
// A play waiting for its download tries its file again (word 1: the retry
// generation).
constexpr uintptr_t kTimerDownload = 4;
constexpr int32_t kDefaultDownloadRetryMs = 20;

// Outcomes of a file opening.
enum : int32_t { kFileOpened = 0, kFileFailed = 1, kFileWaiting = 2 };

constexpr int32_t kDefaultConnectTryMs = 2500;
constexpr int32_t kDefaultConnectTries = 120;

inline const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

inline bool IsClientSideContainer(uint32_t id)
{
    return ContainerKindOf(id).pushes;
}

}  // namespace opener
