#include "tools/qlume/ui/UiServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tools/qlume/ui/UiProtocol.h"

namespace qlume {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace msg = ui::protocol;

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
// Meters at about 20 frames a second: smooth to the eye, a few hundred bytes.
constexpr auto kMetersInterval = std::chrono::milliseconds(50);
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
// A kept token: hex digits, at least as many as we make (a shorter one is
// easier to guess), and a file of a few lines at most.
constexpr size_t kMinKeptTokenDigits = 2 * kTokenBytes;
constexpr size_t kMaxTokenFileBytes = 4096;
// Plug-ins whose changes a notice can name one by one.
constexpr int32_t kNoticeBits = 64;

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
    bool automatable = true;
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

// The plug-in a message names in "p" (its chain position): the first when it
// names none, nothing when the number is not one of the chain's.
std::optional<int32_t> pluginOf(const json& message, size_t count)
{
    if (!message.contains("p"))
        return 0;
    if (!message["p"].is_number_integer())
        return std::nullopt;
    const auto p = message["p"].get<int64_t>();
    if (p < 0 || p >= static_cast<int64_t>(count))
        return std::nullopt;
    return static_cast<int32_t>(p);
}

// Q-LUME's control sections (layout/qlume.json), parsed once.
const json& qlumeLayout()
{
    static const json layout = json::parse(ui::kLayoutJson, nullptr, false);
    return layout;
}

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

std::string tokenFromFile(const std::string& path)
{
    const int existing = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (existing >= 0) {
        struct stat info {};
        std::string text;
        if (fstat(existing, &info) == 0 && S_ISREG(info.st_mode)) {
            char buffer[kMaxTokenFileBytes];
            const ssize_t got = ::read(existing, buffer, sizeof buffer);
            if (got > 0)
                text.assign(buffer, static_cast<size_t>(got));
        }
        ::close(existing);
        if (!S_ISREG(info.st_mode))
            throw ToolError(kExitFile, "the token file " + path + " is not a regular file");
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        const bool hex = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
        if (!hex || text.size() < kMinKeptTokenDigits)
            throw ToolError(kExitFile, "the token file " + path + " holds no token (" +
                                           std::to_string(kMinKeptTokenDigits) +
                                           " or more hex digits); remove it and a new one is made");
        if (info.st_mode & (S_IRWXG | S_IRWXO))
            std::fprintf(stderr, "qlume: the token file %s can be read by other users; chmod 600 it\n", path.c_str());
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }
    if (errno != ENOENT)
        throw ToolError(kExitFile, "cannot read the token file " + path + ": " + std::strerror(errno));
    const std::string token = randomHex(kTokenBytes);
    const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0)
        throw ToolError(kExitFile, "cannot make the token file " + path + ": " + std::strerror(errno));
    const std::string line = token + "\n";
    const bool written = ::write(made, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = ::close(made) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        throw ToolError(kExitFile, "cannot write the token file " + path);
    }
    return token;
}

struct UiServer::Impl {
    class HttpSession;
    class PageSession;

    // One plug-in of the chain: its model, its moves waiting, and what the
    // pages were last told of it, to send only differences.
    struct Plugin {
        UiControl* control = nullptr;
        std::vector<ParamModel> model;
        bool described = false;
        std::vector<Pending> pending;
        std::vector<float> shownValues;
        std::vector<std::string> shownTexts;
        std::vector<std::string> shownPrograms;
        int32_t shownProgram = -1;
        Clock::time_point lastProgramNames{};
        bool shownBypass = false;
        std::vector<UiMapping> shownMappings;
        int32_t shownLearning = -1;
        std::vector<UiPreset> presets;  // the bank's, read when a page opens
        int32_t shownPreset = -1;       // the one loaded last, until a program or state replaces it
        // Compare: the values of the preset last loaded, and the edited sound
        // while the preset is being heard instead.
        std::vector<float> loaded;
        std::vector<float> edited;
        bool comparing = false;
    };

    Impl(std::vector<UiControl*> controls, const UiServerOptions& options);

    void accept();
    void poll(bool force);
    void pollPlugin(int32_t p, bool force, bool reported);
    void schedulePoll();
    void sendStatus();
    void scheduleStatus();
    void sendMeters();
    void scheduleMeters();
    void broadcast(const std::shared_ptr<const std::string>& message);
    json helloMessage();
    json pluginState(int32_t p) const;
    json midiMap() const;
    void refreshModel();
    void handleMessage(PageSession& page, std::string_view text);
    void move(int32_t p, int32_t index, float value);
    void queueMove(int32_t p, int32_t index, float value);
    void flushMoves();
    bool forward(int32_t p, int32_t index, float value);
    bool movesByQueue(int32_t p, int32_t index) const;
    void takeLoaded(int32_t p);
    void compare(int32_t p);
    void edited(int32_t p);
    std::vector<float> currentValues(int32_t p);
    std::string checkRequest(const http::request<http::string_body>& request, bool needsOrigin) const;
    UiControl& first() { return *plugins.front().control; }
    // Lets a new connection in, closing one without the token to make room
    // when needed; false when room had to be made (or none could be).
    bool admit(tcp::socket&& socket);
    bool sendNoteOff(uint8_t note);
    bool settleOwedOffs(uint8_t note);

    std::vector<Plugin> plugins;
    std::string token;
    std::string hostHeader;  // "127.0.0.1:PORT"
    std::string origin;      // "http://127.0.0.1:PORT"
    uint16_t port = 0;

    std::vector<std::pair<int32_t, int32_t>> dirtyList;  // (plug-in, index) of moves waiting
    Clock::time_point lastFlush{};
    bool flushArmed = false;

    std::set<PageSession*> pages;
    // Open HTTP connections, oldest first.
    std::list<HttpSession*> httpSessions;
    size_t bodyBytes = 0;  // reserved by the bodies being read
    // Note-offs of closed pages (or released keys) that found the host's
    // queue full: sent again at every poll, before any new note of that key.
    std::array<uint16_t, 128> owedOffs{};

    std::atomic<uint64_t> movesReceived{0}, movesForwarded{0}, queueFull{0}, refused{0};
    std::atomic<uint64_t> changed{0};  // bit k: plug-in k (the last bit also stands for every later one)
    std::thread thread;
    bool running = false;

    // Destroyed first, so handlers still queued are released while the rest
    // of the server they point to is whole.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer pollTimer{io}, statusTimer{io}, metersTimer{io}, flushTimer{io}, acceptTimer{io};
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
        const bool stateFile =
            (request.method() == http::verb::get && path == "/state.fxp") || (post && path == "/state");
        // ?p=K: the plug-in of the chain (from 0); the first without it.
        int32_t plugin = 0;
        bool known = true;
        if (const auto given = queryValue(target, "p")) {
            const std::string digits(*given);
            known = !digits.empty() && digits.size() < 6 &&
                    std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                    std::stoul(digits) < server_.plugins.size();
            plugin = known ? static_cast<int32_t>(std::stoul(digits)) : 0;
        }
        if (request.method() == http::verb::get && path == "/") {
            sendPage(keepAlive);
        } else if (stateFile && !known) {
            sendPlain(http::status::not_found, "no such plug-in in the chain", keepAlive);
        } else if (request.method() == http::verb::get && path == "/state.fxp") {
            sendState(plugin, keepAlive);
        } else if (post && path == "/state") {
            loadState(plugin, request.body(), keepAlive);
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

    void sendState(int32_t plugin, bool keepAlive)
    {
        UiControl& control = *server_.plugins[static_cast<size_t>(plugin)].control;
        std::vector<uint8_t> bytes;
        try {
            bytes = control.saveState();
        } catch (const std::exception& error) {
            sendPlain(http::status::internal_server_error, error.what(), keepAlive);
            return;
        }
        std::string name;
        for (char c : control.effectName())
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

    void loadState(int32_t plugin, const std::string& body, bool keepAlive)
    {
        try {
            server_.plugins[static_cast<size_t>(plugin)].control->loadState(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        } catch (const std::exception& error) {
            sendPlain(http::status::bad_request, error.what(), keepAlive);
            return;
        }
        server_.changed |= uint64_t{1} << std::min(plugin, kNoticeBits - 1);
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

UiServer::Impl::Impl(std::vector<UiControl*> controls, const UiServerOptions& options)
    : token(options.tokenFile ? tokenFromFile(*options.tokenFile) : randomHex(kTokenBytes))
{
    if (controls.empty())
        throw ToolError(kExitInternal, "the control page needs a plug-in to show");
    for (UiControl* control : controls) {
        plugins.emplace_back();
        plugins.back().control = control;
    }
    const uint16_t requestedPort = options.port;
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
    if (settleOwedOffs(note) && first().sendMidi(0x80, note, 0))
        return true;
    ++owedOffs[note];
    return false;
}

bool UiServer::Impl::settleOwedOffs(uint8_t note)
{
    while (owedOffs[note] > 0) {
        if (!first().sendMidi(0x80, note, 0))
            return false;
        --owedOffs[note];
    }
    return true;
}

void UiServer::Impl::refreshModel()
{
    for (size_t k = 0; k < plugins.size(); ++k) {
        Plugin& plugin = plugins[k];
        UiControl& control = *plugin.control;
        const int32_t count = std::max(control.parameterCount(), 0);
        plugin.model.assign(static_cast<size_t>(count), ParamModel{});
        plugin.described = false;
        if (const auto text = control.descriptorText()) {
            const json descriptor = json::parse(*text, nullptr, false);
            if (descriptor.is_object() && descriptor.contains("params") && descriptor["params"].is_array()) {
                plugin.described = true;
                for (const json& p : descriptor["params"]) {
                    if (!p.is_object())
                        continue;
                    const float index = numberOr(p, "index", -1.0f);
                    if (!(index >= 0.0f && index < static_cast<float>(count)))
                        continue;
                    ParamModel& m = plugin.model[static_cast<size_t>(index)];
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
        for (int32_t i = 0; i < count; ++i)
            plugin.model[static_cast<size_t>(i)].automatable = control.automatable(i);
        if (plugin.pending.size() != plugin.model.size()) {
            plugin.pending.assign(plugin.model.size(), Pending{});
            std::erase_if(dirtyList, [k](const auto& waiting) { return static_cast<size_t>(waiting.first) == k; });
        }
    }
}

json UiServer::Impl::pluginState(int32_t p) const
{
    const Plugin& plugin = plugins[static_cast<size_t>(p)];
    return {{"type", msg::kPluginState},
            {"p", p},
            {"bypassed", plugin.control->canBypass() ? json(plugin.shownBypass) : json(nullptr)},
            {"comparing", plugin.comparing},
            {"preset", plugin.shownPreset}};
}

json UiServer::Impl::midiMap() const
{
    json maps = json::array();
    json learning = nullptr;
    for (size_t p = 0; p < plugins.size(); ++p) {
        for (const UiMapping& m : plugins[p].shownMappings)
            maps.push_back({p, m.index, m.channel, m.cc});
        if (plugins[p].shownLearning >= 0)
            learning = json::array({p, plugins[p].shownLearning});
    }
    return {{"type", msg::kMidiMap}, {"maps", std::move(maps)}, {"learning", std::move(learning)}};
}

json UiServer::Impl::helloMessage()
{
    json list = json::array();
    const json& layout = qlumeLayout();
    for (Plugin& plugin : plugins) {
        UiControl& control = *plugin.control;
        const auto count = static_cast<int32_t>(plugin.model.size());
        json entry = {{"name", control.effectName()}};
        entry["descriptor"] = nullptr;
        entry["layout"] = nullptr;
        if (const auto text = control.descriptorText()) {
            json descriptor = json::parse(*text, nullptr, false);
            if (!descriptor.is_discarded()) {
                // Sections of our own for the plug-in the layout file is for.
                if (layout.is_object() && descriptor.is_object() &&
                    descriptor.value("name", "") == layout.value("plugin", "-"))
                    entry["layout"] = layout;
                entry["descriptor"] = std::move(descriptor);
            }
        }
        json names = json::array();
        json values = json::array();
        plugin.shownValues.assign(static_cast<size_t>(count), 0.0f);
        plugin.shownTexts.assign(static_cast<size_t>(count), std::string());
        for (int32_t i = 0; i < count; ++i) {
            names.push_back({control.parameterName(i), control.parameterLabel(i), control.parameterCategory(i)});
            UiValue now = control.value(i);
            plugin.shownValues[static_cast<size_t>(i)] = now.normalized;
            plugin.shownTexts[static_cast<size_t>(i)] = std::move(now.display);
            values.push_back(
                {i, plugin.shownValues[static_cast<size_t>(i)], plugin.shownTexts[static_cast<size_t>(i)]});
        }
        if (plugin.loaded.size() != plugin.shownValues.size()) {
            plugin.loaded = plugin.shownValues;
            plugin.comparing = false;
        }
        entry["names"] = std::move(names);
        entry["values"] = std::move(values);
        plugin.shownPrograms = control.programNames();
        plugin.lastProgramNames = Clock::now();
        plugin.shownProgram = control.currentProgram();
        entry["programs"] = plugin.shownPrograms;
        entry["program"] = plugin.shownProgram;
        plugin.shownBypass = control.bypassed();
        entry["bypassed"] = control.canBypass() ? json(plugin.shownBypass) : json(nullptr);
        entry["comparing"] = plugin.comparing;
        plugin.presets = control.presets();
        json presets = json::array();
        for (const UiPreset& preset : plugin.presets)
            presets.push_back({preset.name, preset.category, preset.description});
        entry["presets"] = std::move(presets);
        entry["preset"] = plugin.shownPreset;
        plugin.shownMappings = control.mappings();
        plugin.shownLearning = control.learning();
        list.push_back(std::move(entry));
    }
    json hello = {{"type", msg::kHello}, {"plugins", std::move(list)}};
    hello["learn"] = first().canLearn();
    const json map = midiMap();
    hello["maps"] = map["maps"];
    hello["learning"] = map["learning"];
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

std::vector<float> UiServer::Impl::currentValues(int32_t p)
{
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    std::vector<float> values(plugin.model.size());
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = plugin.control->value(static_cast<int32_t>(i)).normalized;
    return values;
}

void UiServer::Impl::takeLoaded(int32_t p)
{
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    plugin.loaded = currentValues(p);
    plugin.edited.clear();
    if (plugin.comparing) {
        plugin.comparing = false;
        broadcast(messageOf(pluginState(p)));
    }
}

void UiServer::Impl::edited(int32_t p)
{
    // A control moved while the preset is heard: that is the sound now.
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    if (plugin.comparing) {
        plugin.comparing = false;
        plugin.edited.clear();
        broadcast(messageOf(pluginState(p)));
    }
}

void UiServer::Impl::compare(int32_t p)
{
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    const std::vector<float> now = currentValues(p);
    if (!plugin.comparing)
        plugin.edited = now;
    const std::vector<float>& target = plugin.comparing ? plugin.edited : plugin.loaded;
    // Parameter writes, not a state load: the voices sounding and the tails go on.
    for (size_t i = 0; i < target.size() && i < now.size(); ++i)
        if (target[i] != now[i])
            queueMove(p, static_cast<int32_t>(i), target[i]);
    flushMoves();
    plugin.comparing = !plugin.comparing;
    broadcast(messageOf(pluginState(p)));
}

void UiServer::Impl::poll(bool force)
{
    for (size_t note = 0; note < owedOffs.size(); ++note)
        settleOwedOffs(static_cast<uint8_t>(note));
    if (pages.empty())
        return;
    for (Plugin& plugin : plugins) {
        if (static_cast<size_t>(std::max(plugin.control->parameterCount(), 0)) != plugin.shownValues.size()) {
            // A plug-in changed its parameter set: every page starts again.
            refreshModel();
            broadcast(messageOf(helloMessage()));
            return;
        }
    }
    // Changes reported elsewhere (a state load, a program change).
    const uint64_t reported = changed.exchange(0);
    for (size_t p = 0; p < plugins.size(); ++p) {
        const auto bit = static_cast<int32_t>(std::min<size_t>(p, kNoticeBits - 1));
        pollPlugin(static_cast<int32_t>(p), force, (reported >> bit) & 1u);
    }
    bool mapChanged = false;
    for (Plugin& plugin : plugins) {
        std::vector<UiMapping> maps = plugin.control->mappings();
        const int32_t learning = plugin.control->learning();
        if (maps != plugin.shownMappings || learning != plugin.shownLearning) {
            plugin.shownMappings = std::move(maps);
            plugin.shownLearning = learning;
            mapChanged = true;
        }
    }
    if (mapChanged)
        broadcast(messageOf(midiMap()));
}

void UiServer::Impl::pollPlugin(int32_t p, bool force, bool reported)
{
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    UiControl& control = *plugin.control;
    const auto count = static_cast<int32_t>(plugin.shownValues.size());
    json diffs = json::array();
    for (int32_t i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(i);
        UiValue now = control.value(i);
        if (force || now.normalized != plugin.shownValues[k] || now.display != plugin.shownTexts[k]) {
            plugin.shownValues[k] = now.normalized;
            plugin.shownTexts[k] = now.display;
            diffs.push_back({i, now.normalized, std::move(now.display)});
        }
    }
    if (!diffs.empty())
        broadcast(messageOf(json{{"type", msg::kValues}, {"p", p}, {"v", std::move(diffs)}}));
    // The current program at every poll, the names (thousands for some
    // plug-ins, one call each) only now and then and after a change.
    const int32_t program = control.currentProgram();
    const auto now = Clock::now();
    bool namesChanged = false;
    if (force || reported || program != plugin.shownProgram || now - plugin.lastProgramNames >= kProgramNamesInterval) {
        plugin.lastProgramNames = now;
        std::vector<std::string> programs = control.programNames();
        namesChanged = programs != plugin.shownPrograms;
        if (namesChanged)
            plugin.shownPrograms = std::move(programs);
    }
    const bool programChanged = program != plugin.shownProgram;
    if (namesChanged || programChanged) {
        plugin.shownProgram = program;
        broadcast(messageOf(json{
            {"type", msg::kPrograms}, {"p", p}, {"names", plugin.shownPrograms}, {"current", plugin.shownProgram}}));
    }
    // A preset came in: what compare returns to.
    if (reported || programChanged) {
        takeLoaded(p);
        if (plugin.shownPreset >= 0) {
            plugin.shownPreset = -1;
            broadcast(messageOf(pluginState(p)));
        }
    }
    const bool bypass = control.bypassed();
    if (bypass != plugin.shownBypass) {
        plugin.shownBypass = bypass;
        broadcast(messageOf(pluginState(p)));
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
    const UiStatus s = first().status();
    json status = {{"type", msg::kStatus},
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

void UiServer::Impl::sendMeters()
{
    if (pages.empty())
        return;
    const UiMeters m = first().meters();
    if (m.peak.empty())
        return;
    broadcast(messageOf(
        json{{"type", msg::kMeters}, {"peak", m.peak}, {"rms", m.rms}, {"dspLoad", first().status().dspLoad}}));
}

void UiServer::Impl::scheduleMeters()
{
    metersTimer.expires_after(kMetersInterval);
    metersTimer.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        sendMeters();
        scheduleMeters();
    });
}

bool UiServer::Impl::movesByQueue(int32_t p, int32_t index) const
{
    const Plugin& plugin = plugins[static_cast<size_t>(p)];
    const ParamModel& m = plugin.model[static_cast<size_t>(index)];
    if (!plugin.described)
        return true;
    return m.automatable && (m.kind == "float" || m.kind.empty());
}

bool UiServer::Impl::forward(int32_t p, int32_t index, float value)
{
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    const size_t k = static_cast<size_t>(index);
    if (!movesByQueue(p, index)) {
        // Steps, switches and menus, and the parameters that take no
        // setParameter, as the value's text: the plug-in parses it.
        plugin.control->setText(index, textOf(plugin.model[k], plainOf(plugin.model[k], value)));
        return true;
    }
    return plugin.control->setNormalized(index, value);
}

void UiServer::Impl::queueMove(int32_t p, int32_t index, float value)
{
    Pending& pending = plugins[static_cast<size_t>(p)].pending[static_cast<size_t>(index)];
    pending.value = value;
    if (!pending.dirty) {
        pending.dirty = true;
        dirtyList.emplace_back(p, index);
    }
}

void UiServer::Impl::move(int32_t p, int32_t index, float value)
{
    ++movesReceived;
    queueMove(p, index, value);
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
    std::vector<std::pair<int32_t, int32_t>> waiting;
    for (const auto& [p, index] : dirtyList) {
        Pending& pending = plugins[static_cast<size_t>(p)].pending[static_cast<size_t>(index)];
        if (!pending.dirty)
            continue;
        if (forward(p, index, pending.value)) {
            pending.dirty = false;
            ++movesForwarded;
        } else {
            ++queueFull;
            waiting.emplace_back(p, index);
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
    const std::optional<int32_t> chosen = pluginOf(message, plugins.size());
    if (!chosen)
        return;
    const int32_t p = *chosen;
    Plugin& plugin = plugins[static_cast<size_t>(p)];
    UiControl& control = *plugin.control;
    const auto count = static_cast<int32_t>(plugin.pending.size());
    auto indexOf = [&]() -> int32_t {
        if (!message.contains("i") || !message["i"].is_number_integer())
            return -1;
        const auto i = message["i"].get<int64_t>();
        return i >= 0 && i < count ? static_cast<int32_t>(i) : -1;
    };
    auto reply = [&page](const json& answer) { page.queue(messageOf(answer)); };
    auto dropMove = [&plugin](int32_t index) { plugin.pending[static_cast<size_t>(index)].dirty = false; };

    if (type == msg::kSet) {
        const int32_t index = indexOf();
        if (index < 0 || !message.contains("v") || !message["v"].is_number())
            return;
        const double value = message["v"].get<double>();
        if (!std::isfinite(value))
            return;
        edited(p);
        move(p, index, static_cast<float>(std::clamp(value, 0.0, 1.0)));
    } else if (type == msg::kText || type == msg::kDefault) {
        const int32_t index = indexOf();
        if (index < 0)
            return;
        std::string typed;
        if (type == msg::kText) {
            if (!message.contains("s") || !message["s"].is_string())
                return;
            typed = message["s"].get<std::string>();
            if (typed.size() > 64)
                typed.resize(64);
        } else {
            if (!plugin.described)
                return;
            const ParamModel& m = plugin.model[static_cast<size_t>(index)];
            typed = textOf(m, m.defaultValue);
        }
        edited(p);
        dropMove(index);
        const std::string refusal = control.setText(index, typed);
        if (!refusal.empty()) {
            reply({{"type", msg::kRefused}, {"p", p}, {"i", index}, {"text", typed}, {"message", refusal}});
        } else if (movesByQueue(p, index)) {
            // A move of this control may still wait in the host's queue and
            // would land after the typed value: the typed value's own
            // normalized form follows it through the queue.
            queueMove(p, index, control.value(index).normalized);
            flushMoves();
        }
        poll(false);
    } else if (type == msg::kNote || type == msg::kNoteOff) {
        if (!message.contains("n") || !message["n"].is_number_integer())
            return;
        const auto note = message["n"].get<int64_t>();
        if (note < 0 || note > 127)
            return;
        const auto n = static_cast<uint8_t>(note);
        if (type == msg::kNote) {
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
                if (!first().sendMidi(0x80, n, 0))
                    return;  // still held, released later
                page.heldNotes.erase(n);
            }
            if (first().sendMidi(0x90, n, level))
                page.heldNotes.insert(n);
        } else if (page.heldNotes.erase(n)) {
            sendNoteOff(n);
        }
    } else if (type == msg::kPanic) {
        first().panic();
        for (PageSession* open : pages)
            open->heldNotes.clear();
        page.heldNotes.clear();
        owedOffs.fill(0);
    } else if (type == msg::kProgram) {
        if (!message.contains("n") || !message["n"].is_number_integer())
            return;
        const auto program = message["n"].get<int64_t>();
        if (program < 0 || program >= static_cast<int64_t>(plugin.shownPrograms.size()))
            return;
        control.selectProgram(static_cast<int32_t>(program));
        poll(false);
    } else if (type == msg::kPreset) {
        if (!message.contains("n") || !message["n"].is_number_integer())
            return;
        const auto preset = message["n"].get<int64_t>();
        if (preset < 0 || preset >= static_cast<int64_t>(plugin.presets.size()))
            return;
        try {
            control.loadPreset(static_cast<size_t>(preset));
        } catch (const std::exception& error) {
            reply({{"type", msg::kRefused},
                   {"p", p},
                   {"text", plugin.presets[static_cast<size_t>(preset)].name},
                   {"message", error.what()}});
            return;
        }
        changed |= uint64_t{1} << std::min(p, kNoticeBits - 1);
        poll(false);
        plugin.shownPreset = static_cast<int32_t>(preset);
        broadcast(messageOf(pluginState(p)));
    } else if (type == msg::kBypass) {
        if (!control.canBypass() || !message.contains("on") || !message["on"].is_boolean())
            return;
        control.setBypass(message["on"].get<bool>());
        poll(false);
    } else if (type == msg::kCompare) {
        compare(p);
    } else if (type == msg::kLearn || type == msg::kForget) {
        const int32_t index = indexOf();
        if (index < 0 || !control.canLearn())
            return;
        if (type == msg::kLearn)
            control.learn(index);
        else
            control.forget(index);
        poll(false);
    } else if (type == msg::kCancelLearn) {
        control.cancelLearn();
        poll(false);
    }
}

UiServer::UiServer(std::vector<UiControl*> controls, const UiServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(controls), options))
{}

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
    s.scheduleMeters();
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
        s.metersTimer.cancel();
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

void UiServer::notifyChanged(int32_t plugin)
{
    impl_->changed |= plugin < 0 ? ~uint64_t{0} : uint64_t{1} << std::min(plugin, kNoticeBits - 1);
}

UiCounters UiServer::counters() const
{
    return UiCounters{impl_->movesReceived.load(), impl_->movesForwarded.load(), impl_->queueFull.load(),
                      impl_->refused.load()};
}

}  // namespace qlume
