// Whether the program tests run in a PID and mount namespace of their own
// (PrivateNamespaceMain.cpp). Without one, a daemon test skips when another
// daemon runs on the machine, with a message that begins with
// kDaemonTestSkipReason; ./test.sh counts those skips, names them on its last
// line and fails under CI.
#pragma once

bool InPrivateNamespace();

constexpr const char kDaemonTestSkipReason[] =
    "daemon test skipped: another tavo-streamer daemon runs and this runner cannot create namespaces";
