#pragma once
// Qt's HTTP connections leave Nagle's algorithm on. A request whose body goes out in several writes
// (a TLS record per 16 KiB) then waits at its end for the peer's delayed acknowledgement, about
// 40 ms per request. Qt offers no handle on those sockets, so this turns the delay off on every TCP
// socket of the process that still has it: harmless for any TCP socket, and cheap enough to run
// once per new connection.

namespace quillfern::platform {

// Sets TCP_NODELAY on each open TCP socket of this process that lacks it; returns how many it set.
int enableLowDelayOnTcpSockets();

} // namespace quillfern::platform
