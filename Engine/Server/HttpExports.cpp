// The export by which the host answers a user HTTP request (onHttpRequest).
#include <cstdint>

#include "Engine/API/ApiGuard.h"
#include "Engine/Http/CHlsProxy.h"

extern "C" __attribute__((visibility("default"))) int answerHttpRequest(uint32_t requestId, const void* response,
                                                                       int32_t length)
{
    if (!ApiGuardEnter())
        return -21;
    const int result = AnswerHttpRequest(requestId, response, length);
    ApiGuardLeave();
    return result;
}
