// The control page's server with Q-LUME loaded, talked to by a client of
// our own: who is refused (token, Host, Origin), what a page is told, how a
// flood of moves is coalesced into a bounded queue, the typed-value path of
// the parameters that ignore setParameter, notes and state files.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tests/tool/HostedControl.h"
#include "tools/qlume/ui/UiServer.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

constexpr int32_t kCutoff = 11;
constexpr int32_t kPitchWheel = 65;
constexpr int32_t kTouchKey3 = 70;

class UiServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = qlume::PluginHost::load(QLUME_PLUGIN_PATH);
        control = std::make_unique<tooltest::HostedControl>(*host, 16);
        server = std::make_unique<qlume::UiServer>(*control, 0);
        server->start();
        const std::string address = server->address();
        token = address.substr(address.find("token=") + 6);
        hostHeader = "127.0.0.1:" + std::to_string(server->port());
        origin = "http://" + hostHeader;
    }
    void TearDown() override
    {
        server.reset();
        control.reset();
        host.reset();
    }

    tcp::endpoint endpoint() const { return {net::ip::address_v4::loopback(), server->port()}; }

    http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& hostField,
                                              const std::string& originField = "", const std::string& body = "")
    {
        tcp::socket socket(io);
        socket.connect(endpoint());
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, hostField);
        if (!originField.empty())
            req.set(http::field::origin, originField);
        req.body() = body;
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
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, hostHeader);
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        if (!originField.empty())
            req.set(http::field::origin, originField);
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        http::read_header(socket, buffer, parser);
        return parser.get().result_int();
    }

    // Opens the page's socket; the handshake's status lands in status.
    std::unique_ptr<websocket::stream<tcp::socket>> openSocket(const std::string& target,
                                                               const std::string& originField, unsigned& status)
    {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect(endpoint());
        ws->set_option(websocket::stream_base::decorator([originField](websocket::request_type& r) {
            if (!originField.empty())
                r.set(http::field::origin, originField);
        }));
        websocket::response_type response;
        beast::error_code ec;
        ws->handshake(response, hostHeader, target, ec);
        status = response.result_int();
        if (ec)
            return nullptr;
        return ws;
    }

    std::unique_ptr<websocket::stream<tcp::socket>> openPage(json& hello)
    {
        unsigned status = 0;
        auto ws = openSocket("/ws?token=" + token, origin, status);
        if (!ws)
            return nullptr;
        hello = readMessage(*ws, "hello");
        return ws;
    }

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
        ws.write(net::buffer(message.dump()));
    }

    // Waits (up to 5 s) until the plug-in shows text for the parameter.
    bool waitForDisplay(int32_t index, const std::string& text)
    {
        for (int i = 0; i < 500; ++i) {
            control->drain();
            if (control->displayText(index) == text)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    net::io_context io;
    std::unique_ptr<qlume::PluginHost> host;
    std::unique_ptr<tooltest::HostedControl> control;
    std::unique_ptr<qlume::UiServer> server;
    std::string token, hostHeader, origin;
};

TEST_F(UiServerTest, RefusesRequestsWithoutTheTokenFromAnotherHostOrFromAnotherOrigin)
{
    ASSERT_EQ(token.size(), 32u);
    const std::string port = std::to_string(server->port());
    std::string wrongToken = token;
    wrongToken[31] = wrongToken[31] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        http::verb verb;
        std::string target, host, origin;
        unsigned status;
    };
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
            EXPECT_NE(response.body().find("id=\"params\""), std::string::npos);
            EXPECT_NE(std::string(response["Content-Security-Policy"]).find("default-src 'none'"), std::string::npos);
        }
    }

    EXPECT_EQ(upgradeStatus("/ws?token=" + token, "http://attacker.example"), 403u) << "a foreign origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, "http://127.0.0.1:1"), 403u) << "another port's origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, ""), 403u) << "a socket without an origin";
    EXPECT_EQ(upgradeStatus("/ws?token=" + wrongToken, origin), 403u) << "a socket without the token";
    EXPECT_EQ(upgradeStatus("/ws?token=" + token, origin), 101u) << "the page's own socket";
    EXPECT_GE(server->counters().refused, 12u);
}

TEST_F(UiServerTest, APageIsToldTheDescriptorEveryValueAndItsDisplayText)
{
    json hello;
    auto ws = openPage(hello);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(hello["plugin"], "Q-LUME");
    ASSERT_EQ(hello["descriptor"]["params"].size(), 145u);
    ASSERT_EQ(hello["values"].size(), 145u);
    EXPECT_EQ(hello["values"][kCutoff][2], "4000");
    EXPECT_EQ(hello["values"][kPitchWheel][2], "+0 %");
    EXPECT_EQ(hello["names"][kCutoff][0], "Cutoff");
    EXPECT_EQ(hello["textOnly"], json::array({64, 124}));

    // A change made elsewhere (here: typed straight into the plug-in) is
    // pushed to the page as a difference.
    ASSERT_EQ(control->setText(kCutoff, "1000"), "");
    const auto start = std::chrono::steady_clock::now();
    const json values = readMessage(*ws, "values");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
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
    std::thread audio([&] {
        while (draining) {
            control->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    constexpr int kMoves = 20000;
    for (int i = 0; i < kMoves; ++i)
        sendMessage(*ws, {{"t", "set"}, {"i", kCutoff}, {"v", (i % 1000) / 1000.0}});
    sendMessage(*ws, {{"t", "set"}, {"i", kCutoff}, {"v", 0.5}});
    bool settled = false;
    for (int i = 0; i < 500 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        settled = server->counters().movesReceived == kMoves + 1 && host->getParameter(kCutoff) == 0.5f;
    }
    draining = false;
    audio.join();
    EXPECT_TRUE(settled) << "the last move wins";
    const qlume::UiCounters counters = server->counters();
    EXPECT_EQ(counters.movesReceived, uint64_t{kMoves + 1});
    EXPECT_LT(counters.movesForwarded * 10, counters.movesReceived) << "moves coalesce";
    EXPECT_LE(control->highWater(), 16u);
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
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "2500"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "2500"));
    sendMessage(*ws, {{"t", "default"}, {"i", kCutoff}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "4000"));
    // The pitch wheel ignores setParameter: a move of it is sent as text.
    sendMessage(*ws, {{"t", "set"}, {"i", kPitchWheel}, {"v", 0.75}});
    EXPECT_TRUE(waitForDisplay(kPitchWheel, "+50 %"));
    sendMessage(*ws, {{"t", "text"}, {"i", kTouchKey3}, {"s", "On"}});
    EXPECT_TRUE(waitForDisplay(kTouchKey3, "On"));
    sendMessage(*ws, {{"t", "text"}, {"i", 13}, {"s", "no such mode"}});
    const json refused = readMessage(*ws, "refused");
    EXPECT_EQ(refused["i"], 13);
    // Malformed messages and indices out of range change nothing.
    for (const char* junk : {"{", "[]", "{\"t\":\"set\",\"i\":145,\"v\":0}", "{\"t\":\"set\",\"i\":-1,\"v\":0}",
                             "{\"t\":\"set\",\"i\":11,\"v\":\"x\"}", "{\"t\":\"note\",\"n\":300}",
                             "{\"t\":\"note\",\"n\":60,\"v\":\"loud\"}", "{\"t\":\"program\",\"n\":99}"}) {
        ws->text(true);
        ws->write(net::buffer(std::string(junk)));
    }
    sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "3000"}});
    EXPECT_TRUE(waitForDisplay(kCutoff, "3000"));
    EXPECT_TRUE(control->midi().empty());
}

TEST_F(UiServerTest, NotesGoToTheMidiPathAndAClosedPageReleasesThem)
{
    {
        json hello;
        auto ws = openPage(hello);
        ASSERT_NE(ws, nullptr);
        sendMessage(*ws, {{"t", "note"}, {"n", 60}, {"v", 90}});
        sendMessage(*ws, {{"t", "note"}, {"n", 64}, {"v", 200}});
        sendMessage(*ws, {{"t", "off"}, {"n", 60}});
        sendMessage(*ws, {{"t", "text"}, {"i", kCutoff}, {"s", "999"}});
        ASSERT_TRUE(waitForDisplay(kCutoff, "999"));
    }
    std::vector<std::array<uint8_t, 3>> expected = {{0x90, 60, 90}, {0x90, 64, 127}, {0x80, 60, 0}, {0x80, 64, 0}};
    for (int i = 0; i < 300 && control->midi().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(control->midi(), expected);
}

TEST_F(UiServerTest, StateDownloadsAndUploadsAsProgramFiles)
{
    const auto saved = request(http::verb::get, "/state.fxp?token=" + token, hostHeader);
    ASSERT_EQ(saved.result_int(), 200u);
    EXPECT_EQ(saved.body().substr(0, 4), "CcnK");
    EXPECT_NE(std::string(saved[http::field::content_disposition]).find("Q-LUME.fxp"), std::string::npos);
    ASSERT_EQ(control->setText(kCutoff, "500"), "");
    const auto loaded = request(http::verb::post, "/state?token=" + token, hostHeader, origin, saved.body());
    EXPECT_EQ(loaded.result_int(), 200u) << loaded.body();
    EXPECT_EQ(control->displayText(kCutoff), "4000");
    const auto junk = request(http::verb::post, "/state?token=" + token, hostHeader, origin, "not a state file");
    EXPECT_EQ(junk.result_int(), 400u);
    EXPECT_EQ(control->displayText(kCutoff), "4000");
}

}  // namespace
