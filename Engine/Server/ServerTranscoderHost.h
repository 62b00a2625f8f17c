#pragma once
// The server as the transcoder-service manager sees it (ITranscoderHost over
// CServer): settings, workers, callbacks, the input of a live session and
// the creation of its published output stream.
class CServer;
class ITranscoderHost;

// The transcoder host of server; one per process, bound to the server last
// asked for.
ITranscoderHost* ServerTranscoderHost(CServer* server);
