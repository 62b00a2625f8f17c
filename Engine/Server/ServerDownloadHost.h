#pragma once
// The server as the downloads see it (IDownloadHost over CServer).
class CServer;
class IDownloadHost;

// The download host of server; one per process, bound to the server last
// asked for.
IDownloadHost* ServerDownloadHost(CServer* server);
