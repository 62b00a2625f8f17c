#pragma once
// The guard of the exported interface: exports run only while enabled, and
// the stop sequence waits until none is in flight.

// False on failure.
bool ApiGuardInit();
void ApiGuardEnable();
void ApiGuardDisable();
// Returns when no export call is in flight.
void ApiGuardWaitIdle();
// An export counts itself in (false: the exports are disabled) and out.
bool ApiGuardEnter();
void ApiGuardLeave();
bool ApiGuardIsEnabled();
