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
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/ui/UiControl.h"

namespace qlume {

struct UiCounters {
    uint64_t movesReceived = 0;   // control moves the page sent
    uint64_t movesForwarded = 0;  // values handed on to the host (after coalescing)
    uint64_t queueFull = 0;       // times the host's queue had no room and a value waited
    uint64_t refused = 0;         // requests refused (token, Host, Origin, size)
};

struct UiServerOptions {
    uint16_t port = 0;  // 0: a free port the system picks
    // Where the access token is kept across starts: read when the file
    // exists, else a new random one is written there (mode 0600). Without
    // it, a new token at every start.
    std::optional<std::string> tokenFile;
};

// Reads the token kept in path, or makes one and keeps it there (the file
// created with mode 0600). Throws ToolError(kExitFile) when the file cannot
// be read or made, or holds no token.
std::string tokenFromFile(const std::string& path);

class UiServer {
public:
    // The page shows one tab per control, in chain order. Binds
    // 127.0.0.1:port. Throws ToolError(kExitUsage) when the port cannot be
    // bound, ToolError(kExitFile) for a token file that cannot be used.
    UiServer(std::vector<UiControl*> controls, const UiServerOptions& options);
    UiServer(UiControl& control, uint16_t port)
        : UiServer(std::vector<UiControl*>{&control}, UiServerOptions{port, std::nullopt})
    {}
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
    // Something changed elsewhere in plug-in `plugin` (its position; -1:
    // any): a state load, a program change. Every poll, each 30 ms, compares
    // every value and display text anyway; after a notice it reads the
    // program names again too, which it otherwise does every 2 s, and takes
    // the values as the preset the page's compare button returns to. Safe to
    // call from any thread.
    void notifyChanged(int32_t plugin = -1);
    UiCounters counters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qlume
