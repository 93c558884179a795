// The update check and the installer start against the real signaling server, which offers a
// dist/ folder built here by the release script.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/update.hpp"
#include "dist_fixture.hpp"
#include "parlowind/testing/signaling_server.hpp"
#include "tiny_http.hpp"

namespace parlowind::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlowind::testing::ChildProcess;
using parlowind::testing::SignalingServer;
using parlowind::testing::TinyHttp;
using test::children_mentioning;
using test::TestKey;
using test::text_of;
using test::wait_until;

// Runs one of the update tasks to its end on a loop of its own.
void run_to_end(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        // An exception leaving the task is thrown again here, so it comes out of run() and fails
        // the test instead of being lost.
        if (e) std::rethrow_exception(e);
    });
    // Returns when the loop has no work left, so the task is over and its events are already in
    // the channel.
    io.run();
}

// What a started installer logs while another one holds the installers' lock.
constexpr std::string_view kWaitingLine = "Жду окончания другой установки";

// Joins the fixture's folders and signing key with the update task: install() gives the events a
// download sent, trusted() the key it is checked against, and expect_nothing_left() looks for
// traces on disk and among the processes after a refusal.
class UpdateAgainstServer : public test::DistFixture {
protected:
    // Runs one installer download to its end; every event it sent.
    std::vector<SessionEvent> install(const std::string& server, const std::string& link, const std::string& version,
                                      InstallerTrust trust) {
        // The sender moves into the task while the receiver stays here. Since the task has ended
        // before the first try_recv(), the loop below can drain the channel without waiting and
        // stops at the first result without a value.
        auto [tx, rx] = make_channel<SessionEvent>();
        run_to_end(download_and_run_installer(server, link, version, std::move(tx), std::move(trust)));
        std::vector<SessionEvent> events;
        while (auto e = rx.try_recv().value) events.push_back(std::move(*e));
        return events;
    }

    // The key the fixture's installers are signed with. A default-made InstallerTrust holds no key
    // at all, which is a case of its own among the refusals.
    InstallerTrust trusted() const { return {publisher.public_pem}; }

    // Nothing was started and nothing is left in the temporary folder.
    void expect_nothing_left(const std::string& what) {
        // The message is built only when the check fails, which means the folder has an entry, so
        // the iterator has something to point at.
        EXPECT_TRUE(fs::is_empty(tmp())) << what << ": " << fs::directory_iterator(tmp())->path();
        EXPECT_TRUE(children_mentioning(tmp().string()).empty()) << what;
        // A log would give away an installer that was started and has already ended, which the
        // search for running children cannot show.
        EXPECT_FALSE(fs::exists(install_log())) << what;
    }
};

TEST_F(UpdateAgainstServer, CheckReportsTheOfferedVersionAndLink) {
    // PARLOWIND_ROOT points the server at the folder whose dist/ holds the installer it offers.
    SignalingServer server({{"PARLOWIND_ROOT", root().string()}});
    auto [tx, rx] = make_channel<SessionEvent>();
    run_to_end(check_for_update(server.base_url(), std::move(tx)));
    auto event = rx.try_recv().value;
    ASSERT_TRUE(event && event->get<SessionEvent::Update>());
    EXPECT_EQ(event->get<SessionEvent::Update>()->info, (UpdateInfo{"0.3.0", std::nullopt, "/download/setup"}));
    // Closed, and not merely empty, shows that the sender went away with the task, so no later
    // event can follow.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);  // exactly one event
}

TEST_F(UpdateAgainstServer, ServerWithoutAnInstallerOffersTheVersionItWasBuiltAs) {
    fs::create_directories(work.path() / "no-dist");
    SignalingServer server({{"PARLOWIND_ROOT", (work.path() / "no-dist").string()}});
    // With nothing to download, the answer carries a version but no link, and that is not an
    // error.
    EXPECT_EQ(fetch_update_info(server.base_url()), (UpdateInfo{PARLOWIND_CONFIGURED_VERSION, std::nullopt, std::nullopt}));
}

TEST_F(UpdateAgainstServer, CheckReadsAnErrorAnswerAndReportsFailures) {
    // An error status with a JSON body is read like any answer.
    TinyHttp unhappy(TinyHttp::reply(503, "Service Unavailable", R"({"latest_version":"0.4.0"})"));
    EXPECT_EQ(fetch_update_info(unhappy.base_url()), (UpdateInfo{"0.4.0", std::nullopt, std::nullopt}));
    // The caller gives just the base address; the check adds this path itself. at() throws, and so
    // fails the test, if no request came in.
    EXPECT_TRUE(unhappy.requests().at(0).starts_with("GET /api/config HTTP/1.1\r\n"));

    // The reverse of the case above: a 503 with JSON is read without an error, while a 200 with a
    // web page gives one, so the body decides and not the status.
    TinyHttp html(TinyHttp::reply(200, "OK", "<html></html>", "text/html"));
    auto not_json = fetch_update_info(html.base_url());
    ASSERT_TRUE(not_json.error);
    EXPECT_FALSE(not_json.latest || not_json.url);

    // Nobody listens: an error at once.
    auto refused = fetch_update_info("http://127.0.0.1:" + std::to_string(testing::free_tcp_port()));
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.error->empty());
    EXPECT_FALSE(refused.latest || refused.url);

    // A server that accepts and never answers: the error comes with the 8 s time-out.
    TinyHttp silent("");
    auto started = std::chrono::steady_clock::now();
    auto timed_out = fetch_update_info(silent.base_url());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(timed_out.error);
    // The first letter is left out so that "Timed out" and "timed out" both match.
    EXPECT_NE(timed_out.error->find("imed out"), std::string::npos) << *timed_out.error;
    // Loose bounds around the 8 s: the lower one shows that the time-out was really waited for and
    // that the connection did not just fail, the upper one leaves room for a slow machine.
    EXPECT_GE(took, 7s);
    EXPECT_LT(took, 60s);
}

TEST_F(UpdateAgainstServer, SignedInstallerIsStartedWithItsSwitchesAndInstalls) {
    SignalingServer server({{"PARLOWIND_ROOT", root().string()}});
    // Held here, the installers' lock keeps the started installer waiting while its copy is looked at.
    test::InstallLock lock(data_home());
    auto events = install(server.base_url(), "/download/setup", "0.3.0", trusted());
    // Success is a single InstallingUpdate event. A failure would arrive as an Update event
    // instead, and the message below prints its error.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].get<SessionEvent::InstallingUpdate>())
        << (events[0].get<SessionEvent::Update>() ? events[0].get<SessionEvent::Update>()->info.error.value_or("") : "");
    // This line in the log shows that the installer is running and stuck at the lock, so its copy
    // is still in the temporary folder for the checks that follow.
    ASSERT_TRUE(wait_until([&] { return text_of(install_log()).find(kWaitingLine) != std::string::npos; }, 60s))
        << text_of(install_log());

    // The started file sits in a folder of its own that only we can enter.
    std::vector<fs::path> folders{fs::directory_iterator(tmp()), fs::directory_iterator()};
    // Exactly one entry: the download leaves no second folder or partial file beside it.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("parlowind-update-"));
    struct stat st {};
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Byte for byte the file the server offers, signature trailer included.
    EXPECT_EQ(test::read_file(folders[0] / "Parlowind-Setup-0.3.0.run"), test::read_file(installer()));
    // Not before this point: once free to go on, the installer removes its copy and folder, and
    // the checks above would race with that.
    lock.release();

    // The installer runs on its own; wait for its last line and then for its end.
    ASSERT_TRUE(wait_until([&] { return text_of(install_log()).find("Parlowind 0.3.0 установлен") != std::string::npos; }, 90s))
        << text_of(install_log());
    // The last log line is written while the process is still alive, so its end is awaited
    // separately.
    EXPECT_TRUE(wait_until([&] { return children_mentioning(tmp().string()).empty(); }, 60s));

    const std::string log = text_of(install_log());
    // The installer logs the switches it was given, so the log tells what the host passed on.
    EXPECT_NE(log.find("--unattended --no-dialogs --no-reboot --close-running"), std::string::npos) << log;
    const fs::path dest = this->dest();
    EXPECT_EQ(text_of(dest / "VERSION"), "0.3.0\n");
    EXPECT_EQ(test::read_file(dest / "parlowind_host"), test::read_file(program()));
    // Equal bytes are not enough: the installed program must also be executable for this user.
    EXPECT_EQ(::access((dest / "parlowind_host").c_str(), X_OK), 0);
    EXPECT_EQ(fs::read_symlink(home() / ".local/bin/parlowind_host"), dest / "parlowind_host");
    // The match ends right after the path, so whatever the entry puts behind it is left open.
    EXPECT_NE(text_of(home() / ".local/share/applications/parlowind.desktop").find("Exec=\"" + (dest / "parlowind_host").string()),
              std::string::npos);

    // Done with its copy, the installer removed it and its folder.
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(tmp()); }, 30s)) << fs::directory_iterator(tmp())->path();
}

// A temporary folder mounted noexec (a usual hardening) still lets the update start.
TEST_F(UpdateAgainstServer, InstallerStartsFromANoexecTemporaryFolder) {
    // The mount lives in a mount namespace of its own (entered as a user namespace's root, so
    // that no privilege is needed).
    const std::vector<std::string> unshare{"unshare", "--user", "--map-root-user", "--mount", "--"};
    {
        // Some systems and containers forbid user namespaces to ordinary users. Trying the same
        // command with /bin/true first turns that into a skip instead of a failure.
        auto argv = unshare;
        argv.push_back("/bin/true");
        ChildProcess probe(argv);
        if (probe.wait_exit(30s) != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.stderr_text();
    }
    SignalingServer server({{"PARLOWIND_ROOT", root().string()}});
    const fs::path key = work.path() / "publisher.pub.pem";
    // The probe takes the key as a file. The temporary stream closes with this statement, so the
    // key is on disk before the probe starts.
    std::ofstream(key) << publisher.public_pem;

    auto argv = unshare;
    // "sh" fills $0, so $1 is the temporary folder. The shell mounts a noexec tmpfs there, `shift`
    // drops the folder, and `exec "$@"` runs what remains: the probe with its four arguments.
    // Because of `exec` the probe takes the shell's place, and its exit status is the one the test
    // sees. Without `&&` a failed mount would go unnoticed and the probe would run in an ordinary
    // folder.
    argv.insert(argv.end(), {"/bin/sh", "-c", "mount -t tmpfs -o noexec,nosuid,nodev,mode=0700 tmpfs \"$1\" && shift && exec \"$@\"",
                             "sh", tmp().string(), testing::program_path("parlowind_update_probe").string(),
                             server.base_url(), "/download/setup", "0.3.0", key.string()});
    ChildProcess update(argv);
    // Exit status 0 only says that the installer was started; whether it got to its end is read
    // from the log.
    ASSERT_EQ(update.wait_exit(90s), 0) << update.stdout_text() << update.stderr_text();
    EXPECT_NE(update.stdout_text().find("installer started"), std::string::npos) << update.stdout_text();
    ASSERT_TRUE(wait_until([&] { return text_of(install_log()).find("Parlowind 0.3.0 установлен") != std::string::npos; }, 90s))
        << text_of(install_log());
    // The mount is visible only inside the namespace, but the log and the installed files lie
    // outside the temporary folder, so the test can read them from here.
    EXPECT_EQ(text_of(dest() / "VERSION"), "0.3.0\n");
}

TEST_F(UpdateAgainstServer, InstallerClosesTheRunningCopyOnlyWhenAsked) {
    // Runs the installer directly, without the host, to its end and returns what it printed.
    auto run_installer = [&](std::vector<std::string> args) {
        args.insert(args.begin(), installer().string());
        ChildProcess setup(args);
        EXPECT_EQ(setup.wait_exit(90s), 0) << setup.stdout_text() << setup.stderr_text();
        return setup.stdout_text();
    };
    // The first run puts the program in place, so that there is an installed copy to start.
    run_installer({"--unattended"});
    ASSERT_TRUE(fs::exists(dest() / "parlowind_host"));

    ChildProcess running({(dest() / "parlowind_host").string(), "600"});
    // A copy elsewhere with the same name is not ours to close.
    ChildProcess elsewhere({program().string(), "600"});
    // Until the new process has loaded its program, this link names something else, and an
    // installer looking for running copies could miss it.
    ASSERT_TRUE(wait_until([&] { return fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe") == dest() / "parlowind_host"; }, 30s));

    // Installing over a running copy succeeds without --close-running and leaves that copy alone.
    run_installer({"--unattended"});
    EXPECT_TRUE(running.running());

    auto out = run_installer({"--unattended", "--no-dialogs", "--no-reboot", "--close-running"});
    // Ended by SIGTERM, which is reported the way a shell does it: 128 + 15 = 143.
    EXPECT_EQ(running.wait_exit(30s), 128 + SIGTERM) << out;
    EXPECT_TRUE(elsewhere.running());
    // The installer names the process it closes, so the pid ties the message to this copy and not
    // to the one elsewhere.
    EXPECT_NE(out.find("Закрываю запущенный Parlowind: " + std::to_string(running.pid())), std::string::npos) << out;
    EXPECT_EQ(test::read_file(dest() / "parlowind_host"), test::read_file(program()));

    // Unknown switches stop it before it does anything.
    ChildProcess wrong({installer().string(), "--silent"});
    EXPECT_EQ(wrong.wait_exit(30s), 2);
    EXPECT_NE(wrong.stderr_text().find("--silent"), std::string::npos);
}

TEST_F(UpdateAgainstServer, RefusedInstallersStartNothingAndLeaveNothing) {
    // Files the main server does not offer get a server of their own.
    auto unsigned_installer = test::read_file(installer());
    // Cutting 80 bytes off the end takes away the 64-byte signature and the mark behind it, so
    // what is left is the same installer without a trailer.
    unsigned_installer.resize(unsigned_installer.size() - 80);
    std::ofstream(work.path() / "Parlowind-Setup-unsigned.run", std::ios::binary)
        .write(reinterpret_cast<const char*>(unsigned_installer.data()), static_cast<std::streamsize>(unsigned_installer.size()));
    // A complete installer of the expected version, signed with a key the test does not trust, so
    // that the key is the one thing wrong with it.
    TestKey stranger = TestKey::generate();
    stranger.write_private(work.path() / "stranger.pem");
    fs::create_directories(work.path() / "stranger");
    make_dist("0.3.0", work.path() / "stranger.pem", work.path() / "stranger");

    fs::create_directories(work.path() / "older");
    // Signed with the publisher's key, so it passes the signature check and can be stopped by its
    // version alone.
    make_dist("0.1.0", work.path() / "publisher.pem", work.path() / "older");

    SignalingServer server({{"PARLOWIND_ROOT", root().string()}});
    // PARLOWIND_INSTALLER names the file to offer in place of the one under the root, so these
    // servers differ only in what they serve at /download/setup.
    SignalingServer offers_older({{"PARLOWIND_ROOT", root().string()},
                                  {"PARLOWIND_INSTALLER", (work.path() / "older/Parlowind-Setup-0.1.0.run").string()}});
    SignalingServer offers_unsigned({{"PARLOWIND_ROOT", root().string()},
                                     {"PARLOWIND_INSTALLER", (work.path() / "Parlowind-Setup-unsigned.run").string()}});
    SignalingServer offers_strangers({{"PARLOWIND_ROOT", root().string()},
                                      {"PARLOWIND_INSTALLER", (work.path() / "stranger/Parlowind-Setup-0.3.0.run").string()}});
    // 599 has no standard reason phrase. The expected text shows that the server's own words,
    // "Whatever", are not repeated in the error.
    TinyHttp odd_status(TinyHttp::reply(599, "Whatever", "x", "text/plain"));
    // The port was free a moment ago and nothing is started on it, so connecting fails.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_tcp_port());
    const std::string bad_signature = std::string(kBadSignatureText) + ": ";

    // The expected errors also show which check stops a case. A signed 0.1.0 offered as 0.3.0 gets
    // past the signature and fails on its version. "0.3.0+1" is a usable file name, but the
    // installer says 0.3.0, and the two must be equal as text. "../x" is refused for its form even
    // though the server offers a good installer.
    struct Case {
        const char* name;
        std::string server;
        std::string link;
        std::string version;
        InstallerTrust trust;
        std::string error;  // exact; ending in ": " a prefix; empty: any
    } cases[] = {
        {"signed with another key", offers_strangers.base_url(), "/download/setup", "0.3.0", trusted(),
         bad_signature + "signature does not match"},
        {"unsigned", offers_unsigned.base_url(), "/download/setup", "0.3.0", trusted(), bad_signature + "unsigned"},
        {"portable archive under the installer's name", server.base_url(), "/download", "0.3.0", trusted(),
         bad_signature + "unsigned"},
        {"a build without a publisher key", server.base_url(), "/download/setup", "0.3.0", InstallerTrust{},
         bad_signature + "no publisher key"},
        {"not found", server.base_url(), "/download/nothing-here", "0.3.0", trusted(), "HTTP 404 Not Found"},
        {"status without a reason phrase", odd_status.base_url(), "/x", "0.3.0", trusted(),
         "HTTP 599 <unknown status code>"},
        {"unreachable server", dead, "/download/setup", "0.3.0", trusted(), ""},
        {"version with a back-slash path", server.base_url(), "/download/setup", "..\\x", trusted(),
         std::string(kBadVersionText)},
        {"version with a path", server.base_url(), "/download/setup", "../x", trusted(), std::string(kBadVersionText)},
        {"version that is the parent folder", server.base_url(), "/download/setup", "..", trusted(),
         std::string(kBadVersionText)},
        {"older installer for the newer version", offers_older.base_url(), "/download/setup", "0.3.0", trusted(),
         std::string(kWrongVersionText) + ": 0.1.0 вместо 0.3.0"},
        {"installer for another version text", server.base_url(), "/download/setup", "0.3.0+1", trusted(),
         std::string(kWrongVersionText) + ": 0.3.0 вместо 0.3.0+1"},
    };
    for (const auto& c : cases) {
        auto events = install(c.server, c.link, c.version, c.trust);
        // A refusal is reported once, and nothing is sent before it.
        ASSERT_EQ(events.size(), 1u) << c.name;
        auto* update = events[0].get<SessionEvent::Update>();
        // Null for any other kind of event, above all InstallingUpdate.
        ASSERT_TRUE(update) << c.name << ": the installer was started";
        EXPECT_FALSE(update->info.latest || update->info.url) << c.name;
        ASSERT_TRUE(update->info.error) << c.name;
        const std::string& error = *update->info.error;
        // The text for an unreachable server is not pinned down; it just has to say something.
        if (c.error.empty()) {
            EXPECT_FALSE(error.empty()) << c.name;
        } else if (c.error.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Checked after each case, so that a leftover is blamed on the case that made it.
        expect_nothing_left(c.name);
    }
}

}  // namespace
}  // namespace parlowind::app
