/*
 * Asks the server which version and installer link it offers and, as a separate task, downloads,
 * checks and starts that installer. Each of the two coroutines moves its blocking half to the
 * signaling pool, awaits the result and then sends one event, so the executor it was spawned on is
 * not held up by network or disk work. Failures travel as plain text: the blocking functions
 * return them, and the pool wrappers turn exceptions into the same form.
 */
#include "app/update.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/installer_launch_linux.hpp"
#include "app/installer_signature_linux.hpp"
#include "common/logging.hpp"
#include "signaling/blocking_pool.hpp"
#include "signaling/http_client.hpp"
#include "signaling/room_request.hpp"

namespace parlowind::app {

namespace {

auto log() { return log_target("parlowind_host::update"); }

// Far above any real installer, far below what would exhaust the machine.
constexpr std::size_t kInstallerSizeLimit = std::size_t{512} << 20;

// Sets only the error, so a receiver can tell a failure from an answer that merely lacks a version
// or link.
UpdateInfo failure(std::string text) {
    UpdateInfo info;
    info.error = std::move(text);
    return info;
}

// The UI may be gone by now; then nobody needs to know.
void report(Sender<SessionEvent>& events, SessionEvent event) { (void)events.send(std::move(event)); }

// Plain functions rather than capturing lambdas: g++ 12 mishandles lambda captures of
// coroutines handed to co_spawn.
// Whatever fails on the way (memory for a large answer included), each task still ends in
// its one event.
boost::asio::awaitable<UpdateInfo> check_on_pool(std::string server) {
    // An exception that left this coroutine would be rethrown at the co_await in check_for_update
    // and skip its report.
    try {
        co_return fetch_update_info(server);
    } catch (const std::exception& e) {
        co_return failure(e.what());
    }
}

// An empty optional means the installer was started; otherwise the text says why not.
boost::asio::awaitable<std::optional<std::string>> install_on_pool(std::string server, std::string url,
                                                                   std::string version, InstallerTrust trust) {
    try {
        // The strings live in this coroutine's frame, so the views passed here stay valid until
        // the blocking call returns.
        auto r = install_update_blocking(server, url, version, trust);
        if (r) co_return std::nullopt;
        co_return r.error();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

}  // namespace

UpdateInfo read_update_answer(std::string_view body) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return failure(fmt::format("error decoding response body: {}", e.what()));
    }
    UpdateInfo info;
    // Valid JSON that is not an object, such as 42 or [], yields an empty answer without an error.
    if (!answer.is_object()) return info;
    // A missing key and a value of another type look the same to the caller: a latest_version of 5
    // leaves the version unset.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    info.latest = text("latest_version");
    info.url = text("update_url");
    return info;
}

UpdateInfo fetch_update_info(std::string_view server) {
    auto answer = signaling::http_get(fmt::format("{}/api/config", server), kUpdateCheckTimeoutMs);
    if (!answer) return failure(answer.error());
    return read_update_answer(answer->body);
}

// The arguments are taken by value because the caller spawns the task detached and does not wait
// for it.
boost::asio::awaitable<void> check_for_update(std::string server, Sender<SessionEvent> events) {
    auto info = co_await boost::asio::co_spawn(signaling::blocking_pool(), check_on_pool(std::move(server)),
                                               boost::asio::use_awaitable);
    // Logged first, since the next line moves info away.
    if (info.error) log()->warn("update check failed: {}", *info.error);
    report(events, SessionEvent::Update{std::move(info)});
}

// Nothing is put between the two parts: a relative link such as "/get/a.run" has to bring its own
// slash unless the server text ends in one.
std::string installer_link(std::string_view server, std::string_view update_url) {
    if (update_url.starts_with("http://") || update_url.starts_with("https://")) return std::string(update_url);
    return fmt::format("{}{}", server, update_url);
}

// The fixed parts of the file name take 20 bytes, which leaves at most 235 bytes for the version.
bool is_single_file_name(std::string_view version) {
    // The whole name must fit the usual 255-byte limit of a file name.
    if (installer_file_name(version).size() > 255) return false;
    if (version == "." || version == "..") return false;
    // Read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be negative
    // and fail the control character test.
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7f) return false;
        switch (c) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return false;
            default: break;
        }
    }
    return true;
}

std::string installer_file_name(std::string_view version) { return fmt::format("Parlowind-Setup-{}.run", version); }

Result<void> install_update_blocking(std::string_view server, std::string_view update_url, std::string_view version,
                                     const InstallerTrust& trust) {
    auto answer = signaling::http_get(installer_link(server, update_url), kInstallerDownloadTimeoutMs,
                                      kInstallerSizeLimit);
    if (!answer) return make_error(answer.error());
    if (answer->status < 200 || answer->status > 299) {
        return make_error(fmt::format("HTTP {}", signaling::status_text(answer->status)));
    }
    // Has to pass before the name is used for writing below; with a "/" in it the version would
    // describe a path, not one file.
    if (!is_single_file_name(version)) return make_error(std::string(kBadVersionText));

    // Checked in memory, before anything is written: a refused file never touches the disk.
    auto bytes = std::as_bytes(std::span(answer->body));
    // A view into answer->body, not a copy, so answer must stay alive until the installer is
    // written.
    std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (auto ok = verify_installer_signature(file, trust.publisher_key_pem); !ok) {
        return make_error(fmt::format("{}: {}", kBadSignatureText, ok.error()));
    }
    // The version is inside the signed bytes: an older installer offered as a newer version
    // is refused, whatever it is named.
    const auto stated = installer_version(file);
    // An installer that states no version is refused too, rather than taken at the server's word.
    if (!stated) return make_error(fmt::format("{}: версия не указана", kWrongVersionText));
    // The texts must match exactly: "1.2" and "1.2.0" count as different versions.
    if (*stated != version) return make_error(fmt::format("{}: {} вместо {}", kWrongVersionText, *stated, version));

    std::vector<std::string> args(kInstallerSwitches.begin(), kInstallerSwitches.end());
    auto started = write_and_start_installer(file, installer_file_name(version), args);
    if (!started) return make_error(started.error());
    return ok_result();
}

boost::asio::awaitable<void> download_and_run_installer(std::string server, std::string update_url,
                                                        std::string version, Sender<SessionEvent> events,
                                                        InstallerTrust trust) {
    auto error = co_await boost::asio::co_spawn(
        signaling::blocking_pool(),
        install_on_pool(std::move(server), std::move(update_url), std::move(version), std::move(trust)),
        boost::asio::use_awaitable);
    if (error) {
        // The text is logged before it is moved into the event.
        log()->warn("update install failed: {}", *error);
        report(events, SessionEvent::Update{failure(std::move(*error))});
    } else {
        report(events, SessionEvent::InstallingUpdate{});
    }
}

}  // namespace parlowind::app
