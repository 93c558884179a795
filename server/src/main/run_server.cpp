/*
 * Brings the server up: it reads the environment, fills the shared state, builds the routes, binds
 * the listener and then serves. run_server wraps start_and_serve and turns a standard exception,
 * or a return of the accept loop, into fatal_stop. The state has to be complete before
 * build_router, because the handlers keep copies of it. Optional features such as TURN, downloads
 * and the ACME folder are simply left out when their setting or file is absent.
 */
#include "main/run_server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "main/create_room_body.hpp"
#include "main/downloads.hpp"
#include "main/http_server.hpp"
#include "main/logging.hpp"
#include "main/pages.hpp"
#include "main/room_api.hpp"
#include "main/settings.hpp"
#include "signaling/ws_handler.hpp"

namespace parlowind::main {

namespace asio = boost::asio;
using asio::ip::tcp;

// The views need not end in a null byte, so the lengths are passed to the format. Standard output
// is flushed first because std::_Exit does not do it on Linux.
void fatal_stop(std::string_view message, std::string_view cause) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(), static_cast<int>(cause.size()),
                 cause.data());
    std::fflush(stderr);
    // Other threads are running; leave without running destructors under them.
    std::_Exit(EXIT_FAILURE);
}

std::filesystem::path repo_root() {
    // With an error code, a path that cannot be examined counts as no folder instead of throwing,
    // and the search moves to the next candidate.
    std::error_code ec;
    if (auto root = env_var("PARLOWIND_ROOT"); root && std::filesystem::is_directory(*root, ec)) return *root;
    // On Linux this link names the running executable, whatever the working folder is.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto dir = exe.parent_path();
        if (std::filesystem::is_directory(dir / "web-viewer", ec) && std::filesystem::is_directory(dir / "shared", ec)) {
            return dir;
        }
    }
    // The source folder is fixed at build time, and the root is its parent: "/src/server" gives
    // "/src". A bare "/" has no relative part and stops the start.
    std::filesystem::path built(PARLOWIND_SERVER_SOURCE_DIR);
    if (!built.has_relative_path()) fatal_stop("server must live inside the repo", "the build folder has no parent");
    return built.parent_path();
}

std::vector<nlohmann::json> static_ice_servers(const std::optional<std::string>& turn_url, bool has_turn_secret) {
    std::string stun_host = env_var_nonempty("PARLOWIND_STUN_HOST").value_or(std::string(kDefaultStunHost));
    std::vector<nlohmann::json> list;
    // The explicit array keeps "urls" a JSON array although it holds one address.
    list.push_back({{"urls", nlohmann::json::array({"stun:" + stun_host + ":19302"})}});
    if (turn_url && !has_turn_secret) {
        nlohmann::json turn{{"urls", nlohmann::json::array({*turn_url})}};
        // An unset name or credential leaves its field out of the entry instead of sending an
        // empty one.
        if (auto user = env_var("TURN_USERNAME")) turn["username"] = *user;
        if (auto credential = env_var("TURN_CREDENTIAL")) turn["credential"] = *credential;
        list.push_back(std::move(turn));
    }
    return list;
}

// Asks the kernel which source address it would pick, instead of listing interfaces and guessing.
// The calls are synchronous, so a private io_context that never runs is enough.
std::optional<std::string> local_lan_ip() {
    auto probe = parse_ip(env_var_nonempty("PARLOWIND_LAN_PROBE").value_or(std::string(kDefaultLanProbe)));
    // The socket below is IPv4, so an IPv6 probe, like text that is not an address, gives no
    // result.
    if (!probe || !probe->is_v4()) return std::nullopt;
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::nullopt;
    // Port 0 lets the system choose a free local port.
    socket.bind({asio::ip::address_v4::any(), 0}, ec);
    // Connecting a UDP socket sends nothing; it only picks the route and source address.
    if (!ec) socket.connect({*probe, 80}, ec);
    std::optional<std::string> result;
    if (!ec) {
        // Only after the connect does the socket have a definite local address; until then it is
        // bound to the wildcard.
        auto local = socket.local_endpoint(ec);
        if (!ec) result = local.address().to_string();
    }
    // This overwrites ec, but the result is already settled, so a failed close does not affect it.
    socket.close(ec);
    return result;
}

void raise_descriptor_limit() {
    struct rlimit limit {};
    // Nothing to do when the limit cannot be read or the soft value already equals the hard one. A
    // process may raise its soft limit that far without privileges.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // A refusal only leaves the old limit in place.
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// The state and the loop list are taken by value so that they live in the coroutine frame; the
// exchange stays with the caller and must outlast this call.
asio::awaitable<Reply> ws_route(AppState state, std::shared_ptr<const std::vector<asio::any_io_executor>> workers,
                               Exchange& ex) {
    // An upgrade request has no body: none is buffered (one that comes is refused).
    auto request = co_await ex.take_request(0);
    if (!request) co_return empty_response(http::status::bad_request);
    signaling::WsContext ctx;
    ctx.rooms = state.rooms;
    ctx.allowed_origins = state.allowed_origins;
    ctx.session_loops = std::move(workers);
    // ws_handler works directly on the connection's stream and buffer. A returned value is an HTTP
    // refusal still to be sent; no value leads to TakenOver, as there is no reply to write.
    auto refusal = co_await signaling::ws_handler(std::move(ctx), ex.params.at(0), ex.stream(), ex.buffer(),
                                                  std::move(*request));
    if (refusal) co_return std::move(*refusal);
    co_return TakenOver{};
}

// The returned lambda is not a coroutine itself. It passes its copy of the state on by value, so
// the coroutine it starts does not refer back to the lambda. Copies share one room table and one
// limiter through their pointers.
template <class Fn>
Handler with_state(const AppState& state, Fn fn) {
    return [state, fn](Exchange& ex) { return fn(state, ex); };
}

}  // namespace

Router build_router(const AppState& state, const std::optional<std::string>& acme_dir,
                    std::vector<asio::any_io_executor> workers) {
    // One shared list serves every "/ws" request, so a call copies a pointer and not the
    // executors.
    auto loops = std::make_shared<const std::vector<asio::any_io_executor>>(std::move(workers));
    using http::verb;
    Router router;
    router.add(verb::get, "/", with_state(state, index_page));
    router.add(verb::get, "/host", with_state(state, host_page));
    // "/host/" splits into one segment more than "/host", so each spelling needs its own route.
    router.add(verb::get, "/host/", with_state(state, host_page));
    // The page is served whatever the segment holds: "/s/%FF" fits here, while "/api/rooms/%FF" is
    // refused because that handler reads its parameter.
    router.add(verb::get, "/s/{room_id}", with_state(state, viewer_page), PathParams::Unread);
    router.add(verb::get, "/licensing", with_state(state, licenses_page));
    router.add(verb::get, "/third-party", with_state(state, third_party_notices));
    router.add(verb::post, "/api/rooms", with_state(state, create_room));
    router.add(verb::get, "/api/rooms/{room_id}", with_state(state, room_status));
    router.add(verb::get, "/api/config", with_state(state, client_config));
    router.add(verb::get, "/download", with_state(state, download_zip));
    router.add(verb::get, "/download/setup", with_state(state, download_installer));
    router.add(verb::get, "/ws/{room_id}", [state, loops](Exchange& ex) { return ws_route(state, loops, ex); });
    // state.root must be set before this call, as it is dereferenced here.
    const auto& root = *state.root;
    router.add_static("/shared", root / "shared");
    router.add_static("/viewer/assets", root / "web-viewer/assets");
    router.add_static("/license-texts", root / "licenses");
    router.add_static("/host/assets", root / "client-host/ui/assets");
    // Without the setting nothing is mounted, and challenge paths end as NotFound.
    if (acme_dir) router.add_static("/.well-known/acme-challenge", *acme_dir);
    return router;
}

namespace {

// The descriptor limit is raised before any connection is accepted, and logging is set up before
// the first log line.
asio::awaitable<void> start_and_serve(std::vector<asio::any_io_executor> workers) {
    raise_descriptor_limit();
    setup_logging(env_var("PARLOWIND_LOG"));
    auto root = repo_root();
    // An empty TURN_URL would hand every client an unusable ICE entry: it counts as unset.
    auto turn_url = env_var_nonempty("TURN_URL");
    auto turn_secret = env_var("TURN_SECRET");
    // Whether a secret exists decides who supplies TURN: without one a fixed entry goes into this
    // list, with one client_config_body makes credentials for each request.
    auto ice = static_ice_servers(turn_url, turn_secret.has_value());
    auto download = find_download(root);
    auto installer = find_installer(root);
    // An empty PARLOWIND_ACME_DIR would publish the working folder: it counts as unset.
    auto acme_dir = env_var_nonempty("PARLOWIND_ACME_DIR");
    auto origins = parse_origins(env_var("ALLOWED_ORIGINS"));

    // A field assigned after build_router would not reach the handlers, which hold copies. The
    // pointers left null for TURN, download and installer mean that the feature is off.
    AppState state;
    state.rooms = std::make_shared<rooms::Rooms>();
    state.ice_servers = std::make_shared<const std::vector<nlohmann::json>>(std::move(ice));
    if (turn_url) state.turn_url = std::make_shared<const std::string>(*turn_url);
    if (turn_secret) state.turn_secret = std::make_shared<const std::string>(*turn_secret);
    state.web_host = parse_web_host(env_var("PARLOWIND_WEB_HOST"));
    if (download) state.download = std::make_shared<const std::filesystem::path>(*download);
    if (installer) state.installer = std::make_shared<const std::filesystem::path>(*installer);
    state.allowed_origins = std::make_shared<const std::vector<std::string>>(std::move(origins));
    state.rate_limiter = std::make_shared<RateLimiter>();
    state.root = std::make_shared<const std::filesystem::path>(root);
    state.trusted_proxies = std::make_shared<const std::vector<asio::ip::address>>(
        parse_trusted_proxies(env_var("PARLOWIND_TRUSTED_PROXIES")));

    auto executor = co_await asio::this_coro::executor;
    // The sweep runs detached beside the accept loop and is given the same room table that the
    // handlers use.
    asio::co_spawn(executor, rooms::sweep_task(state.rooms), asio::detached);

    // The workers are copied here because the accept loop below needs the list as well.
    auto router = std::make_shared<const Router>(build_router(state, acme_dir, workers));

    auto host = env_var("HOST").value_or(std::string(kDefaultHost));
    auto port = parse_port(env_var("PORT"));
    // A PORT that does not parse has already become the default, while a HOST that does not parse
    // stops the start.
    auto address = parse_listen_address(host, port);
    if (!address.endpoint) fatal_stop("invalid HOST/PORT", address.error);

    log().info("Parlowind signaling listening on http://{}", endpoint_text(*address.endpoint));
    if (auto lan = local_lan_ip()) log().info("LAN: http://{}:{}", *lan, port);

    // Each step runs only if the one before succeeded, so ec keeps the first failure.
    // reuse_address has to come before bind; it allows a restart while old connections linger in
    // TIME_WAIT.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.endpoint->protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(*address.endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fatal_stop("failed to bind signaling port", ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    // The acceptor lives in this frame and stays valid because the loop is awaited here and not
    // detached.
    co_await accept_loop(acceptor, router, std::move(workers));
}

}  // namespace

// Does not return normally: the accept loop is meant to run for ever, so even its quiet end stops
// the process with a failure exit.
asio::awaitable<void> run_server(std::vector<asio::any_io_executor> workers) {
    try {
        co_await start_and_serve(std::move(workers));
    } catch (const std::exception& e) {
        fatal_stop("server crashed", e.what());
    }
    fatal_stop("server crashed", "the listener ended");
}

}  // namespace parlowind::main
