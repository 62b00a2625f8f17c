#pragma once
// The server's side of the HTTP front end: the services it offers the
// proxies and the virtual files of their sinks.
class CServer;
class IHttpFrontEndHost;

// The front end's view of the server (one per server, made on first use).
IHttpFrontEndHost* ServerHttpHost(CServer* server);
