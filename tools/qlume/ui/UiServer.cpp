#include "tools/qlume/ui/UiServer.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <list>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tools/qlume/ToolError.h"
#include "tools/qlume/ui/PageText.h"

namespace qlume {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A .fxp upload larger than this is not a state of any plug-in we host.
constexpr size_t kMaxUploadBytes = 16 * 1024 * 1024;
// The bodies of every connection together: two uploads at once, so a
// flood of them (even with the token) cannot grow the player's memory.
constexpr size_t kMaxBodyBytesInAll = 2 * kMaxUploadBytes;
// No request but an upload has a body worth reading.
constexpr size_t kMaxOtherBodyBytes = 4 * 1024;
constexpr size_t kMaxHeaderBytes = 8 * 1024;
// The page's messages are a few dozen bytes; anything longer is refused.
constexpr size_t kMaxMessageBytes = 64 * 1024;
// Connections beyond these are closed at once: the page needs one socket
// and a few requests; more is someone else.
constexpr size_t kMaxHttpSessions = 32;
// One peer address may hold at most this many, so another always finds a
// slot; at its cap a peer's own oldest connection without the token gives way.
constexpr size_t kMaxHttpSessionsPerPeer = 24;
constexpr size_t kMaxPages = 8;
// After a connection gave way, the next is taken this much later: a flood
// of connections is let in at most a thousand a second.
constexpr auto kAcceptPause = std::chrono::milliseconds(1);
// A page that does not read its socket: after this many unsent updates it
// is dropped rather than queued without end.
constexpr size_t kMaxQueuedWrites = 256;
// Values and display texts are polled this often, so a change made
// elsewhere reaches the page well within 100 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(30);
constexpr auto kStatusInterval = std::chrono::milliseconds(250);
constexpr auto kProgramNamesInterval = std::chrono::seconds(2);
// Moves of controls are handed on at most this often; moves that arrive in
// between coalesce (the latest value of each parameter wins).
constexpr auto kFlushInterval = std::chrono::milliseconds(2);
// A browser sends a request's headers at once; a connection that has not
// within this time is holding a slot, not asking for a page.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// A body, and the wait for the next request of a connection that showed the token.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kTokenBytes = 16;
// Q-LUME's performance parameters ignore the host's setParameter by design;
// they are set by text.
constexpr int32_t kTextOnlyFirst = 64;
constexpr int32_t kTextOnlyLast = 124;

std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ToolError(kExitInternal, "no random numbers for the access token (getrandom failed)");
        }
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Every byte is compared whatever the first difference, so the time taken
// tells nothing about how much of a guessed token was right.
bool sameSecret(std::string_view given, std::string_view secret)
{
    if (given.size() != secret.size())
        return false;
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < secret.size(); ++i)
        difference = static_cast<unsigned char>(difference | (given[i] ^ secret[i]));
    return difference == 0;
}

// "/path?a=1&token=x" -> the value of key, or nothing.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view key)
{
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == key)
            return pair.substr(equals + 1);
        if (amp == std::string_view::npos)
            break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

std::string numberText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// What the server keeps of one parameter of the descriptor: enough to give
// a default as text and to turn a normalized move into a typed value.
struct ParamModel {
    std::string kind;
    float min = 0.0f, max = 1.0f, defaultValue = 0.0f, skew = 1.0f;
    bool log = false;
    std::vector<std::string> choices;
};

// The plain value of a normalized one, by the descriptor's own rules.
float plainOf(const ParamModel& p, float n)
{
    n = std::clamp(n, 0.0f, 1.0f);
    if (p.kind == "bool")
        return n >= 0.5f ? 1.0f : 0.0f;
    if (p.kind == "choice") {
        const auto c = static_cast<float>(p.choices.size());
        return c < 2.0f ? 0.0f : std::clamp(std::round(n * (c - 1.0f)), 0.0f, c - 1.0f);
    }
    if (p.kind == "int")
        return std::round(p.min + n * (p.max - p.min));
    if (p.log && p.min > 0.0f && p.max > 0.0f)
        return p.min * std::pow(p.max / p.min, n);
    if (p.skew == 1.0f)
        return p.min + n * (p.max - p.min);
    return p.min + (p.max - p.min) * std::pow(n, 1.0f / p.skew);
}

// A plain value as the text the plug-in parses back to it.
std::string textOf(const ParamModel& p, float plain)
{
    if (p.kind == "bool")
        return plain >= 0.5f ? "On" : "Off";
    if (p.kind == "choice") {
        if (p.choices.empty())
            return "";
        const auto k =
            static_cast<size_t>(std::clamp(std::round(plain), 0.0f, static_cast<float>(p.choices.size() - 1)));
        return p.choices[k];
    }
    if (p.kind == "int")
        return numberText(std::round(plain));
    return numberText(plain);
}

// A message for the pages. Texts from a plug-in need not be valid UTF-8;
// what is not is replaced rather than refused.
std::shared_ptr<const std::string> messageOf(const json& message)
{
    return std::make_shared<const std::string>(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

struct Pending {
    bool dirty = false;
    float value = 0.0f;
};

// A number of the plug-in's descriptor, or fallback when it is missing, not
// a number or not finite; in float's range.
float numberOr(const json& object, const char* key, float fallback)
{
    const auto at = object.find(key);
    if (at == object.end() || !at->is_number())
        return fallback;
    const double value = at->get<double>();
    if (!std::isfinite(value))
        return fallback;
    constexpr double kLargest = 3.0e38;
    return static_cast<float>(std::clamp(value, -kLargest, kLargest));
}

}  // namespace

struct UiServer::Impl {
    class HttpSession;
    class PageSession;

    Impl(UiControl& c, uint16_t requestedPort);

    void accept();
    void poll(bool force);
    void schedulePoll();
    void sendStatus();
    void scheduleStatus();
    void broadcast(const std::shared_ptr<const std::string>& message);
    json helloMessage();
    void refreshModel();
    void handleMessage(PageSession& page, std::string_view text);
    void move(int32_t index, float value);
    void flushMoves();
    bool forward(int32_t index, float value);
    bool textOnly(int32_t index) const;
    bool movesByQueue(int32_t index) const;
    std::string checkRequest(const http::request<http::string_body>& request, bool needsOrigin) const;
    // Lets a new connection in, closing one without the token to make room
    // when needed; false when room had to be made (or none could be).
    bool admit(tcp::socket&& socket);
    bool sendNoteOff(uint8_t note);
    bool settleOwedOffs(uint8_t note);

    UiControl& control;
    std::string token;
    std::string hostHeader;  // "127.0.0.1:PORT"
    std::string origin;      // "http://127.0.0.1:PORT"
    uint16_t port = 0;

    // The parameter model of the last page opened (from the descriptor then).
    std::vector<ParamModel> model;
    bool described = false;
    bool qlume = false;

    std::vector<Pending> pending;
    std::vector<int32_t> dirtyList;
    Clock::time_point lastFlush{};
    bool flushArmed = false;

    // What the pages were last told, to send only differences.
    std::vector<float> shownValues;
    std::vector<std::string> shownTexts;
    std::vector<std::string> shownPrograms;
    int32_t shownProgram = -1;
    Clock::time_point lastProgramNames{};

    std::set<PageSession*> pages;
    // Open HTTP connections, oldest first.
    std::list<HttpSession*> httpSessions;
    size_t bodyBytes = 0;  // reserved by the bodies being read
    // Note-offs of closed pages (or released keys) that found the host's
    // queue full: sent again at every poll, before any new note of that key.
    std::array<uint16_t, 128> owedOffs{};

    std::atomic<uint64_t> movesReceived{0}, movesForwarded{0}, queueFull{0}, refused{0};
    std::atomic<bool> changed{false};
    std::thread thread;
    bool running = false;

    // Destroyed first, so handlers still queued are released while the rest
    // of the server they point to is whole.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer pollTimer{io}, statusTimer{io}, flushTimer{io}, acceptTimer{io};
};

// One WebSocket to one open page.
class UiServer::Impl::PageSession : public std::enable_shared_from_this<PageSession> {
public:
    PageSession(tcp::socket&& socket, Impl& server) : ws_(std::move(socket)), server_(server) {}

    void start(http::request<http::string_body>&& request)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessageBytes);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            // The pages already open first get what changed since the last
            // poll: the new page's first message resets what all were told.
            self->server_.poll(false);
            self->server_.pages.insert(self.get());
            self->server_.refreshModel();
            self->queue(messageOf(self->server_.helloMessage()));
            self->read();
        });
    }

    void queue(std::shared_ptr<const std::string> message)
    {
        if (closed_)
            return;
        if (writes_.size() >= kMaxQueuedWrites) {
            close();
            return;
        }
        writes_.push_back(std::move(message));
        if (writes_.size() == 1)
            writeNext();
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        releaseNotes();
        server_.pages.erase(this);
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Notes whose note-on this page got into the host's queue and whose
    // note-off it has not, so a closed page leaves no note hanging.
    std::set<uint8_t> heldNotes;

private:
    void read()
    {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->close();
                return;
            }
            const auto data = self->buffer_.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            try {
                self->server_.handleMessage(*self, text);
            } catch (const nlohmann::json::exception&) {
                // A field of the wrong type: the message is dropped like any malformed one.
            } catch (const std::exception& error) {
                std::fprintf(stderr, "qlume: control page: %s\n", error.what());
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void writeNext()
    {
        ws_.text(true);
        ws_.async_write(net::buffer(*writes_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->writes_.pop_front();
            if (!self->writes_.empty() && !self->closed_)
                self->writeNext();
        });
    }

    void releaseNotes()
    {
        for (uint8_t note : heldNotes)
            server_.sendNoteOff(note);
        heldNotes.clear();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> writes_;
    Impl& server_;
    bool closed_ = false;
};

// One HTTP connection: the page, state download and upload, and the
// WebSocket upgrade.
class UiServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, Impl& server, net::ip::address peer)
        : stream_(std::move(socket)), server_(server), peer_(std::move(peer))
    {
        place_ = server_.httpSessions.insert(server_.httpSessions.end(), this);
    }
    ~HttpSession()
    {
        releaseBody();
        leave();
    }

    void start() { read(); }

    // Whether a request of this connection showed the token; until then it
    // is the first to give way to a new connection.
    bool trusted() const { return trusted_; }
    const net::ip::address& peer() const { return peer_; }
    // Closes the connection to make room: it leaves the list at once, and
    // its pending operations end with an error.
    void evict()
    {
        leave();
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

private:
    using Response = http::response<http::string_body>;

    void leave()
    {
        if (listed_) {
            server_.httpSessions.erase(place_);
            listed_ = false;
        }
    }

    void releaseBody()
    {
        server_.bodyBytes -= reserved_;
        reserved_ = 0;
    }

    // The headers first, checked before a byte of the body is read: a
    // request without the token costs no more than its headers.
    void read()
    {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        // Judged below, once the headers are checked (no limit here: boost::none
        // is taken for a limit of 0 by the parser).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(trusted_ ? kRequestTimeout : kHeaderTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::header_limit) {
                ++self->server_.refused;
                self->sendPlain(http::status::request_header_fields_too_large, "too large", false);
                return;
            }
            if (ec)
                return;  // closed, timed out or not HTTP: nothing to answer
            self->checkHeader();
        });
    }

    void checkHeader()
    {
        const auto& request = parser_->get();
        const std::string_view path = pathOf(std::string_view(request.target().data(), request.target().size()));
        const bool upgrade = websocket::is_upgrade(request);
        const bool post = request.method() == http::verb::post;
        const std::string refusal = server_.checkRequest(request, upgrade || post);
        if (!refusal.empty()) {
            ++server_.refused;
            sendPlain(http::status::forbidden, refusal, false);
            return;
        }
        trusted_ = true;
        if (parser_->is_done()) {
            handle(parser_->release());
            return;
        }
        // A body follows. Its size is known before it is read, and reserved
        // from what all connections together may hold.
        const bool upload = post && path == "/state";
        // (The field itself, which the parser has checked, rather than its
        // optional copy, which GCC 12 takes for uninitialized under the sanitizers.)
        const auto field = request[http::field::content_length];
        uint64_t announced = 0;
        if (parser_->chunked() ||
            std::from_chars(field.data(), field.data() + field.size(), announced).ec != std::errc()) {
            ++server_.refused;
            sendPlain(http::status::length_required, "a body needs a Content-Length", false);
            return;
        }
        if (announced > (upload ? kMaxUploadBytes : kMaxOtherBodyBytes)) {
            ++server_.refused;
            sendPlain(http::status::payload_too_large, "too large", false);
            return;
        }
        if (server_.bodyBytes + announced > kMaxBodyBytesInAll) {
            ++server_.refused;
            sendPlain(http::status::service_unavailable, "busy with other uploads; try again", false);
            return;
        }
        reserved_ = static_cast<size_t>(announced);
        server_.bodyBytes += reserved_;
        parser_->body_limit(announced);
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->releaseBody();
                return;
            }
            self->handle(self->parser_->release());
            self->releaseBody();
        });
    }

    void handle(http::request<http::string_body>&& request)
    {
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = pathOf(target);
        const bool upgrade = websocket::is_upgrade(request);
        const bool post = request.method() == http::verb::post;
        if (upgrade) {
            if (path != "/ws" || server_.pages.size() >= kMaxPages) {
                ++server_.refused;
                sendPlain(http::status::forbidden, "no socket here", false);
                return;
            }
            stream_.expires_never();
            leave();  // a page's socket counts among the pages, not here
            std::make_shared<PageSession>(stream_.release_socket(), server_)->start(std::move(request));
            return;
        }
        const bool keepAlive = request.keep_alive();
        if (request.method() == http::verb::get && path == "/") {
            sendPage(keepAlive);
        } else if (request.method() == http::verb::get && path == "/state.fxp") {
            sendState(keepAlive);
        } else if (post && path == "/state") {
            loadState(request.body(), keepAlive);
        } else if (request.method() != http::verb::get && !post) {
            sendPlain(http::status::method_not_allowed, "GET or POST only", keepAlive);
        } else {
            sendPlain(http::status::not_found, "not found", keepAlive);
        }
    }

    static void secure(Response& response, const std::string& scriptNonce)
    {
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        response.set("X-Frame-Options", "DENY");
        // Only the page's own inline script and style, its own socket and
        // nothing from anywhere else.
        response.set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + scriptNonce +
                                                    "'; style-src 'nonce-" + scriptNonce +
                                                    "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; " +
                                                    "form-action 'none'; frame-ancestors 'none'");
    }

    void sendPage(bool keepAlive)
    {
        const std::string nonce = randomHex(kTokenBytes);
        std::string html(ui::kPageHtml);
        auto replace = [&html](std::string_view mark, std::string_view with) {
            const auto at = html.find(mark);
            if (at != std::string::npos)
                html.replace(at, mark.size(), with);
        };
        replace("<!--STYLE-->", "<style nonce=\"" + nonce + "\">" + std::string(ui::kPageCss) + "</style>");
        replace("<!--SCRIPT-->", "<script nonce=\"" + nonce + "\">" + std::string(ui::kPageJs) + "</script>");
        Response response{http::status::ok, 11};
        response.set(http::field::content_type, "text/html; charset=utf-8");
        secure(response, nonce);
        response.body() = std::move(html);
        send(std::move(response), keepAlive);
    }

    void sendState(bool keepAlive)
    {
        std::vector<uint8_t> bytes;
        try {
            bytes = server_.control.saveState();
        } catch (const std::exception& error) {
            sendPlain(http::status::internal_server_error, error.what(), keepAlive);
            return;
        }
        std::string name;
        for (char c : server_.control.effectName())
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
                name += c;
        if (name.empty())
            name = "state";
        Response response{http::status::ok, 11};
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::content_disposition, "attachment; filename=\"" + name + ".fxp\"");
        secure(response, randomHex(kTokenBytes));
        response.body().assign(bytes.begin(), bytes.end());
        send(std::move(response), keepAlive);
    }

    void loadState(const std::string& body, bool keepAlive)
    {
        try {
            server_.control.loadState(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        } catch (const std::exception& error) {
            sendPlain(http::status::bad_request, error.what(), keepAlive);
            return;
        }
        server_.changed = true;
        server_.poll(true);
        sendPlain(http::status::ok, "loaded", keepAlive);
    }

    void sendPlain(http::status status, std::string_view text, bool keepAlive)
    {
        Response response{status, 11};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        secure(response, randomHex(kTokenBytes));
        response.body() = std::string(text) + "\n";
        send(std::move(response), keepAlive);
    }

    void send(Response&& response, bool keepAlive)
    {
        response.keep_alive(keepAlive);
        response.prepare_payload();
        auto held = std::make_shared<Response>(std::move(response));
        http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, size_t) {
            if (ec)
                return;
            if (held->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Impl& server_;
    net::ip::address peer_;
    std::list<HttpSession*>::iterator place_;
    bool listed_ = true;
    bool trusted_ = false;
    size_t reserved_ = 0;  // of server_.bodyBytes, while a body is read
};

UiServer::Impl::Impl(UiControl& c, uint16_t requestedPort) : control(c), token(randomHex(kTokenBytes))
{
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), requestedPort);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        throw ToolError(kExitUsage, "cannot serve the control page on 127.0.0.1:" + std::to_string(requestedPort) +
                                        ": " + ec.message());
    port = acceptor.local_endpoint().port();
    hostHeader = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + hostHeader;
}

std::string UiServer::Impl::checkRequest(const http::request<http::string_body>& request, bool needsOrigin) const
{
    const auto host = request[http::field::host];
    if (std::string_view(host.data(), host.size()) != hostHeader)
        return "refused: the Host header must be " + hostHeader;
    const std::string_view target(request.target().data(), request.target().size());
    const auto given = queryValue(target, "token");
    if (!given || !sameSecret(*given, token))
        return "refused: no valid access token (open the address qlume play printed)";
    if (needsOrigin) {
        const auto from = request[http::field::origin];
        if (std::string_view(from.data(), from.size()) != origin)
            return "refused: this request must come from the control page itself";
    }
    return {};
}

void UiServer::Impl::accept()
{
    acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec != net::error::operation_aborted)
                accept();
            return;
        }
        if (admit(std::move(socket))) {
            accept();
            return;
        }
        // A connection had to give way: the next one waits a moment in the
        // system's queue, so the connections let in get their headers read
        // before a flood of newer ones could push them out.
        acceptTimer.expires_after(kAcceptPause);
        acceptTimer.async_wait([this](beast::error_code waited) {
            if (!waited)
                accept();
        });
    });
}

bool UiServer::Impl::admit(tcp::socket&& socket)
{
    beast::error_code ec;
    const net::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec)
        return true;  // gone already
    // Room is made by closing the oldest connection that has not shown the
    // token: of this peer when it is at its cap, else of any peer. One that
    // showed the token is never closed for a newcomer.
    size_t fromPeer = 0;
    HttpSession* oldestOfPeer = nullptr;
    HttpSession* oldest = nullptr;
    for (HttpSession* session : httpSessions) {
        const bool same = session->peer() == peer;
        fromPeer += same ? 1 : 0;
        if (!session->trusted()) {
            if (!oldest)
                oldest = session;
            if (same && !oldestOfPeer)
                oldestOfPeer = session;
        }
    }
    HttpSession* victim = nullptr;
    bool room = true;
    if (fromPeer >= kMaxHttpSessionsPerPeer) {
        victim = oldestOfPeer;
        room = victim != nullptr;
    } else if (httpSessions.size() >= kMaxHttpSessions) {
        victim = oldest;
        room = victim != nullptr;
    }
    if (!room) {
        ++refused;
        beast::error_code ignored;
        socket.close(ignored);
        return false;
    }
    if (victim) {
        ++refused;
        victim->evict();
    }
    std::make_shared<HttpSession>(std::move(socket), *this, peer)->start();
    return victim == nullptr;
}

bool UiServer::Impl::sendNoteOff(uint8_t note)
{
    if (settleOwedOffs(note) && control.sendMidi(0x80, note, 0))
        return true;
    ++owedOffs[note];
    return false;
}

bool UiServer::Impl::settleOwedOffs(uint8_t note)
{
    while (owedOffs[note] > 0) {
        if (!control.sendMidi(0x80, note, 0))
            return false;
        --owedOffs[note];
    }
    return true;
}

void UiServer::Impl::refreshModel()
{
    const int32_t count = std::max(control.parameterCount(), 0);
    model.assign(static_cast<size_t>(count), ParamModel{});
    described = false;
    qlume = false;
    if (const auto text = control.descriptorText()) {
        const json descriptor = json::parse(*text, nullptr, false);
        if (descriptor.is_object() && descriptor.contains("params") && descriptor["params"].is_array()) {
            described = true;
            qlume = descriptor.value("name", "") == "Q-LUME" && count == 145;
            for (const json& p : descriptor["params"]) {
                if (!p.is_object())
                    continue;
                const float index = numberOr(p, "index", -1.0f);
                if (!(index >= 0.0f && index < static_cast<float>(count)))
                    continue;
                ParamModel& m = model[static_cast<size_t>(index)];
                m.kind = p.contains("kind") && p["kind"].is_string() ? p["kind"].get<std::string>() : "float";
                m.min = numberOr(p, "min", 0.0f);
                m.max = numberOr(p, "max", 1.0f);
                m.defaultValue = numberOr(p, "default", 0.0f);
                m.skew = numberOr(p, "skew", 1.0f);
                m.log = p.contains("log") && p["log"].is_boolean() && p["log"].get<bool>();
                if (p.contains("choices") && p["choices"].is_array())
                    for (const json& choice : p["choices"])
                        if (choice.is_string())
                            m.choices.push_back(choice.get<std::string>());
            }
        }
    }
    if (pending.size() != model.size()) {
        pending.assign(model.size(), Pending{});
        dirtyList.clear();
    }
}

json UiServer::Impl::helloMessage()
{
    const int32_t count = static_cast<int32_t>(model.size());
    json hello = {{"type", "hello"}, {"plugin", control.effectName()}};
    hello["descriptor"] = nullptr;
    if (const auto text = control.descriptorText()) {
        json descriptor = json::parse(*text, nullptr, false);
        if (!descriptor.is_discarded())
            hello["descriptor"] = std::move(descriptor);
    }
    json generic = json::array();
    json values = json::array();
    shownValues.assign(static_cast<size_t>(count), 0.0f);
    shownTexts.assign(static_cast<size_t>(count), std::string());
    for (int32_t i = 0; i < count; ++i) {
        generic.push_back({control.parameterName(i), control.parameterLabel(i)});
        UiValue now = control.value(i);
        shownValues[static_cast<size_t>(i)] = now.normalized;
        shownTexts[static_cast<size_t>(i)] = std::move(now.display);
        values.push_back({i, shownValues[static_cast<size_t>(i)], shownTexts[static_cast<size_t>(i)]});
    }
    hello["names"] = std::move(generic);
    hello["values"] = std::move(values);
    shownPrograms = control.programNames();
    lastProgramNames = Clock::now();
    shownProgram = control.currentProgram();
    hello["programs"] = shownPrograms;
    hello["program"] = shownProgram;
    hello["textOnly"] = qlume ? json::array({kTextOnlyFirst, kTextOnlyLast}) : json(nullptr);
    return hello;
}

void UiServer::Impl::broadcast(const std::shared_ptr<const std::string>& message)
{
    // A page may close (and leave the set) while being written to.
    const std::vector<PageSession*> targets(pages.begin(), pages.end());
    for (PageSession* page : targets)
        if (pages.count(page))
            page->queue(message);
}

void UiServer::Impl::poll(bool force)
{
    for (size_t note = 0; note < owedOffs.size(); ++note)
        settleOwedOffs(static_cast<uint8_t>(note));
    if (pages.empty())
        return;
    const int32_t count = std::max(control.parameterCount(), 0);
    if (static_cast<size_t>(count) != shownValues.size()) {
        // The plug-in changed its parameter set: every page starts again.
        refreshModel();
        const auto hello = messageOf(helloMessage());
        broadcast(hello);
        return;
    }
    // A change reported elsewhere (a state load, a program change) may have
    // renamed the programs too.
    const bool reported = changed.exchange(false);
    json diffs = json::array();
    for (int32_t i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        UiValue now = control.value(i);
        if (force || now.normalized != shownValues[k] || now.display != shownTexts[k]) {
            shownValues[k] = now.normalized;
            shownTexts[k] = now.display;
            diffs.push_back({i, now.normalized, std::move(now.display)});
        }
    }
    if (!diffs.empty())
        broadcast(messageOf(json{{"type", "values"}, {"v", std::move(diffs)}}));
    // The current program at every poll, the names (thousands for some
    // plug-ins, one call each) only now and then and after a change.
    const int32_t program = control.currentProgram();
    const auto now = Clock::now();
    bool namesChanged = false;
    if (force || reported || program != shownProgram || now - lastProgramNames >= kProgramNamesInterval) {
        lastProgramNames = now;
        std::vector<std::string> programs = control.programNames();
        namesChanged = programs != shownPrograms;
        if (namesChanged)
            shownPrograms = std::move(programs);
    }
    if (namesChanged || program != shownProgram) {
        shownProgram = program;
        broadcast(messageOf(json{{"type", "programs"}, {"names", shownPrograms}, {"current", shownProgram}}));
    }
}

void UiServer::Impl::schedulePoll()
{
    pollTimer.expires_after(kPollInterval);
    pollTimer.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        poll(false);
        schedulePoll();
    });
}

void UiServer::Impl::sendStatus()
{
    if (pages.empty())
        return;
    const UiStatus s = control.status();
    json status = {{"type", "status"},
                   {"dspLoad", s.dspLoad},
                   {"pluginShare", s.pluginShare},
                   {"xruns", s.xruns},
                   {"notes", s.notesHeld},
                   {"sampleRate", s.sampleRate},
                   {"period", s.periodFrames},
                   {"dropped", s.droppedEvents},
                   {"movesReceived", movesReceived.load()},
                   {"movesForwarded", movesForwarded.load()},
                   {"queueFull", queueFull.load()}};
    broadcast(messageOf(status));
}

void UiServer::Impl::scheduleStatus()
{
    statusTimer.expires_after(kStatusInterval);
    statusTimer.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        sendStatus();
        scheduleStatus();
    });
}

bool UiServer::Impl::textOnly(int32_t index) const
{
    return qlume && index >= kTextOnlyFirst && index <= kTextOnlyLast;
}

bool UiServer::Impl::movesByQueue(int32_t index) const
{
    const ParamModel& m = model[static_cast<size_t>(index)];
    return !textOnly(index) && (!described || m.kind == "float" || m.kind.empty());
}

bool UiServer::Impl::forward(int32_t index, float value)
{
    const size_t k = static_cast<size_t>(index);
    if (!movesByQueue(index)) {
        // Steps, switches and menus, and the parameters that take no
        // setParameter, as the value's text: the plug-in parses it.
        control.setText(index, textOf(model[k], plainOf(model[k], value)));
        return true;
    }
    return control.setNormalized(index, value);
}

void UiServer::Impl::move(int32_t index, float value)
{
    ++movesReceived;
    Pending& p = pending[static_cast<size_t>(index)];
    p.value = value;
    if (!p.dirty) {
        p.dirty = true;
        dirtyList.push_back(index);
    }
    const auto now = Clock::now();
    if (now - lastFlush >= kFlushInterval) {
        flushMoves();
        return;
    }
    if (!flushArmed) {
        flushArmed = true;
        flushTimer.expires_at(lastFlush + kFlushInterval);
        flushTimer.async_wait([this](beast::error_code ec) {
            flushArmed = false;
            if (!ec)
                flushMoves();
        });
    }
}

void UiServer::Impl::flushMoves()
{
    lastFlush = Clock::now();
    std::vector<int32_t> waiting;
    for (int32_t index : dirtyList) {
        Pending& p = pending[static_cast<size_t>(index)];
        if (!p.dirty)
            continue;
        if (forward(index, p.value)) {
            p.dirty = false;
            ++movesForwarded;
        } else {
            ++queueFull;
            waiting.push_back(index);
        }
    }
    dirtyList = std::move(waiting);
    if (!dirtyList.empty() && !flushArmed) {
        flushArmed = true;
        flushTimer.expires_after(kFlushInterval);
        flushTimer.async_wait([this](beast::error_code ec) {
            flushArmed = false;
            if (!ec)
                flushMoves();
        });
    }
}

void UiServer::Impl::handleMessage(PageSession& page, std::string_view text)
{
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("t") || !message["t"].is_string())
        return;
    const std::string type = message["t"].get<std::string>();
    const int32_t count = static_cast<int32_t>(pending.size());
    auto indexOf = [&]() -> int32_t {
        if (!message.contains("i") || !message["i"].is_number_integer())
            return -1;
        const auto i = message["i"].get<int64_t>();
        return i >= 0 && i < count ? static_cast<int32_t>(i) : -1;
    };
    auto reply = [&page](const json& answer) { page.queue(messageOf(answer)); };
    auto dropMove = [this](int32_t index) { pending[static_cast<size_t>(index)].dirty = false; };

    if (type == "set") {
        const int32_t index = indexOf();
        if (index < 0 || !message.contains("v") || !message["v"].is_number())
            return;
        const double value = message["v"].get<double>();
        if (!std::isfinite(value))
            return;
        move(index, static_cast<float>(std::clamp(value, 0.0, 1.0)));
    } else if (type == "text" || type == "default") {
        const int32_t index = indexOf();
        if (index < 0)
            return;
        std::string typed;
        if (type == "text") {
            if (!message.contains("s") || !message["s"].is_string())
                return;
            typed = message["s"].get<std::string>();
            if (typed.size() > 64)
                typed.resize(64);
        } else {
            if (!described)
                return;
            const ParamModel& m = model[static_cast<size_t>(index)];
            typed = textOf(m, m.defaultValue);
        }
        dropMove(index);
        const std::string refusal = control.setText(index, typed);
        if (!refusal.empty()) {
            reply({{"type", "refused"}, {"i", index}, {"text", typed}, {"message", refusal}});
        } else if (movesByQueue(index)) {
            // A move of this control may still wait in the host's queue and
            // would land after the typed value: the typed value's own
            // normalized form follows it through the queue.
            Pending& p = pending[static_cast<size_t>(index)];
            p.value = control.value(index).normalized;
            if (!p.dirty) {
                p.dirty = true;
                dirtyList.push_back(index);
            }
            flushMoves();
        }
        poll(false);
    } else if (type == "note" || type == "off") {
        if (!message.contains("n") || !message["n"].is_number_integer())
            return;
        const auto note = message["n"].get<int64_t>();
        if (note < 0 || note > 127)
            return;
        const auto n = static_cast<uint8_t>(note);
        if (type == "note") {
            // The velocity as a number of any size, checked before it becomes an integer.
            double velocity = 100.0;
            if (message.contains("v")) {
                if (!message["v"].is_number())
                    return;
                velocity = message["v"].get<double>();
                if (!std::isfinite(velocity))
                    return;
            }
            const auto level = static_cast<uint8_t>(std::lround(std::clamp(velocity, 1.0, 127.0)));
            // A note-off still owed for this key would end the new note: the
            // note-on waits for no one, it is dropped (and so, as the page
            // then holds nothing, is its note-off).
            if (!settleOwedOffs(n))
                return;
            if (page.heldNotes.count(n)) {
                if (!control.sendMidi(0x80, n, 0))
                    return;  // still held, released later
                page.heldNotes.erase(n);
            }
            if (control.sendMidi(0x90, n, level))
                page.heldNotes.insert(n);
        } else if (page.heldNotes.erase(n)) {
            sendNoteOff(n);
        }
    } else if (type == "panic") {
        control.panic();
        for (PageSession* open : pages)
            open->heldNotes.clear();
        page.heldNotes.clear();
        owedOffs.fill(0);
    } else if (type == "program") {
        if (!message.contains("n") || !message["n"].is_number_integer())
            return;
        const auto program = message["n"].get<int64_t>();
        if (program < 0 || program >= static_cast<int64_t>(shownPrograms.size()))
            return;
        control.selectProgram(static_cast<int32_t>(program));
        poll(false);
    }
}

UiServer::UiServer(UiControl& control, uint16_t port) : impl_(std::make_unique<Impl>(control, port)) {}

UiServer::~UiServer() { stop(); }

void UiServer::start()
{
    Impl& s = *impl_;
    if (s.running)
        return;
    s.running = true;
    s.accept();
    s.schedulePoll();
    s.scheduleStatus();
    s.thread = std::thread([&s] {
        // A fault in one request (a plug-in call that throws, say) is
        // reported and the server goes on; run() may be entered again.
        for (;;) {
            try {
                s.io.run();
                return;
            } catch (const std::exception& error) {
                std::fprintf(stderr, "qlume: control page: %s\n", error.what());
            }
        }
    });
}

void UiServer::stop()
{
    Impl& s = *impl_;
    if (!s.running)
        return;
    net::post(s.io, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.pollTimer.cancel();
        s.statusTimer.cancel();
        s.flushTimer.cancel();
        s.acceptTimer.cancel();
        const std::vector<Impl::PageSession*> open(s.pages.begin(), s.pages.end());
        for (Impl::PageSession* page : open)
            page->close();
        s.io.stop();
    });
    s.thread.join();
    s.running = false;
}

uint16_t UiServer::port() const { return impl_->port; }

std::string UiServer::address() const { return impl_->origin + "/?token=" + impl_->token; }

void UiServer::notifyChanged() { impl_->changed = true; }

UiCounters UiServer::counters() const
{
    return UiCounters{impl_->movesReceived.load(), impl_->movesForwarded.load(), impl_->queueFull.load(),
                      impl_->refused.load()};
}

}  // namespace qlume
