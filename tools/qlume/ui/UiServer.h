// The control page of `qlume play --ui`: an HTTP and WebSocket server on
// 127.0.0.1 only, on a thread of its own. It serves the page embedded in the
// tool, answers the page's WebSocket with the plug-in's parameters and every
// change of their values, and hands the page's moves, notes, state files and
// program choices to a UiControl.
//
// Who may talk to it: every request carries the random access token printed
// at start (compared in constant time); its Host header must name exactly
// the loopback address and port it is bound to, so a foreign site's name
// rebound to 127.0.0.1 is refused; a WebSocket (and an upload) must come
// from the page's own origin, so another site open in the same browser
// cannot drive the synth.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/qlume/ui/UiControl.h"

namespace qlume {

struct UiCounters {
    uint64_t movesReceived = 0;   // control moves the page sent
    uint64_t movesForwarded = 0;  // values handed on to the host (after coalescing)
    uint64_t queueFull = 0;       // times the host's queue had no room and a value waited
    uint64_t refused = 0;         // requests refused (token, Host, Origin, size)
};

class UiServer {
public:
    // Binds 127.0.0.1:port (0: a free port the system picks). Throws
    // ToolError(kExitUsage) when the port cannot be bound.
    UiServer(UiControl& control, uint16_t port);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Starts serving on the server's own thread; stop() (or destruction)
    // closes every connection and joins it.
    void start();
    void stop();

    uint16_t port() const;
    // http://127.0.0.1:PORT/?token=TOKEN
    std::string address() const;
    // Something changed elsewhere (a state load, a program change). Every
    // poll, each 30 ms, compares every value and display text anyway; after
    // a notice it reads the program names again too, which it otherwise does
    // every 2 s. Safe to call from any thread.
    void notifyChanged();
    UiCounters counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qlume
