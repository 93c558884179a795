// Relay benchmark: N rooms, each with a host and a viewer, exchanging signaling messages of
// realistic sizes (SDP offers and answers of about 6 KB, ICE candidates of about 200 B)
// through our parlowind_signaling and through a reference relay on Node's `ws`, one after
// the other in the same run. Prints messages per second, p50 and p99 relay latency, peak
// RSS of each server, and the ratios ours / reference.
//
//   parlowind_relay_bench [--rooms N] [--messages M] [--pingpong K] [--node-script path] [--threads T]
//                         [--server path] [--compare-with other-server-path]

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

// Spawns one relay server at a time as a child process, loads it over loopback with WebSocket
// clients that live in this process, and compares the measured figures as ratios. main picks a
// free port, constructs a Server, which returns once that port accepts connections, and hands it
// to run_load. There the rooms are created over HTTP, joined by a host and a viewer, used for
// ping-pong and then flooded in both directions, each phase ending in all rooms before the next
// begins. Latency comes from a send instant carried inside the message, which works because sender
// and receiver share one steady clock.
extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

// The two paths default to macros that the build has to define. threads must be at least 1,
// because rooms are assigned to loops with room % threads.
struct Options {
    int rooms = 100;
    int messages = 400;   // per direction per room, throughput phase
    int pingpong = 50;    // round trips per room, latency phase
    int threads = 8;
    std::string node_script = PARLOWIND_RELAY_SCRIPT;
    std::string server = PARLOWIND_SIGNALING_PATH;
    // A second build of our server run in the same way (e.g. the one before a change), printed
    // beside the first with its ratios; the reference is then skipped.
    std::string compare_with;
};

// Binding to port 0 makes the kernel choose an unused port, which local_endpoint reads back. The
// acceptor closes on return so that the server can bind the number; nothing reserves it in
// between, so callers start the server straight away.
int free_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Owns a child process for the lifetime of the object. The CPU and memory readings come from /proc
// under the child's pid, so they have to be taken before the destructor kills and reaps it.
class Server {
public:
    Server(std::vector<std::string> argv, std::map<std::string, std::string> env, int port) : port_(port) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string s(*e);
            // The name is the part before '=': an inherited "PORT=8080" is dropped when env sets
            // PORT, so the child does not receive two entries for one name.
            if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
        }
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        // These arrays point into the strings of argv and envs, so neither vector may change until
        // the spawn is done. Both end with a null pointer, which is how the spawn call finds their
        // length.
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 is the child's standard output; sending it to /dev/null keeps it out of the
        // printed results. Standard error stays inherited, so the server's error messages still
        // show.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // The p variant searches PATH when the name has no slash, which is what lets the reference
        // be started as plain "node".
        if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        // Up to 200 attempts with 50 ms between them give the server about 10 s to start
        // listening. Each attempt uses a new socket, and the one that succeeds is closed again on
        // return.
        for (int i = 0; i < 200; ++i) {
            asio::io_context io;
            tcp::socket s(io);
            beast::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("server did not start: " + argv[0]);
    }
    ~Server() {
        // SIGKILL cannot be caught or ignored, so the wait that follows does not depend on the
        // server's cooperation. The wait reaps the child, which would otherwise remain as a
        // zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // CPU time the server process has used so far, in seconds.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The second field of the stat line is the program name in parentheses and may itself
        // contain spaces or parentheses, so splitting starts after the last ')'. Skipping two
        // characters, the parenthesis and the space, lands on field 3.
        auto close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        // Fields are counted from 1 as in the proc manual: 14 is user time and 15 is system time,
        // both in clock ticks. At 100 ticks a second, 250 and 50 ticks give 3.0 s.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // VmHWM is the highest resident size since the process started, so it covers room creation and
    // both load phases. stol skips the leading blanks and stops before the unit. The result is -1
    // when the line is not found.
    long peak_rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_;
};

std::pair<std::string, std::string> create_room(int port, int index) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::verb::post, "/api/rooms", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    // Our server admits 10 creations a minute per client; the bench poses as a proxy.
    req.set("X-Forwarded-For", "10.77." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1));
    req.body() = "{}";
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    if (res.result_int() != 200) throw std::runtime_error("room creation failed: " + res.body());
    auto j = nlohmann::json::parse(res.body());
    return {j.at("room_id").get<std::string>(), j.at("host_token").get<std::string>()};
}

// The steady clock has no fixed epoch, so only differences between two of these values mean
// anything.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A signaling message of realistic size carrying its send instant, built into `out` (the
// blasting loops reuse one string, so the client spends its time on the relay, not on malloc).
void make_message(std::string& out, bool from_host, int i) {
    // A signed 64-bit number needs at most 20 characters. to_chars writes no terminator, so the
    // view takes its length from the returned end pointer.
    char stamp[24];
    const auto end = std::to_chars(stamp, stamp + sizeof stamp, now_ns()).ptr;
    const std::string_view t(stamp, static_cast<std::size_t>(end - stamp));
    out.clear();
    // Index 0 counts as well, so a run of 400 messages holds 16 SDP messages and 384 candidates,
    // and the first message of a phase is a large one.
    if (i % 25 == 0) {
        out += R"({"sdp":")";
        out.append(6000, from_host ? 'o' : 'a');
        out += R"(","t":)";
        out += t;
        out += from_host ? R"(,"type":"sdp_offer"})" : R"(,"type":"sdp_answer"})";
        return;
    }
    out += R"({"candidate":"candidate:842163049 1 udp 1677729535 192.0.2.)";
    const auto n = std::to_string(i % 250);
    out += n;
    out += R"( 51234 typ srflx raddr 10.0.0.2 rport 51234 generation 0 ufrag abcd network-cost 999","sdp_mid":"0","sdp_mline_index":0,"t":)";
    out += t;
    out += R"(,"type":"ice_candidate"})";
}

std::string make_message(bool from_host, int i) {
    std::string out;
    make_message(out, from_host, i);
    return out;
}

// Finds the send instant by its quoted key, so "type" does not match and the position of the key
// in the text does not matter. The digits must follow the colon directly, because from_chars skips
// no blanks. Without the key the result is 0.
std::int64_t stamp_of(std::string_view text) {
    auto p = text.find("\"t\":");
    if (p == std::string_view::npos) return 0;
    std::int64_t v = 0;
    std::from_chars(text.data() + p + 4, text.data() + text.size(), v);
    return v;
}

// Shared by coroutines that run on different loop threads. Each of them gathers its samples in a
// local vector and calls add once at its end, so the lock is not taken inside the measured loops.
// Reading latency_us without the lock is fine once their futures are done.
struct Results {
    std::mutex mutex;
    std::vector<double> latency_us;
    void add(const std::vector<double>& v) {
        std::lock_guard lock(mutex);
        latency_us.insert(latency_us.end(), v.begin(), v.end());
    }
};

// Returns exactly one whole WebSocket message. A new buffer for each call loses nothing, since the
// stream itself keeps any bytes it has received beyond that message.
asio::awaitable<std::string> read_text(Ws& ws) {
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    co_return beast::buffers_to_string(buf.data());
}

// Both references must outlive the write. A temporary string as argument is fine as long as the
// call is awaited in the same expression.
asio::awaitable<void> write_text(Ws& ws, const std::string& s) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(s), asio::use_awaitable);
}

struct Pair {
    std::unique_ptr<Ws> host, viewer;
};

// The order of reads and writes matters: each awaited read takes one setup message off a socket,
// so none is left over to be mistaken for the first measured message. room_id and token are taken
// by value because the coroutine can still be running after the caller's loop variables are gone.
asio::awaitable<void> connect_pair(Pair& p, int port, std::string room_id, std::string token) {
    auto ex = co_await asio::this_coro::executor;
    auto open = [&](const std::string& target) -> asio::awaitable<std::unique_ptr<Ws>> {
        auto ws = std::make_unique<Ws>(ex);
        co_await beast::get_lowest_layer(*ws).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
        // Turns off Nagle's algorithm, which could hold back a small message while earlier data is
        // unacknowledged and so distort the latency figures.
        beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
        ws->read_message_max(1 << 20);
        co_await ws->async_handshake("127.0.0.1", target, asio::use_awaitable);
        co_return ws;
    };
    p.host = co_await open("/ws/" + room_id + "?role=host&token=" + token);
    co_await read_text(*p.host);  // joined
    p.viewer = co_await open("/ws/" + room_id + "?role=viewer");
    co_await write_text(*p.viewer, R"({"type":"viewer_join"})");
    co_await read_text(*p.viewer);  // joined
    co_await read_text(*p.host);    // viewer_ready
}

// Each round gives two samples, host to viewer and viewer to host; 100 rooms with 50 rounds give
// 10,000. The stamp is set while the message is built, so a sample includes the client's own write
// and read as well as the relay. Dividing by 1000 turns nanoseconds into microseconds.
asio::awaitable<void> ping_pong(Pair& p, int rounds, Results& results) {
    std::vector<double> lat;
    for (int i = 0; i < rounds; ++i) {
        co_await write_text(*p.host, make_message(true, i));
        std::string got = co_await read_text(*p.viewer);
        lat.push_back((now_ns() - stamp_of(got)) / 1000.0);
        co_await write_text(*p.viewer, make_message(false, i));
        got = co_await read_text(*p.host);
        lat.push_back((now_ns() - stamp_of(got)) / 1000.0);
    }
    results.add(lat);
}

// Waiting for each write before rebuilding the message is what makes reuse of the string possible,
// and it lets a full socket slow the sender down instead of queueing messages in memory.
asio::awaitable<void> blast(Ws& ws, bool from_host, int count) {
    std::string message;
    for (int i = 0; i < count; ++i) {
        make_message(message, from_host, i);
        co_await write_text(ws, message);
    }
}

// Runs beside blast on the same stream: Beast allows one read and one write to be outstanding
// together, and both coroutines run on the room's single loop thread. It finishes only after count
// messages, so it must match what the other side sends.
asio::awaitable<void> drain(Ws& ws, int count, Results& results) {
    std::vector<double> lat;
    lat.reserve(count);
    beast::flat_buffer buf;
    for (int i = 0; i < count; ++i) {
        // A read appends to the buffer. Without emptying it first, stamp_of would find the stamp
        // of the oldest message again and report growing latencies.
        buf.consume(buf.size());
        co_await ws.async_read(buf, asio::use_awaitable);
        // A flat_buffer keeps its contents in one contiguous piece, so the text can be viewed in
        // place without a copy.
        const auto data = buf.cdata();
        lat.push_back((now_ns() - stamp_of(std::string_view(static_cast<const char*>(data.data()), data.size()))) / 1000.0);
    }
    results.add(lat);
}

struct Figures {
    double msgs_per_s = 0;
    double client_cpu_cores = 0;  // the benchmark's own CPU use during the throughput phase
    double server_cpu_cores = 0;
    double server_cpu_us_per_msg = 0;  // the server's CPU time (all threads) per relayed message
    double p50_us = 0, p99_us = 0;          // ping-pong: one message in flight per room
    double load_p50_us = 0, load_p99_us = 0;  // under load: every room sending at full speed
    long peak_rss_kib = 0;
};

// Picks the nearest rank from a sorted copy; the caller's samples keep their order. With 10
// values, q = 0.5 gives 0.5 * 9 + 0.5 = 5, the sixth value, and q = 0.99 gives 9.41, cut to index
// 9, the last. No samples give 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

double own_cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs all phases against one started server and derives the figures. Waiting on the futures at
// the end of a phase separates it from the next and rethrows an exception from any of its
// coroutines here.
Figures run_load(const Options& o, Server& server) {
    // One event loop per client thread, rooms spread over them: the client must not be what
    // limits the figures (its CPU use is printed).
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // Without a guard, run() would return as soon as its loop had nothing to do, which is the case
    // before the first coroutine is spawned and between phases.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*loops.back()));
    }
    for (int t = 0; t < o.threads; ++t) threads.emplace_back([&, t] { loops[t]->run(); });
    // A room stays on one loop: with 8 threads, room 10 uses loop 2 in each phase. Its coroutines
    // therefore run on one thread and its sockets need no strand.
    auto loop_of = [&](int room) { return loops[room % o.threads]->get_executor(); };

    // Sized once and not resized while coroutines run, because they hold references to its
    // elements.
    std::vector<Pair> pairs(o.rooms);
    {
        std::vector<std::future<void>> f;
        for (int i = 0; i < o.rooms; ++i) {
            // Rooms are created one after another on this thread, while the joins of earlier rooms
            // already proceed on the loops.
            auto [id, token] = create_room(server.port(), i);
            f.push_back(asio::co_spawn(loop_of(i), connect_pair(pairs[i], server.port(), id, token), asio::use_future));
        }
        for (auto& x : f) x.get();
    }
    Results pp, load;
    {
        std::vector<std::future<void>> f;
        for (int i = 0; i < o.rooms; ++i) f.push_back(asio::co_spawn(loop_of(i), ping_pong(pairs[i], o.pingpong, pp), asio::use_future));
        for (auto& x : f) x.get();
    }
    // The baselines are read after ping-pong, so the CPU figures cover the throughput phase alone
    // and leave out setup and the latency phase.
    const double client_cpu0 = own_cpu_seconds();
    const double server_cpu0 = server.cpu_seconds();
    auto start = Clock::now();
    {
        // Both ends send and receive at once. The readers have to run beside the writers, or the
        // socket buffers would fill and the writes would stall.
        std::vector<std::future<void>> f;
        for (int i = 0; i < o.rooms; ++i) {
            f.push_back(asio::co_spawn(loop_of(i), blast(*pairs[i].host, true, o.messages), asio::use_future));
            f.push_back(asio::co_spawn(loop_of(i), drain(*pairs[i].host, o.messages, load), asio::use_future));
            f.push_back(asio::co_spawn(loop_of(i), blast(*pairs[i].viewer, false, o.messages), asio::use_future));
            f.push_back(asio::co_spawn(loop_of(i), drain(*pairs[i].viewer, o.messages, load), asio::use_future));
        }
        for (auto& x : f) x.get();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    Figures fig;
    // The factor 2 stands for the two directions: 100 rooms with 400 messages each way relay
    // 80,000, and 0.5 s for them would be 160,000 a second. For the same count, 2 s of server CPU
    // time would be 25 us a message.
    fig.msgs_per_s = 2.0 * o.rooms * o.messages / secs;
    fig.client_cpu_cores = (own_cpu_seconds() - client_cpu0) / secs;
    const double server_cpu = server.cpu_seconds() - server_cpu0;
    fig.server_cpu_cores = server_cpu / secs;
    fig.server_cpu_us_per_msg = server_cpu * 1e6 / (2.0 * o.rooms * o.messages);
    fig.p50_us = percentile(pp.latency_us, 0.50);
    fig.p99_us = percentile(pp.latency_us, 0.99);
    fig.load_p50_us = percentile(load.latency_us, 0.50);
    fig.load_p99_us = percentile(load.latency_us, 0.99);
    fig.peak_rss_kib = server.peak_rss_kib();
    // Each socket is closed on its own loop.
    {
        std::vector<std::future<void>> f;
        for (int i = 0; i < o.rooms; ++i) {
            // The lambda is passed uncalled, so co_spawn keeps it, with its captured reference,
            // alive while the coroutine runs. Calling it here would leave the coroutine pointing
            // at a destroyed temporary.
            f.push_back(asio::co_spawn(loop_of(i), [&p = pairs[i]]() -> asio::awaitable<void> {
                beast::error_code ec;
                beast::get_lowest_layer(*p.host).socket().close(ec);
                beast::get_lowest_layer(*p.viewer).socket().close(ec);
                co_return;
            }, asio::use_future));
        }
        for (auto& x : f) x.get();
    }
    // The streams use their loops, so they are destroyed after the threads have ended and while
    // the loops still exist.
    guards.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
    pairs.clear();
    return fig;
}

void print(const char* name, const Figures& f) {
    std::printf("%-10s %12.0f msg/s   p50 %8.1f us   p99 %8.1f us   under load p50 %9.1f us  p99 %9.1f us   peak RSS %7.1f MiB"
                "   CPU: server %.1f cores (%.2f us a message), client %.1f cores\n",
                name, f.msgs_per_s, f.p50_us, f.p99_us, f.load_p50_us, f.load_p99_us, f.peak_rss_kib / 1024.0,
                f.server_cpu_cores, f.server_cpu_us_per_msg, f.client_cpu_cores);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read as pairs of name and value. An unknown name ends the program with status
    // 2 before a server is started.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--rooms") o.rooms = std::stoi(v);
        else if (k == "--messages") o.messages = std::stoi(v);
        else if (k == "--pingpong") o.pingpong = std::stoi(v);
        else if (k == "--threads") o.threads = std::stoi(v);
        else if (k == "--node-script") o.node_script = v;
        else if (k == "--server") o.server = v;
        else if (k == "--compare-with") o.compare_with = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    std::printf("relay benchmark: %d rooms, %d round trips each for latency, then %d messages each way per room "
                "(every 25th an SDP of ~6 KB, the rest ICE candidates of ~200 B)\n",
                o.rooms, o.pingpong, o.messages);
    // The server outlives run_load, which reads its /proc entries, and is killed when the lambda
    // returns, so it takes no CPU time from the next run.
    auto run_ours = [&](const std::string& path) {
        int port = free_port();
        Server s({path},
                 {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}, {"PARLOWIND_TRUSTED_PROXIES", "127.0.0.1"},
                  {"PARLOWIND_LOG", "warn"}},
                 port);
        return run_load(o, s);
    };
    Figures ours = run_ours(o.server);
    if (!o.compare_with.empty()) {
        Figures other = run_ours(o.compare_with);
        print("ours", ours);
        print("other", other);
        // Above 1 is better for ours in throughput; below 1 is better in the latencies and in CPU
        // time.
        std::printf("ratio ours/other: throughput %.2f   p50 %.2f   p99 %.2f   load p99 %.2f   server CPU a message %.2f\n",
                    ours.msgs_per_s / other.msgs_per_s, ours.p50_us / other.p50_us, ours.p99_us / other.p99_us,
                    ours.load_p99_us / other.load_p99_us, ours.server_cpu_us_per_msg / other.server_cpu_us_per_msg);
        return 0;
    }
    Figures ref;
    {
        int port = free_port();
        Server s({"node", o.node_script, std::to_string(port)}, {}, port);
        ref = run_load(o, s);
    }
    print("ours", ours);
    print("reference", ref);
    std::printf("ratio ours/reference: throughput %.2f   p50 %.2f   p99 %.2f   load p50 %.2f   load p99 %.2f   peak RSS %.2f"
                "   server CPU a message %.2f\n",
                ours.msgs_per_s / ref.msgs_per_s, ours.p50_us / ref.p50_us, ours.p99_us / ref.p99_us,
                ours.load_p50_us / ref.load_p50_us, ours.load_p99_us / ref.load_p99_us,
                static_cast<double>(ours.peak_rss_kib) / static_cast<double>(ref.peak_rss_kib),
                ours.server_cpu_us_per_msg / ref.server_cpu_us_per_msg);
    // The targets are only reported: the exit status is 0 whether they are met or not.
    std::printf("targets: throughput ratio at least 5 (%s), p99 ratio at most 0.5 (%s)\n",
                ours.msgs_per_s >= 5 * ref.msgs_per_s ? "met" : "NOT met", ours.p99_us <= 0.5 * ref.p99_us ? "met" : "NOT met");
    // A client using nearly all of its threads limits what it can measure.
    if (ours.client_cpu_cores > 0.9 * o.threads)
        std::printf("note: the client used %.1f of its %d threads: raise --threads to measure the server\n",
                    ours.client_cpu_cores, o.threads);
    return 0;
}
