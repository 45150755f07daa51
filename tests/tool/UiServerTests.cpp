// The control page's server with Q-LUME loaded, talked to by a client of
// our own: who is refused (token, Host, Origin), what a page is told, how a
// flood of moves is coalesced into a bounded queue, the typed-value path of
// the parameters that ignore setParameter, notes and state files, a chain
// of two plug-ins, compare by parameter writes, a bank's presets and a token
// kept in a file; and the server under abuse: requests refused on their
// headers alone, bounded bodies, slow and idle connections that cannot lock
// a page out, notes that found the queue full.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/tool/HostedControl.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/ui/UiServer.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

// Tests find this parameter by its index; the page test checks that it is named Cutoff and starts
// at 4000. The junk messages below spell the index out as 11.
constexpr int32_t kCutoff = 11;

// Plain sockets for the abusive clients: partial requests, nothing at all,
// replies read with a deadline.
class RawClient {
public:
    // The client binds its own end to the address in from before connecting, so one test process
    // can appear to the server as several peers of the loopback network. A failed bind or connect
    // leaves fd_ at -1, after which send() returns false and read() returns an empty string at
    // once.
    explicit RawClient(uint16_t port, const char* from = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The local port was zeroed by the initialiser, so bind fixes the address and leaves the
        // port to the system. It has to come before connect, which would otherwise choose the
        // source address itself.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns the descriptor; with a copy, two destructors would close the same number,
    // which might belong to another connection by then.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // MSG_NOSIGNAL matters because the server closes connections on purpose in these tests:
    // without it, writing to a closed one could raise SIGPIPE and end the test process. True means
    // the system took the data, not that the server has read it.
    bool send(const std::string& text) { return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }
    // What arrives until the server closes, limit passes or the text holds until.
    std::string read(std::chrono::milliseconds limit, const std::string& until = "")
    {
        // With an empty until, the loop ends at the close or the deadline. What arrived in the
        // same block after the awaited text is returned with it. Once closed_ is set, later calls
        // return an empty string without waiting.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fd_ >= 0 && !closed_ && (until.empty() || got.find(until) == std::string::npos)) {
            // Rounded up, so that a remaining 0.4 ms is polled as 1 ms. Rounded down it would
            // become 0 and end the wait before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Running out of time does not set closed_, which is how closedByServer() tells a
            // quiet connection from a closed one.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed by the server.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // Whether the server has closed the connection (waiting up to limit).
    bool closedByServer(std::chrono::milliseconds limit)
    {
        read(limit);  // reads until the server closes, or limit passes
        // Whatever arrived during the wait has been thrown away. For a client that failed to
        // connect the answer is false at once, so a caller who counts open connections has to
        // check connected() first.
        return closed_;
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};
constexpr int32_t kPitchWheel = 65;
constexpr int32_t kTouchKey3 = 70;

// The server drives the control and the control drives the plug-in. The test's own thread is the
// page's client and also plays the audio side, by calling drain() so that queued moves reach the
// plug-in. Its requests block until answered, so start() must leave the serving to other threads.
class UiServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = qlume::PluginHost::load(QLUME_PLUGIN_PATH);
        // The 16 is the queue size that the flood test later holds highWater() to.
        control = std::make_unique<tooltest::HostedControl>(*host, 16);
        // Port 0 lets the system pick a free one; the port in use is read back from the server in
        // serve().
        serve(std::make_unique<qlume::UiServer>(*control, 0));
    }
    // Installs and starts a server, then renews everything the requests are built from. A test may
    // call it again to replace the server made by SetUp(): token, port and origin change with it,
    // so values copied earlier no longer fit.
    void serve(std::unique_ptr<qlume::UiServer> next)
    {
        server = std::move(next);
        server->start();
        const std::string address = server->address();
        // The 6 skips the characters of "token=". Everything after them is taken, so the token has
        // to be the last part of the address.
        token = address.substr(address.find("token=") + 6);
        hostHeader = "127.0.0.1:" + std::to_string(server->port());
        origin = "http://" + hostHeader;
    }
    void TearDown() override
    {
        // The server goes first because it uses the controls, and each control goes before the
        // plug-in it drives. Left to the members' destructors, which run in reverse order of
        // declaration, effect and effectControl would be gone before the server.
        server.reset();
        effectControl.reset();
        effect.reset();
        control.reset();
        host.reset();
    }

    tcp::endpoint endpoint() const { return {net::ip::address_v4::loopback(), server->port()}; }

    // One blocking exchange on a connection of its own. The Host field comes from the caller and
    // is independent of the address connected to, so a test can send a name that does not match.
    http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& hostField,
                                              const std::string& originField = "", const std::string& body = "")
    {
        tcp::socket socket(io);
        socket.connect(endpoint());
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, hostField);
        // An empty string means no Origin header at all, which is a case of its own and not the
        // same as an empty header.
        if (!originField.empty())
            req.set(http::field::origin, originField);
        req.body() = body;
        // Works out the Content-Length from the body, so it has to follow the assignment of the
        // body.
        req.prepare_payload();
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    }

    // The status a WebSocket upgrade request is answered with.
    unsigned upgradeStatus(const std::string& target, const std::string& originField)
    {
        tcp::socket socket(io);
        socket.connect(endpoint());
        // The handshake is written by hand so that the bare status can be read for accepted and
        // refused upgrades alike; 101 means the socket was granted.
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, hostHeader);
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        // The protocol asks for a key of 16 bytes in base64. The reply derived from it is not
        // checked here.
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        if (!originField.empty())
            req.set(http::field::origin, originField);
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // Parsing ends with the header, whatever body a refusal may announce.
        parser.skip(true);
        http::read_header(socket, buffer, parser);
        return parser.get().result_int();
    }

    // Opens the page's socket; the handshake's status lands in status.
    std::unique_ptr<websocket::stream<tcp::socket>> openSocket(const std::string& target,
                                                               const std::string& originField, unsigned& status)
    {
        // Returns null when the handshake fails; status is still filled in from whatever response
        // was read.
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect(endpoint());
        // The decorator edits the handshake request just before it is sent, so it has to be
        // installed before handshake() is called.
        ws->set_option(websocket::stream_base::decorator([originField](websocket::request_type& r) {
            if (!originField.empty())
                r.set(http::field::origin, originField);
        }));
        websocket::response_type response;
        beast::error_code ec;
        // The overload with an error code is used because a refusal is an expected outcome here
        // and should not throw.
        ws->handshake(response, hostHeader, target, ec);
        status = response.result_int();
        if (ec)
            return nullptr;
        return ws;
    }

    // Opens a socket as the page would, with the valid token and origin, and reads up to the first
    // hello. When it returns null, hello is left as it was, so callers check the pointer before
    // using it.
    std::unique_ptr<websocket::stream<tcp::socket>> openPage(json& hello)
    {
        unsigned status = 0;
        auto ws = openSocket("/ws?token=" + token, origin, status);
        if (!ws)
            return nullptr;
        hello = readMessage(*ws, "hello");
        return ws;
    }

    // Messages of other types are dropped on the way and cannot be asked for later, so a test has
    // to ask in the order the server sends. There is no time limit: the call blocks until the
    // message comes, or throws when the connection ends.
    static json readMessage(websocket::stream<tcp::socket>& ws, const std::string& type)
    {
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            json message = json::parse(beast::buffers_to_string(buffer.data()));
            if (message["type"] == type)
                return message;
        }
    }

    static void sendMessage(websocket::stream<tcp::socket>& ws, const json& message)
    {
        ws.text(true);
        // The string made by dump() is a temporary, which is enough because the blocking write has
        // finished with it before the statement ends.
        ws.write(net::buffer(message.dump()));
    }

    // Waits (up to 5 s) until the plug-in shows text for the parameter.
    bool waitForDisplay(int32_t index, const std::string& text)
    {
        for (int i = 0; i < 500; ++i) {
            // Queued moves reach the plug-in when the queue is drained, and in most tests nothing
            // else does so. Without this call a move would wait here until the time ran out.
            control->drain();
            if (control->displayText(index) == text)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Only blocking socket calls use this context, so nobody has to run it.
    net::io_context io;
    std::unique_ptr<qlume::PluginHost> host;
    std::unique_ptr<tooltest::HostedControl> control;
    std::unique_ptr<qlume::UiServer> server;
    std::unique_ptr<qlume::PluginHost> effect;  // a second plug-in, for chains
    std::unique_ptr<tooltest::HostedControl> effectControl;
    std::string token, hostHeader, origin;
};

TEST_F(UiServerTest, RefusesRequestsWithoutTheTokenFromAnotherHostOrFromAnotherOrigin)
{
    // The length is asserted first because the next steps change the character at position 31, the
    // last one.
    ASSERT_EQ(token.size(), 32u);
    const std::string port = std::to_string(server->port());
    std::string wrongToken = token;
    // Only the last character differs, and it is sure to differ: a '0' becomes '1' and anything
    // else becomes '0'. A comparison that looked at just the beginning would let this token
    // through.
    wrongToken[31] = wrongToken[31] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        http::verb verb;
        std::string target, host, origin;
        unsigned status;
    };
    // The rejected pages mostly differ from the accepted first row in one respect, so a wrong
    // status points at one check. The name localhost leads to the same machine and is still
    // refused, as the Host must match the literal address and port. The unknown path carries a
    // valid token and so gets as far as 404.
    const std::vector<Case> cases = {
        {"the page", http::verb::get, "/?token=" + token, hostHeader, "", 200},
        {"no token", http::verb::get, "/", hostHeader, "", 403},
        {"a wrong token", http::verb::get, "/?token=" + wrongToken, hostHeader, "", 403},
        {"a longer token", http::verb::get, "/?token=" + token + "0", hostHeader, "", 403},
        {"the state without a token", http::verb::get, "/state.fxp", hostHeader, "", 403},
        {"a rebound name", http::verb::get, "/?token=" + token, "attacker.example:" + port, "", 403},
        {"another loopback name", http::verb::get, "/?token=" + token, "localhost:" + port, "", 403},
        {"another port", http::verb::get, "/?token=" + token, "127.0.0.1:1", "", 403},
        {"an upload from another site", http::verb::post, "/state?token=" + token, hostHeader,
         "http://attacker.example", 403},
        {"an upload without an origin", http::verb::post, "/state?token=" + token, hostHeader, "", 403},
        {"an unknown path", http::verb::get, "/etc/passwd?token=" + token, hostHeader, "", 404},
    };
    for (const Case& c : cases) {
        const auto response = request(c.verb, c.target, c.host, c.origin);
        EXPECT_EQ(response.result_int(), c.status) << c.what;
        if (c.status == 200) {
            // A 200 alone could be some other answer, so the body is checked for an element of the
            // control page and the header for its restrictive policy.
            EXPECT_NE(response.body().find("id=\"panels\""), std::string::npos);
            EXPECT_NE(std::string(response["Content-Security-Policy"]).find("default-src 'none'"), std::string::npos);
        }
    }

    // Browsers do not apply the same-origin rule to WebSocket connections, so the server has to
    // check the Origin itself. The last line shows that the refusals come from the origin and the
    // token, not from the handmade request.
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, "http://attacker.example"), 403u) << "a foreign origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, "http://127.0.0.1:1"), 403u) << "another port's origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, ""), 403u) << "a socket without an origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + wrongToken, origin), 403u) << "a socket without the token";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, origin), 101u) << "the page's own socket";
    // Nine rows of the table expect 403 and four upgrades were refused, 13 in all, so 12 is a
    // lower bound and not an exact count.
    EXPECT_GE(server->counters().refused, 12u);
}

TEST_F(UiServerTest, APageIsToldTheDescriptorEveryValueAndItsDisplayText)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(hello["plugins"].size(), 1u);
    const json& plugin = hello["plugins"][0];
    EXPECT_EQ(plugin["name"], "Q-LUME");
    // With 145 parameters the valid indices run from 0 to 144, which is why a later test uses 145
    // as an index out of range.
    ASSERT_EQ(plugin["descriptor"]["params"].size(), 145u);
    ASSERT_EQ(plugin["values"].size(), 145u);
    // In the full list a row's position is the parameter's index, and its third entry is the text
    // the plug-in displays.
    EXPECT_EQ(plugin["values"][kCutoff][2], "4000");
    EXPECT_EQ(plugin["values"][kPitchWheel][2], "+0 %");
    EXPECT_EQ(plugin["names"][kCutoff][0], "Cutoff");
    // Q-LUME's sections come from the layout file, by parameter id.
    ASSERT_TRUE(plugin["layout"].is_object());
    EXPECT_EQ(plugin["layout"]["sections"][0]["params"][0], "osc1wave");
    // This host offers neither bypass nor MIDI learn.
    EXPECT_TRUE(plugin["bypassed"].is_null());
    EXPECT_EQ(hello["learn"], false);

    // A change made elsewhere (here: typed straight into the plug-in) is
    // pushed to the page as a difference.
    ASSERT_EQ(control->setText(kCutoff, "1000"), "");
    // The clock starts after the change is made, so the limit below covers noticing the change,
    // sending it and reading it here.
    const auto start = std::chrono::steady_clock::now();
    const json values = readMessage(*ws, "values");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(values["p"], 0);
    // One row means that just the changed parameter was sent, not the whole list again. In such a
    // difference the row's first entry names the parameter.
    ASSERT_EQ(values["v"].size(), 1u);
    EXPECT_EQ(values["v"][0][0], kCutoff);
    EXPECT_EQ(values["v"][0][2], "1000");
}

TEST_F(UiServerTest, AFloodOfMovesCoalescesAndTheQueueStaysBounded)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    // An audio side that takes the queue only now and then, so it fills.
    std::atomic<bool> draining{true};
    // From here to the join no fatal assertion may be used: it would leave the function and
    // destroy a thread still running, which ends the process.
    std::thread audio([&] {
        while (draining) {
            control->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    constexpr int kMoves = 20000;
    // The values climb from 0 to 0.999 twenty times. The last one is 0.999, so the 0.5 sent
    // afterwards is a real change.
    for (int i = 0; i < kMoves; ++i)
        sendMessage(*ws, {{"t", "set"}, {"i", kCutoff}, {"v", (i % 1000) / 1000.0}});
    sendMessage(*ws, {{"t", "set"}, {"i", kCutoff}, {"v", 0.5}});
    bool settled = false;
    for (int i = 0; i < 500 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The count is needed as well as the value, because the ramp itself passes 0.5 whenever i
        // % 1000 is 500. Only after all 20001 moves does 0.5 show that the last one won. It is
        // exact in binary, so comparing with == is sound.
        settled = server->counters().movesReceived == kMoves + 1 && host->getParameter(kCutoff) == 0.5f;
    }
    draining = false;
    audio.join();
    EXPECT_TRUE(settled) << "the last move wins";
    const qlume::UiCounters counters = server->counters();
    EXPECT_EQ(counters.movesReceived, uint64_t{kMoves + 1});
    // With 20001 moves received, at most 2000 may have been forwarded.
    EXPECT_LT(counters.movesForwarded * 10, counters.movesReceived) << "moves coalesce";
    EXPECT_LE(control->highWater(), 16u);
    // On a logarithmic scale the middle is the square root of 20 * 18000 = 360000, which is 600.
    EXPECT_EQ(control->displayText(kCutoff), "600");  // the geometric middle of 20..18000 Hz
}

TEST_F(UiServerTest, TypedValuesDefaultsAndTheParametersThatTakeOnlyText)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    // A typed value right after a move that still waits in the queue: the
    // typed value is the one that stays.
    sendMessage(*ws, {{"t", "set"}, {"i", kCutoff}, {"v", 0.1}});
    // If the waiting move were applied after the typed value, the display would end up at the
    // value for 0.1 and not at 2500.
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "2500"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "2500"));
    sendMessage(*ws, {{"t", "default"}, {"i", kCutoff}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "4000"));
    // The pitch wheel ignores setParameter: a move of it is sent as text.
    sendMessage(*ws, {{"t", "set"}, {"i", kPitchWheel}, {"v", 0.75}});
    // The wheel is centred at 0.5, so 0.75 is half of the way up: 2 * 0.75 - 1 = 0.5, shown as +50
    // %.
    EXPECT_TRUE(waitForDisplay(kPitchWheel, "+50 %"));
    sendMessage(*ws, {{"t", "text"}, {"i", kTouchKey3}, {"s", "On"}});
    EXPECT_TRUE(waitForDisplay(kTouchKey3, "On"));
    // Text the plug-in does not accept is answered with a message naming the parameter, so the
    // page can tell which entry failed.
    sendMessage(*ws, {{"t", "text"}, {"i", 13}, {"s", "no such mode"}});
    const json refused = readMessage(*ws, "refused");
    EXPECT_EQ(refused["i"], 13);
    // Malformed messages and indices out of range change nothing.
    for (const char* junk :
         {"{", "[]", "{\"t\":\"set\",\"i\":145,\"v\":0}", "{\"t\":\"set\",\"i\":-1,\"v\":0}",
          "{\"t\":\"set\",\"i\":11,\"v\":\"x\"}", "{\"t\":\"note\",\"n\":300}",
          "{\"t\":\"note\",\"n\":60,\"v\":\"loud\"}", "{\"t\":\"program\",\"n\":99}",
          "{\"t\":\"text\",\"p\":1,\"i\":11,\"s\":\"100\"}", "{\"t\":\"text\",\"p\":\"0\",\"i\":11,\"s\":\"100\"}",
          "{\"t\":\"bypass\",\"on\":true}", "{\"t\":\"learn\",\"i\":11}"}) {
        // Written to the socket as it stands, because sendMessage() takes a JSON value and could
        // not produce broken text such as a lone brace.
        ws->text(true);
        ws->write(net::buffer(std::string(junk)));
    }
    // Messages of one page are handled in order, so when 3000 shows, the junk before it has been
    // dealt with and the socket still works. The empty MIDI list then shows that neither of the
    // two bad notes got through.
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "3000"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "3000"));
    EXPECT_TRUE(control->midi().empty());
}

TEST_F(UiServerTest, NotesGoToTheMidiPathAndAClosedPageReleasesThem)
{
    {
        // The block limits the life of the socket: leaving it closes the page while note 64 is
        // still held.
        json hello;
        auto ws = openPage(hello);
        ASSERT_NE(ws, nullptr);
        sendMessage(*ws, {{"t", "note"}, {"n", 60}, {"v", 90}});
        // A velocity above the MIDI range is limited, so 200 is expected as 127.
        sendMessage(*ws, {{"t", "note"}, {"n", 64}, {"v", 200}});
        sendMessage(*ws, {{"t", "off"}, {"n", 60}});
        // Sent last as a marker: once it shows, the three note messages before it have been
        // handled and the page may close.
        sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "999"}});
        ASSERT_TRUE(waitForDisplay(kCutoff, "999"));
    }
    // The page releases 60 itself. The note-off for 64 is not sent by the page and has to come
    // from the server when the socket closes.
    std::vector<std::array<uint8_t, 3>> expected = {{0x90, 60, 90}, {0x90, 64, 127}, {0x80, 60, 0}, {0x80, 64, 0}};
    // The server notices the close in its own time, so the list is polled for up to 3 s. The
    // comparison after it also catches wrong order or extra messages.
    for (int i = 0; i < 300 && control->midi().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(control->midi(), expected);
}

TEST_F(UiServerTest, NotesThatFindTheQueueFullAreNeitherHeldNorLeftSounding)
{
    // Each step is known to be handled once a typed value sent after it shows.
    int step = 0;
    // Each call uses a new value, 1100, then 1200 and so on, so the display left by an earlier
    // step cannot satisfy the wait. It works with no MIDI room too, since typed values do not go
    // through the MIDI queue.
    auto settle = [&](websocket::stream<tcp::socket>& ws) {
        const std::string value = std::to_string(1000 + 100 * ++step);
        sendMessage(ws, {{"t", "text"}, {"i", kCutoff}, {"s", value}});
        ASSERT_TRUE(waitForDisplay(kCutoff, value));
    };
    {
        json hello;
        auto ws = openPage(hello);
        ASSERT_NE(ws, nullptr);
        // No velocity is given, so the note is expected with the default of 100.
        sendMessage(*ws, {{"t", "note"}, {"n", 60}});
        settle(*ws);
        control->setMidiRoom(0);
        sendMessage(*ws, {{"t", "note"}, {"n", 62}});  // dropped, and with it its note-off
        sendMessage(*ws, {{"t", "off"}, {"n", 62}});
        sendMessage(*ws, {{"t", "off"}, {"n", 60}});  // owed, sent once there is room
        settle(*ws);
        // There is room for a single message, which has to be the owed note-off of 60. Had 62 been
        // kept for later, it could take the place and the final list would differ.
        control->setMidiRoom(1);
        for (int i = 0; i < 300 && control->midi().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        control->setMidiRoom(SIZE_MAX);
        sendMessage(*ws, {{"t", "note"}, {"n", 64}, {"v", 80}});
        settle(*ws);
        control->setMidiRoom(0);  // the page closes while the queue is full
    }
    // Gives the server time to see the close while there is still no room, so the note-off for 64
    // has to be kept and retried, not sent straight away.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control->setMidiRoom(SIZE_MAX);
    // Note 62 is missing from the list altogether: a note-on that was dropped must not be followed
    // by a note-off.
    const std::vector<std::array<uint8_t, 3>> expected = {
        {0x90, 60, 100}, {0x80, 60, 0}, {0x90, 64, 80}, {0x80, 64, 0}};
    for (int i = 0; i < 300 && control->midi().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above stops at the fourth message; this pause lets a surplus one arrive and fail
    // the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(control->midi(), expected);

    // Panic: the host's own, for every note, and the page holds nothing after it.
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    // Note 67 is not released by the page, so after the panic the server must have forgotten it or
    // closing the page would send a note-off.
    sendMessage(*ws, {{"t", "note"}, {"n", 67}});
    sendMessage(*ws, {{"t", "panic"}});
    settle(*ws);
    EXPECT_EQ(control->panics(), 1);
    ws.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Four messages from before and the note-on of 67 make five. The host counts the panic
    // separately, so it adds nothing to the list.
    EXPECT_EQ(control->midi().size(), expected.size() + 1) << "no note-off for a note the panic ended";
}

TEST_F(UiServerTest, VelocitiesOfAnySizeAreCheckedBeforeTheyBecomeIntegers)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    struct Case {
        const char* velocity;  // as the message's text has it; nullptr: no velocity
        int sent;              // the MIDI velocity, or -1 for a message dropped
    };
    // Large numbers are limited to 1..127 and 63.6 is rounded to 64. Zero becomes 1, because in
    // MIDI a note-on with velocity 0 means note-off. 9223372036854775808 is one more than a signed
    // 64-bit integer can hold. 1e400 is beyond a double and is dropped, as are values that are not
    // numbers.
    const Case cases[] = {{"1e300", 127}, {"-1e300", 1}, {"63.6", 64},     {"0", 1},     {"9223372036854775808", 127},
                          {nullptr, 100}, {"1e400", -1}, {"\"loud\"", -1}, {"null", -1}, {"[]", -1}};
    std::vector<std::array<uint8_t, 3>> expected;
    // Each case gets its own note, 40 to 49, so an entry in the list can be traced back to its
    // case.
    uint8_t note = 40;
    for (const Case& c : cases) {
        // The message is put together as text because numbers such as 1e400 have to reach the
        // server exactly as written.
        std::string text = "{\"t\":\"note\",\"n\":" + std::to_string(note);
        if (c.velocity)
            text += std::string(",\"v\":") + c.velocity;
        text += "}";
        ws->text(true);
        ws->write(net::buffer(text));
        // Sent for the dropped cases too, where it must produce nothing since no note is sounding.
        sendMessage(*ws, {{"t", "off"}, {"n", note}});
        if (c.sent >= 0) {
            expected.push_back({0x90, note, static_cast<uint8_t>(c.sent)});
            expected.push_back({0x80, note, 0});
        }
        ++note;
    }
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "777"}});
    ASSERT_TRUE(waitForDisplay(kCutoff, "777"));
    // Six cases are accepted, so the list holds 12 messages, a note-on and a note-off for each.
    EXPECT_EQ(control->midi(), expected);
}

TEST_F(UiServerTest, RequestsWithoutTheTokenAreRefusedOnTheirHeadersAndBodiesAreBounded)
{
    const auto patience = std::chrono::seconds(5);
    // Builds a header block and no body. The framing argument brings its own line end, and the
    // last line break closes the headers, so the server has all it needs to decide.
    auto upload = [&](const std::string& target, const std::string& hostField, const std::string& originField,
                      const std::string& framing) {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + hostField + "\r\n";
        if (!originField.empty())
            head += "Origin: " + originField + "\r\n";
        return head + framing + "\r\n";
    };
    // 16777216 is 16 * 1024 * 1024, the largest body an upload may announce. One byte more is the
    // 413 case in the table.
    const std::string withToken = "/state?token=" + token, huge = "Content-Length: 16777216\r\n";
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    // Answered at once, with not a byte of the announced body sent.
    const Case cases[] = {
        {"no token", upload("/state", hostHeader, origin, huge), "403"},
        {"a wrong Host", upload(withToken, "localhost:1", origin, huge), "403"},
        {"another origin", upload(withToken, hostHeader, "http://attacker.example", huge), "403"},
        {"more than an upload may have", upload(withToken, hostHeader, origin, "Content-Length: 16777217\r\n"), "413"},
        {"a chunked body", upload(withToken, hostHeader, origin, "Transfer-Encoding: chunked\r\n"), "411"},
        {"a body where none belongs",
         "GET /?token=" + token + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nContent-Length: 100000\r\n\r\n", "413"},
    };
    for (const Case& c : cases) {
        RawClient client(server->port());
        ASSERT_TRUE(client.send(c.head)) << c.what;
        // The first 12 characters are "HTTP/1.1 " and the three digits of the status.
        EXPECT_EQ(client.read(patience).substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what;
    }

    // Two uploads of the largest size are read at once; a third must wait its turn.
    auto first = std::make_unique<RawClient>(server->port());
    RawClient second(server->port()), third(server->port());
    ASSERT_TRUE(first->send(upload(withToken, hostHeader, origin, huge)));
    ASSERT_TRUE(second.send(upload(withToken, hostHeader, origin, huge)));
    // Silence is the sign of acceptance here: the headers passed and the server is waiting for the
    // body. A refusal would have arrived within the 300 ms.
    EXPECT_EQ(first->read(std::chrono::milliseconds(300)), "");
    EXPECT_EQ(second.read(std::chrono::milliseconds(300)), "");
    ASSERT_TRUE(third.send(upload(withToken, hostHeader, origin, huge)));
    EXPECT_EQ(third.read(patience).substr(0, 12), "HTTP/1.1 503");
    // A client that gives up frees its share: a state of normal size loads again.
    first.reset();
    const auto saved = request(http::verb::get, "/state.fxp?token=" + token, hostHeader);
    ASSERT_EQ(saved.result_int(), 200u);
    bool loaded = false;
    // The server learns of the closed connection a little later and may refuse uploads until then,
    // so the request is repeated up to 100 times with 20 ms between tries. The second client still
    // holds its share all the while.
    for (int i = 0; i < 100 && !loaded; ++i) {
        loaded = request(http::verb::post, withToken, hostHeader, origin, saved.body()).result_int() == 200u;
        if (!loaded)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(loaded);
}

TEST_F(UiServerTest, SlowAndIdleConnectionsCannotLockThePageOut)
{
    // A valid page request through a raw socket: its time, or -1 s when refused or reset.
    auto pageLoad = [&](const char* from = "127.0.0.1") {
        const auto start = std::chrono::steady_clock::now();
        RawClient client(server->port(), from);
        // Asking for the connection to be closed lets read() end with the reply; on a kept
        // connection it would wait out its 10 s and spoil the timing.
        client.send("GET /?token=" + token + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\n\r\n");
        const std::string reply = client.read(std::chrono::seconds(10));
        // The closing tag is required as well as the status, so a page cut off half way counts as
        // a failure.
        const bool ok = reply.starts_with("HTTP/1.1 200") && reply.find("</html>") != std::string::npos;
        return ok ? std::chrono::steady_clock::now() - start
                  : std::chrono::steady_clock::duration(-std::chrono::seconds(1));
    };
    // A connection that showed the token before the attack keeps its slot.
    RawClient trusted(server->port());
    // Without a Connection header HTTP/1.1 keeps the connection open, so the same socket can ask
    // again after the flood.
    const std::string pageRequest = "GET /?token=" + token + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n";
    ASSERT_TRUE(trusted.send(pageRequest));
    ASSERT_NE(trusted.read(std::chrono::seconds(3), "</html>").find("</html>"), std::string::npos);

    // Forty connections that send only the start of a request, reopened as soon
    // as the server drops one, and a thousand that send nothing.
    std::atomic<bool> attacking{true};
    std::atomic<int> opened{0};
    std::vector<std::thread> slow;
    for (int k = 0; k < 40; ++k)
        slow.emplace_back([&] {
            // A client that failed to connect or send starts over without being counted. The inner
            // loop looks every 50 ms whether the server has dropped the connection or the test is
            // over.
            while (attacking) {
                RawClient c(server->port());
                if (!c.send("GET / HTTP/1.1\r\nHost: "))
                    continue;
                ++opened;
                while (attacking && !c.closedByServer(std::chrono::milliseconds(50))) {
                }
            }
        });
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i)
        idle.push_back(std::make_unique<RawClient>(server->port()));
    // Time for the flood to build up, so that the five page loads meet it at full strength.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        const auto took = pageLoad();
        // A failed load is reported as -1 s, which would pass the upper limit below, so the sign
        // is checked first.
        EXPECT_GT(took.count(), 0) << "request " << i << " was refused";
        EXPECT_LT(took, std::chrono::seconds(3)) << "request " << i;
    }
    attacking = false;
    for (std::thread& t : slow)
        t.join();
    // Each of the 40 threads can account for one opening. A higher count proves that the server
    // dropped at least one of them and its thread came back.
    EXPECT_GT(opened.load(), 40) << "the server dropped none of the slow connections";
    idle.clear();
    ASSERT_TRUE(trusted.send(pageRequest));
    EXPECT_NE(trusted.read(std::chrono::seconds(3), "</html>").find("</html>"), std::string::npos)
        << "the trusted connection";

    // Headers that do not come in time end the connection.
    RawClient late(server->port());
    // The headers lack the empty line that ends them, so the server is left waiting for more.
    ASSERT_TRUE(late.send("GET / HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(late.closedByServer(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

    // One peer address cannot take every slot: another one still gets a page.
    std::vector<std::unique_ptr<RawClient>> greedy;
    for (int i = 0; i < 40; ++i) {
        greedy.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.2"));
        // Checked because a client that never connected would be taken for an open one in the
        // count below.
        ASSERT_TRUE(greedy.back()->connected());
        greedy.back()->send("GET / HTTP/1.1\r\nHost: ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t open = 0;
    // Closes made during the pause have already arrived, so 1 ms per connection is enough to see
    // them.
    for (auto& c : greedy)
        open += c->closedByServer(std::chrono::milliseconds(1)) ? 0 : 1;
    // At least 16 of the 40 must have been turned away, which leaves slots for a peer at another
    // address.
    EXPECT_LE(open, 24u);
    EXPECT_GT(pageLoad("127.0.0.3").count(), 0);
}

TEST_F(UiServerTest, StateDownloadsAndUploadsAsProgramFiles)
{
    const auto saved = request(http::verb::get, "/state.fxp?token=" + token, hostHeader);
    ASSERT_EQ(saved.result_int(), 200u);
    // These four characters open a VST 2 program or bank file.
    EXPECT_EQ(saved.body().substr(0, 4), "CcnK");
    EXPECT_NE(std::string(saved[http::field::content_disposition]).find("Q-LUME.fxp"), std::string::npos);
    // Moved away from the saved 4000, so that the reading after the upload shows the file was
    // applied. It is read without draining the queue: the state has to be in place before the 200
    // is sent.
    ASSERT_EQ(control->setText(kCutoff, "500"), "");
    const auto loaded = request(http::verb::post, "/state?token=" + token, hostHeader, origin, saved.body());
    EXPECT_EQ(loaded.result_int(), 200u) << loaded.body();
    EXPECT_EQ(control->displayText(kCutoff), "4000");
    const auto junk = request(http::verb::post, "/state?token=" + token, hostHeader, origin, "not a state file");
    EXPECT_EQ(junk.result_int(), 400u);
    // A refused file must leave the plug-in as it was and not half loaded.
    EXPECT_EQ(control->displayText(kCutoff), "4000");
}

TEST_F(UiServerTest, EveryPluginOfAChainHasItsOwnValuesStateAndMoves)
{
    effect = qlume::PluginHost::load(QLUME_EFFECT_PROBE_PATH);
    effectControl = std::make_unique<tooltest::HostedControl>(*effect, 16);
    // Replaces the server made by SetUp() with one for both controls. Their order in the vector
    // gives the index that messages and addresses use as p.
    serve(std::make_unique<qlume::UiServer>(std::vector<qlume::UiControl*>{control.get(), effectControl.get()},
                                            qlume::UiServerOptions{0, std::nullopt}));
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(hello["plugins"].size(), 2u);
    EXPECT_EQ(hello["plugins"][1]["names"][0][0], "Gain");
    EXPECT_EQ(hello["plugins"][1]["names"][0][2], "") << "this host reads no VST 2 categories";
    EXPECT_TRUE(hello["plugins"][1]["descriptor"].is_null());
    EXPECT_TRUE(hello["plugins"][1]["layout"].is_null());

    // A move of the second plug-in's Gain reaches it and no other.
    const float cutoff = host->getParameter(kCutoff);
    sendMessage(*ws, {{"t", "set"}, {"p", 1}, {"i", 0}, {"v", 0.25}});
    bool moved = false;
    // Just the second control is drained, so the move has to be in that queue to arrive.
    for (int i = 0; i < 300 && !moved; ++i) {
        effectControl->drain();
        moved = effect->getParameter(0) == 0.25f;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(host->getParameter(kCutoff), cutoff);
    const json values = readMessage(*ws, "values");
    // This is the first values message since hello, so a change reported for the first plug-in
    // would show up here as 0.
    EXPECT_EQ(values["p"], 1);

    // State files by plug-in: the effect's is its own, a third one is not there.
    const auto first = request(http::verb::get, "/state.fxp?p=0&token=" + token, hostHeader);
    const auto second = request(http::verb::get, "/state.fxp?p=1&token=" + token, hostHeader);
    ASSERT_EQ(second.result_int(), 200u);
    EXPECT_NE(first.body(), second.body());
    // Two plug-ins have the indices 0 and 1. An index past the end and one that is no number both
    // get 404, not the state of the first plug-in.
    EXPECT_EQ(request(http::verb::get, "/state.fxp?p=2&token=" + token, hostHeader).result_int(), 404u);
    EXPECT_EQ(request(http::verb::get, "/state.fxp?p=x&token=" + token, hostHeader).result_int(), 404u);
}

TEST_F(UiServerTest, CompareFlipsBetweenTheLoadedPresetAndTheEditsByParameterWrites)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    ASSERT_EQ(control->setText(kCutoff, "800"), "");
    ASSERT_EQ(control->setText(kTouchKey3, "On"), "");
    // Downloading the state and uploading it again makes the present values, 800 and On, the
    // loaded preset that compare returns to.
    const auto preset = request(http::verb::get, "/state.fxp?token=" + token, hostHeader);
    ASSERT_EQ(request(http::verb::post, "/state?token=" + token, hostHeader, origin, preset.body()).result_int(), 200u);
    // The edits: a queued move, and a text-only parameter of the surface mirror.
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "5000"}});
    sendMessage(*ws, {{"t", "text"}, {"i", kTouchKey3}, {"s", "Off"}});
    ASSERT_TRUE(waitForDisplay(kCutoff, "5000"));
    ASSERT_TRUE(waitForDisplay(kTouchKey3, "Off"));
    // Taken with the edits in place; the same download after the round trip must match it byte for
    // byte.
    const std::string chunkBefore = request(http::verb::get, "/state.fxp?token=" + token, hostHeader).body();

    sendMessage(*ws, {{"t", "compare"}});
    EXPECT_EQ(readMessage(*ws, "plugin")["comparing"], true);
    EXPECT_TRUE(waitForDisplay(kCutoff, "800")) << "the preset is heard";
    EXPECT_TRUE(waitForDisplay(kTouchKey3, "On"));
    sendMessage(*ws, {{"t", "compare"}});
    EXPECT_EQ(readMessage(*ws, "plugin")["comparing"], false);
    EXPECT_TRUE(waitForDisplay(kCutoff, "5000")) << "and the edits again";
    EXPECT_TRUE(waitForDisplay(kTouchKey3, "Off"));
    EXPECT_EQ(request(http::verb::get, "/state.fxp?token=" + token, hostHeader).body(), chunkBefore);

    // A control moved while the preset is heard ends the comparison there.
    sendMessage(*ws, {{"t", "compare"}});
    EXPECT_EQ(readMessage(*ws, "plugin")["comparing"], true);
    EXPECT_TRUE(waitForDisplay(kCutoff, "800"));
    // Typing a value during the comparison keeps that value: the edits from before, with 5000, are
    // not brought back over it.
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "900"}});
    EXPECT_EQ(readMessage(*ws, "plugin")["comparing"], false);
    EXPECT_TRUE(waitForDisplay(kCutoff, "900"));
}

TEST_F(UiServerTest, ABanksPresetsAreListedLoadedAndWhatCompareReturnsTo)
{
    ASSERT_EQ(control->setText(kCutoff, "700"), "");
    // Each entry stores the state of that moment, so the cutoff is set first: 700 for the first
    // preset, 9000 for the second. The bank is filled before the page opens because hello carries
    // the list.
    control->bank.push_back({{"Dark", "Bass", "low and dark"}, control->saveState()});
    ASSERT_EQ(control->setText(kCutoff, "9000"), "");
    control->bank.push_back({{"Bright", "Lead", ""}, control->saveState()});
    ASSERT_EQ(control->setText(kCutoff, "4000"), "");
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(hello["plugins"][0]["presets"],
              json::parse(R"([["Dark", "Bass", "low and dark"], ["Bright", "Lead", ""]])"));
    // -1 means that no preset of the bank is the one loaded.
    EXPECT_EQ(hello["plugins"][0]["preset"], -1);

    sendMessage(*ws, {{"t", "preset"}, {"n", 0}});
    EXPECT_EQ(readMessage(*ws, "plugin")["preset"], 0);
    EXPECT_EQ(control->displayText(kCutoff), "700");
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "1500"}});
    ASSERT_TRUE(waitForDisplay(kCutoff, "1500"));
    sendMessage(*ws, {{"t", "compare"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "700")) << "compare returns to the preset loaded";
    sendMessage(*ws, {{"t", "preset"}, {"n", 1}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "9000"));
    // Messages about the earlier comparison, still with preset 0, may be waiting. The loop passes
    // over them until the one for preset 1 comes.
    json state = readMessage(*ws, "plugin");
    while (state["preset"] != 1)
        state = readMessage(*ws, "plugin");
    EXPECT_EQ(state["comparing"], false) << "a new preset ends the comparison";
    // A state loaded from a file replaces the bank's preset as what is loaded.
    const auto file = request(http::verb::get, "/state.fxp?token=" + token, hostHeader);
    ASSERT_EQ(request(http::verb::post, "/state?token=" + token, hostHeader, origin, file.body()).result_int(), 200u);
    state = readMessage(*ws, "plugin");
    EXPECT_EQ(state["preset"], -1);
    sendMessage(*ws, {{"t", "preset"}, {"n", 2}});  // no such preset: dropped
    // Shows that the connection and the parameter still work after the preset number that does not
    // exist.
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "3000"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "3000"));
}

TEST(UiTokenFile, IsMadePrivateKeptAcrossStartsAndRefusedWhenItHoldsNoToken)
{
    // The process id keeps test runs going on at the same time out of each other's folder. What an
    // earlier process with the same id left behind is removed next.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qlume-token-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "token").string();
    // The file does not exist yet, so this first call has to make it.
    const std::string made = qlume::tokenFromFile(path);
    EXPECT_EQ(made.size(), 32u);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Reading and writing for the owner and nothing for anyone else, since the token opens the
    // control page.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(qlume::tokenFromFile(path), made) << "the same token at the next start";
    {
        // The server takes it: the page's address carries it.
        const auto host = qlume::PluginHost::load(QLUME_PLUGIN_PATH);
        tooltest::HostedControl control(*host, 1);
        // The server is not started: its address, token included, is known once it is constructed.
        const qlume::UiServer server({&control}, qlume::UiServerOptions{0, path});
        EXPECT_TRUE(server.address().ends_with("token=" + made));
    }
    const struct {
        const char* what;
        std::string content;
    } refused[] = {{"empty", ""}, {"too short", "abcdef\n"}, {"not hex", std::string(32, 'z')}};
    for (const auto& c : refused) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the next line reads it.
        std::ofstream(path, std::ios::trunc) << c.content;
        EXPECT_THROW(qlume::tokenFromFile(path), qlume::ToolError) << c.what;
    }
    EXPECT_THROW(qlume::tokenFromFile(folder.string()), qlume::ToolError) << "a directory";
    EXPECT_THROW(qlume::tokenFromFile((folder / "missing" / "token").string()), qlume::ToolError)
        << "a folder that does not exist";
    std::filesystem::remove_all(folder);
}

}  // namespace
