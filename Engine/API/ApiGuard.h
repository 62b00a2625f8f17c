#pragma once
// The guard of the exported interface. Exports run only while calls are
// enabled; each counts itself in and out, and the stop sequence waits until
// the last call in flight has left.
//
// The guard is created once (ApiGuardInit) and then stays; every other
// operation does nothing (false) until it exists.

// Creates the guard: true when it exists (now or before), false when another
// thread is creating it at this moment or creation failed.
bool ApiGuardInit();
// The guard exists.
bool ApiGuardIsRunning();
// Calls are accepted / refused from now on.
void ApiGuardEnable();
void ApiGuardDisable();
// Returns when no call is in flight: at once, else when the last one leaves
// (woken by the guard's event, without polling).
void ApiGuardWaitIdle();
// A call counts itself in (false: refused, not counted) and out.
bool ApiGuardEnter();
void ApiGuardLeave();
bool ApiGuardIsEnabled();
