#pragma once
// The update check against the signaling server's "/api/config" and the download and start
// of the installer it names. Both tasks report only through the event channel, so they run
// without the window (the application spawns them on its runtime).

#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "rtc/session_types.hpp"

namespace parlowind::app {

inline constexpr long kUpdateCheckTimeoutMs = 8000;
inline constexpr long kInstallerDownloadTimeoutMs = 120000;

// The shipped installer's own switches for: unattended install, no message boxes, no restart
// of the machine, close the running program. The middle two mean nothing on Linux and are
// accepted and ignored by the installer.
inline constexpr std::array<std::string_view, 4> kInstallerSwitches{"--unattended", "--no-dialogs", "--no-reboot",
                                                                   "--close-running"};

// Whose installers are started: the publisher's Ed25519 public key (PEM). Empty: none is.
struct InstallerTrust {
    std::string publisher_key_pem;
};

// The key this program was built with (empty when the build had none).
InstallerTrust built_in_trust();

// The failures of the installer start that are ours to word.
inline constexpr std::string_view kBadVersionText = "версия обновления не годится для имени файла";
inline constexpr std::string_view kBadSignatureText = "установщик не прошёл проверку подписи";
inline constexpr std::string_view kWrongVersionText = "установщик другой версии";

// Reads the configuration answer: any JSON body counts, whatever the status. The version and
// the link are taken when they are strings; an answer that is not JSON is a failure.
UpdateInfo read_update_answer(std::string_view body);

// The check on the calling thread: exactly one UpdateInfo, either the two texts or the error.
UpdateInfo fetch_update_info(std::string_view server);

// Sends one SessionEvent::Update with what the server offers (or the failure) and ends.
boost::asio::awaitable<void> check_for_update(std::string server, Sender<SessionEvent> events);

// A link that starts with "http://" or "https://" is used as it is; else it follows the server address.
std::string installer_link(std::string_view server, std::string_view update_url);

// Whether the version text can stand in one file name on every system the program ships for:
// no "/" or "\", no colon, not "." or "..", none of the characters Windows refuses, no
// control characters, and short enough for a file name.
bool is_single_file_name(std::string_view version);

// "Parlowind-Setup-{version}.run"
std::string installer_file_name(std::string_view version);

// Download, check and start, on the calling thread. Nothing is written unless the signature
// holds, and nothing is left behind unless the installer was started.
Result<void> install_update_blocking(std::string_view server, std::string_view update_url, std::string_view version,
                                     const InstallerTrust& trust);

// Sends SessionEvent::InstallingUpdate once the installer runs, else one SessionEvent::Update
// with only the error.
boost::asio::awaitable<void> download_and_run_installer(std::string server, std::string update_url,
                                                        std::string version, Sender<SessionEvent> events,
                                                        InstallerTrust trust = built_in_trust());

}  // namespace parlowind::app
