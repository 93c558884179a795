// HTTP/2 over plain TCP (prior knowledge): the same routes, answers and refusals as HTTP/1.1,
// with libcurl as the client.

#include <curl/curl.h>
#include <chrono>
#include <cstdint>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;

namespace {

// The callbacks below fill body and headers while the transfer runs, and H2Client::request fills
// the two numbers afterwards. A status of 0 means that no answer came.
struct H2Response {
    long status = 0;
    long http_version = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-case
};

// libcurl hands over the body in pieces, so each is appended. It takes a return value other than
// the number of bytes given as an order to abort with CURLE_WRITE_ERROR. `out` must point at the
// string itself, not at the H2Response.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Called once for each header line, line end included and without a terminating zero. The status
// line and the final blank line have no colon and are skipped. "Content-Type: text/html\r\n" is
// stored under "content-type" as "text/html"; a header sent twice keeps its last value.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<H2Response*>(out)->headers[name] = value;
    }
    return size * n;
}

// One HTTP/2 connection per request: libcurl 7.88 fails to reuse a prior-knowledge connection
// (against any server), so several streams on one connection are tested with raw frames below.
class H2Client {
public:
    explicit H2Client(int port) : port_(port), curl_(curl_easy_init()) {}
    ~H2Client() { curl_easy_cleanup(curl_); }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Runs one blocking exchange. A failed transfer marks the test as failed but still returns
    // whatever arrived. `body` is sent for POST only, and a HEAD needs `no_body` as well as the
    // method name.
    H2Response request(const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = {},
                       bool no_body = false) {
        H2Response out;
        // Clears the options of the previous request, whose body and output pointers may no longer
        // be valid. The reset keeps the handle's open connections, which is why reuse is switched
        // off separately below.
        curl_easy_reset(curl_);
        std::string url = "http://127.0.0.1:" + std::to_string(port_) + target;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
        curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        // CURLOPT_CUSTOMREQUEST only changes the word sent. Without NOBODY a HEAD would be handled
        // like a GET, and libcurl would expect a body that never comes.
        curl_easy_setopt(curl_, CURLOPT_NOBODY, no_body ? 1L : 0L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &out.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &out);
        struct curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        if (method == "POST") {
            // libcurl keeps only the pointer, which is enough because `body` outlives the
            // transfer. The size is given explicitly, so an empty body or one with zero bytes goes
            // out at its true length.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        CURLcode rc = curl_easy_perform(curl_);
        // libcurl does not copy the list, so it may be freed only after the transfer. Without
        // extra headers it is null, which both calls accept.
        curl_slist_free_all(list);
        EXPECT_EQ(rc, CURLE_OK) << method << " " << target << ": " << curl_easy_strerror(rc);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &out.status);
        curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &out.http_version);
        return out;
    }

private:
    int port_;
    CURL* curl_;
};

}  // namespace

// Expected bodies come from the HTTP/1.1 answer, the fixture files or literal text, and they are
// compared whole, so even the order of JSON keys counts. The room created here is used again by
// the status and WebSocket requests.
TEST(Http2, RoutesAnswerAsOverHttp1) {
    auto server = fixture_server();
    H2Client client(server.port());

    auto config = client.request("GET", "/api/config");
    EXPECT_EQ(config.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(config.status, 200);
    EXPECT_EQ(config.headers["content-type"], "application/json");
    EXPECT_EQ(config.body, fetch(server.port(), http::verb::get, "/api/config").body());

    auto page = client.request("GET", "/s/any-room");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.body, read_file(fixture_root() + "/web-viewer/viewer.html"));

    auto created = client.request("POST", "/api/rooms", {"Content-Type: application/json"}, R"({"pin":"1234"})");
    EXPECT_EQ(created.status, 200);
    auto room = nlohmann::json::parse(created.body);
    EXPECT_EQ(room.at("has_pin"), true);
    auto status = client.request("GET", "/api/rooms/" + room.at("room_id").get<std::string>());
    EXPECT_EQ(status.body, R"({"busy":false,"exists":true,"has_pin":true})");

    struct Case {
        std::string method, target;
        std::vector<std::string> headers;
        std::string body;
        long status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/rooms/nothing", {}, "", 404, R"({"exists":false})"},
        {"GET", "/nowhere", {}, "", 404, ""},
        {"DELETE", "/api/config", {}, "", 405, ""},
        {"POST", "/api/rooms", {"Content-Type: text/plain"}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/api/rooms", {"Content-Type: application/json"}, R"({"pin":"12"})", 400,
         R"({"error":"pin_must_be_4_digits"})"},
        {"GET", "/download", {}, "", 200, read_file(fixture_root() + "/dist/parlowind-1.2.3-win64.zip")},
        {"GET", "/shared/theme.css", {}, "", 200, read_file(fixture_root() + "/shared/theme.css")},
        {"GET", "/host", {}, "", 307, ""},
        // A WebSocket over HTTP/2 would be an extended CONNECT; a GET is refused as such.
        {"GET", "/ws/" + room.at("room_id").get<std::string>() + "?role=viewer", {}, "", 405,
         "Request method must be `CONNECT`"},
        {"GET", "/ws/x?role=a&role=b", {}, "", 400, "Failed to deserialize query string: duplicate field `role`"},
    };
    for (const auto& c : cases) {
        auto res = client.request(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.answer) << c.method << " " << c.target;
    }
    auto download = client.request("GET", "/download");
    EXPECT_EQ(download.headers["content-disposition"], "attachment; filename=\"parlowind-1.2.3-win64.zip\"");
    EXPECT_EQ(client.request("GET", "/host").headers["location"], "/");

    // The length must be the one a GET gives, though no body follows; the first answer of this
    // test supplies the number.
    auto head = client.request("HEAD", "/api/config", {}, "", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.headers["content-length"], std::to_string(config.body.size()));

    // HTTP/1.1 on the same port is unchanged.
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/api/config").result_int(), 200);
}

namespace {

// Builds one frame: 3 length bytes, type, flags and 4 stream id bytes, all big-endian, then the
// payload. The 18-byte header block of the next test on stream 1 gets the header 00 00 12 01 05 00
// 00 00 01. A payload must stay below 2^24 bytes, or the length loses its top bits.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string f;
    f += static_cast<char>((payload.size() >> 16) & 0xFF);
    f += static_cast<char>((payload.size() >> 8) & 0xFF);
    f += static_cast<char>(payload.size() & 0xFF);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xFF);
    return f + payload;
}

}  // namespace

TEST(Http2, ManyStreamsOnOneConnection) {
    // Preface, settings and 20 GET "/api/config" streams sent at once on one connection; every
    // stream must end with its own 200 answer and the whole body.
    auto server = fixture_server();
    const std::string expected = fetch(server.port(), http::verb::get, "/api/config").body();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    // HPACK: :method GET, :scheme http, :path /, then :path "/api/config" as a literal.
    const std::string path = "/api/config";
    // 0x82 and 0x86 stand for whole static table entries. 0x04 and 0x01 take only the name of
    // entry 4 (:path) and entry 1 (:authority) and bring their own value behind a length byte, 11
    // for this path. One byte is enough only for lengths below 127. Nothing enters the dynamic
    // table, so the same block is valid for each stream.
    std::string block = std::string("\x82\x86", 2) + static_cast<char>(0x04) + static_cast<char>(path.size()) + path +
                        static_cast<char>(0x01) + static_cast<char>(1) + "x";
    constexpr int kStreams = 20;
    // The connection preface must come first, followed by a SETTINGS frame (type 4) on stream 0;
    // an empty one keeps the defaults.
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, "");
    for (int i = 0; i < kStreams; ++i) out += h2_frame(1, 0x5, 1 + 2 * i, block);  // END_STREAM | END_HEADERS
    // This client never sends WINDOW_UPDATE, so all 20 bodies together must fit the default
    // connection window of 65,535 bytes; larger answers would stall until the deadline.
    boost::asio::write(socket, boost::asio::buffer(out));

    // Frames of different streams may come interleaved, so everything is kept by stream id. An
    // entry in `ended` is made only on END_STREAM, which lets its size count the finished streams.
    std::map<std::uint32_t, std::string> bodies;
    std::map<std::uint32_t, bool> ok_status, ended;
    std::string in;
    char chunk[16384];
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (static_cast<int>(ended.size()) < kStreams) {
        // One read at a time, waited for with a deadline.
        boost::system::error_code ec;
        std::size_t n = 0;
        bool done = false;
        socket.async_read_some(boost::asio::buffer(chunk), [&](boost::system::error_code e, std::size_t got) {
            ec = e;
            n = got;
            done = true;
        });
        // Once the io_context has run out of work it counts as stopped. Without the restart,
        // run_one_for would return at once and the next read would never complete.
        io.restart();
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
        ASSERT_TRUE(done) << "no answer within 20 s after " << ended.size() << " streams";
        ASSERT_FALSE(ec) << ec.message() << " after " << ended.size() << " streams";
        in.append(chunk, n);
        // Cuts off as many whole frames as have arrived; the rest waits in `in` for the next read.
        // With 30 bytes and a first length of 18, 27 are used and 3 remain.
        while (in.size() >= 9) {
            std::size_t len = (static_cast<unsigned char>(in[0]) << 16) | (static_cast<unsigned char>(in[1]) << 8) |
                              static_cast<unsigned char>(in[2]);
            if (in.size() < 9 + len) break;
            const auto type = static_cast<unsigned char>(in[3]);
            const auto flags = static_cast<unsigned char>(in[4]);
            std::uint32_t id = 0;
            for (int k = 5; k < 9; ++k) id = (id << 8) | static_cast<unsigned char>(in[k]);
            id &= 0x7FFFFFFF;
            std::string payload = in.substr(9, len);
            in.erase(0, 9 + len);
            // The first field of an answer: ":status: 200" is static table entry 8.
            if (type == 1) ok_status[id] = !payload.empty() && static_cast<unsigned char>(payload[0]) == 0x88;
            if (type == 0) bodies[id] += payload;
            // The bit means END_STREAM on DATA and HEADERS; on SETTINGS the same bit is ACK, which
            // must not end anything.
            if ((type == 0 || type == 1) && (flags & 0x1)) ended[id] = true;
            // Types 3 and 7 are RST_STREAM and GOAWAY: failing here names the cause instead of
            // running into the deadline.
            ASSERT_NE(type, 3) << "stream " << id << " was reset";
            ASSERT_NE(type, 7) << "the server sent GOAWAY";
        }
    }
    for (int i = 0; i < kStreams; ++i) {
        const std::uint32_t id = 1 + 2 * i;
        EXPECT_TRUE(ok_status[id]) << id;
        EXPECT_EQ(bodies[id], expected) << id;
    }
}

// A file answer is read as the client takes it, not whole first: a complete download keeps
// every byte, and the first megabyte of a 64 GiB (sparse) offer arrives at once.
TEST(Http2, DownloadsAreSentAsTheClientTakesThem) {
    parlowind::testing::TempDir dir;
    const auto big = dir.path() / "big-build.bin";
    std::string bytes;
    // The pattern repeats every 251 bytes, a prime, so a lost, repeated or swapped block of a
    // power-of-two size shows. The extra 7 bytes leave a last piece that is not full.
    for (std::size_t i = 0; i < 5 * 1024 * 1024 + 7; ++i) bytes.push_back(static_cast<char>((i * 131) % 251));
    std::ofstream(big, std::ios::binary) << bytes;
    {
        auto server = fixture_server({{"PARLOWIND_DOWNLOAD", big.string()}});
        H2Client client(server.port());
        auto res = client.request("GET", "/download");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers["content-length"], std::to_string(bytes.size()));
        EXPECT_TRUE(res.body == bytes) << "got " << res.body.size() << " bytes";
    }

    const auto huge = dir.path() / "huge-build.bin";
    std::ofstream(huge, std::ios::binary).close();
    // Growing the file writes no data: the 64 GiB read back as zeros, which the check on the taken
    // bytes relies on.
    std::filesystem::resize_file(huge, std::uintmax_t{64} << 30);
    auto server = fixture_server({{"PARLOWIND_DOWNLOAD", huge.string()}});
    struct Taken {
        std::string body;
        std::size_t enough = 1 << 20;
    } taken;
    // Stops the transfer once 1,048,576 bytes are there: returning 0 for a piece that was not
    // empty makes libcurl abort. That last piece is stored first, so `body` may end up longer than
    // `enough`.
    auto take = [](char* data, std::size_t size, std::size_t n, void* out) -> std::size_t {
        auto* t = static_cast<Taken*>(out);
        t->body.append(data, size * n);
        return t->body.size() >= t->enough ? 0 : size * n;  // 0 ends the transfer
    };
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/download";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // The plus turns the lambda, which captures nothing, into a plain function pointer;
    // curl_easy_setopt is variadic and would not convert it by itself.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +take);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &taken);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(rc, CURLE_WRITE_ERROR) << curl_easy_strerror(rc);  // we stopped it, not the server
    EXPECT_EQ(status, 200);
    ASSERT_GE(taken.body.size(), taken.enough);
    EXPECT_EQ(taken.body.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/api/config").result_int(), 200);
}

namespace {

// Descriptors the process holds.
int descriptor_count(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

// Processor time the process has used so far, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold spaces) start after its ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // The state is field 3 of the line, and utime and stime are fields 14 and 15, in clock ticks.
    // A shorter line leaves the missing ones at 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    // Multiplying first keeps the fraction of a second: at 100 ticks per second, 250 ticks give
    // 2500 ms, not 2000.
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

// Clients that ask for a download and then take nothing: over HTTP/1.1 a client that never
// reads, over HTTP/2 one whose streams have a zero window. Each response ends once it has made
// no progress for 30 s, and while they wait the server burns no processor time.
TEST(Http2, StalledDownloadsEndAndLeaveTheServerIdle) {
    parlowind::testing::TempDir dir;
    const auto huge = dir.path() / "huge-build.bin";
    std::ofstream(huge, std::ios::binary).close();
    // 1 GiB is far more than socket buffers usually hold, so neither answer can finish without its
    // client.
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 30);
    auto server = fixture_server({{"PARLOWIND_DOWNLOAD", huge.string()}});
    const pid_t pid = server.process().pid();
    // The baseline must be read before either connection opens: the wait below ends when the count
    // is back at it.
    const int idle_descriptors = descriptor_count(pid);

    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(server.port())};
    // Both sockets stay open to the end of the test and are never read, so the descriptors are
    // released only if the server gives up the responses itself.
    boost::asio::ip::tcp::socket h1(io), h2(io);
    h1.connect(endpoint);
    boost::asio::write(h1, boost::asio::buffer(std::string("GET /download HTTP/1.1\r\nHost: x\r\n\r\n")));
    h2.connect(endpoint);
    // SETTINGS_INITIAL_WINDOW_SIZE 0: no stream may carry data until the client says so.
    const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
    const std::string path = "/download";
    const std::string block = std::string("\x82\x86", 2) + static_cast<char>(0x04) + static_cast<char>(path.size()) +
                              path + static_cast<char>(0x01) + static_cast<char>(1) + "x";
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, zero_window);
    for (int i = 0; i < 8; ++i) out += h2_frame(1, 0x5, 1 + 2 * i, block);
    boost::asio::write(h2, boost::asio::buffer(out));

    const auto started = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_time(pid);
    // Both connections are open, and the file too, until the responses are given up.
    const auto deadline = started + 90s;
    bool busy = true;
    // Leaving the loop too early is caught by the lower bound on `waited`; running out of time
    // leaves `busy` true.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        busy = descriptor_count(pid) > idle_descriptors;
        if (!busy) break;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto cpu_used = cpu_time(pid) - cpu_before;
    EXPECT_FALSE(busy) << "the stalled responses still hold the server after 90 s";
    EXPECT_GE(waited, 25s);  // a response that still waits for its client is not cut early
    // Near zero: a spinning timer burns a whole core for as long as it spins.
    EXPECT_LT(cpu_used, 5s) << "the server used " << cpu_used.count() << " ms of processor time in "
                            << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s";
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/api/config").result_int(), 200);
}
