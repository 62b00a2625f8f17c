#pragma once
// What the sources of the HTTP front end share among themselves.
#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"

class CHlsProxy;
struct SHlsProxyRequest;

namespace hlsproxy
{
const int kEventReadable = 0;
const int kEventWritable = 1;
const int kEventContinue = 2;
const int kEventClose = 5;
const int kEventEnd = 6;
const int kEventSocketTrouble = 20;
const int kEventTimer = 22;
const int kEventStart = 23;

// Close reasons of a proxy's connection, as onConnectionClose reports them.
// An idle connection closes without a reason (0).
const int32_t kReasonNone = 0;
const int32_t kReasonSocket = 1;
const int32_t kReasonStop = 10;
const int32_t kReasonTls = 14;
const int32_t kReasonPoll = 32;
const int32_t kReasonSetup = 33;  // errorCode names the failed set-up step
const int32_t kReasonProcessing = 34;

// The user requests waiting for the host, under their own mutex.
void LockUserTable();
void UnlockUserTable();
// Under the lock: false when a request with the slot's id waits already.
bool AddUserRequest(SHlsProxyRequest* slot);
// Under the lock: the slot of the id taken out of the table, or null.
SHlsProxyRequest* TakeUserRequest(uint32_t id);
// Under the lock: takes the slot out of the table.
void RemoveUserRequest(SHlsProxyRequest* slot);

// The registry of connections, under its own mutex. RegistryAdd takes the
// registry's reference. RegistryRemove unlinks the proxy at once, true: the
// caller drops the registry's reference; or, while a walk runs, defers it to
// the end of the walk, false.
void RegistryAdd(CHlsProxy* proxy);
bool RegistryRemove(CHlsProxy* proxy);

// A NUL-terminated copy (tracked new[]), or null.
char* CopyText(const void* data, uint32_t length);
// A buffer owning text.
CBuffer BufferOverText(char* text, uint32_t length);
// The socket number of the next virtual sink connection.
int64_t NextVirtualSocket();
} // namespace hlsproxy
