#include "Engine/Http/CHlsProxy.h"

void CHlsProxy::GlobalInit() {}

void CHlsProxy::GlobalFree() {}

CHlsProxy* CHlsProxy::Create(CHlsProxy*, int64_t, int64_t, const char*, int32_t)
{
    return nullptr;
}

bool CHlsProxy::GetProxyList(uint32_t* count)
{
    if (count != nullptr)
        *count = 0;
    return true;
}
