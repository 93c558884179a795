// Pages, notices, downloads and static folders, served from a fixture root.

#include <fstream>

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "server_fixture.hpp"

using namespace parlowind::servertest;
using parlowind::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Bodies are compared with the file on disk, so editing a fixture page does not break the tests.
// The path is relative to the fixture root, without a leading slash.
std::string fixture_file(const std::string& relative) { return read_file(fixture_root() + "/" + relative); }

// A private copy of the fixture root that a test may change.
fs::path copy_fixture(const TempDir& dir) {
    // The target does not exist yet, so fs::copy creates it and puts the contents of the fixture
    // root directly inside. The copy lives in the caller's TempDir, which has to be declared
    // before the server so that it outlives it.
    auto root = dir.path() / "root";
    fs::copy(fixture_root(), root, fs::copy_options::recursive);
    return root;
}

}  // namespace

// Both /s/ targets get the same viewer page with status 200 although no room was created, so the
// page route does not look the id up. The requests share one keep-alive connection, so a wrongly
// framed answer would also upset the next one.
TEST(Pages, HtmlPagesFromTheRoot) {
    auto server = fixture_server();
    struct Case {
        std::string target;
        std::string file;
    } cases[] = {
        {"/", "web-viewer/index.html"},
        {"/s/Qg8mveV3HJ72mYZIb6BUAM", "web-viewer/viewer.html"},
        {"/s/any-id-at-all", "web-viewer/viewer.html"},
        {"/licensing", "web-viewer/licenses.html"},
    };
    HttpClient client(server.port());
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        EXPECT_EQ(res.result_int(), 200) << c.target;
        EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8") << c.target;
        EXPECT_EQ(res.body(), fixture_file(c.file)) << c.target;
    }
}

// The exact value "1" switches the page on. Near misses such as "01", " 1" with its leading space,
// and "true" still redirect, which rules out trimming and number parsing.
TEST(Pages, HostPageRedirectsUnlessSwitchedOn) {
    for (std::string value : {"", "true", "01", " 1", "yes"}) {
        std::map<std::string, std::string> env;
        // The empty entry stands for a variable this test does not set at all, not for one set to
        // an empty string.
        if (!value.empty()) env["PARLOWIND_WEB_HOST"] = value;
        auto server = fixture_server(env);
        HttpClient client(server.port());
        for (std::string target : {"/host", "/host/"}) {
            auto res = client.get(target);
            EXPECT_EQ(res.result_int(), 307) << value << target;
            EXPECT_EQ(res[http::field::location], "/") << value;
            EXPECT_EQ(res.body(), "");
        }
        // The host page's assets are served either way.
        auto asset = client.get("/host/assets/host.js");
        EXPECT_EQ(asset.result_int(), 200);
        EXPECT_EQ(asset[http::field::content_type], "text/javascript");
    }
    auto server = fixture_server({{"PARLOWIND_WEB_HOST", "1"}});
    for (std::string target : {"/host", "/host/"}) {
        auto res = fetch(server.port(), http::verb::get, target);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(res.body(), fixture_file("client-host/ui/index.html"));
    }
}

// Covers two ways a page can fail: viewer.html exists but cannot be decoded, and licenses.html is
// gone. Both changes are made to a private copy, before the server starts.
TEST(Pages, UnreadablePageAnswers500AndLogs) {
    TempDir dir;
    auto root = copy_fixture(dir);
    // The byte 0xFF cannot occur in valid UTF-8, so opening and reading succeed and the decoding
    // fails. The hex escape ends at '<' because that is not a hex digit. The temporary stream is
    // closed at the end of the statement, so the bytes are on disk before the server runs.
    std::ofstream(root / "web-viewer" / "viewer.html", std::ios::binary | std::ios::trunc) << "<p>\xFF\xFE</p>";
    fs::remove(root / "web-viewer" / "licenses.html");
    auto server = fixture_server({{"PARLOWIND_ROOT", root.string()}});

    auto bad = fetch(server.port(), http::verb::get, "/s/x");
    // Built from the same root string that the server receives, because the answer and the log
    // line both quote the full path and are compared literally.
    auto viewer_path = (root / "web-viewer/viewer.html").string();
    EXPECT_EQ(bad.result_int(), 500);
    EXPECT_EQ(bad[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(bad.body(), "Cannot read " + viewer_path + ": stream did not contain valid UTF-8");
    // The log reaches the test separately from the HTTP answer, so it may come later; hence the
    // wait of up to ten seconds. The assertion after it guards the dereferences of line below.
    auto line = server.process().wait_for_line("static page missing", std::chrono::seconds(10));
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("file=" + viewer_path), std::string::npos) << *line;
    EXPECT_NE(line->find("error"), std::string::npos) << *line;

    // Same status as the undecodable page but with the system's reason instead: error 2 is ENOENT,
    // "No such file or directory".
    auto missing = fetch(server.port(), http::verb::get, "/licensing");
    EXPECT_EQ(missing.result_int(), 500);
    EXPECT_EQ(missing.body(), "Cannot read " + (root / "web-viewer/licenses.html").string() +
                                  ": No such file or directory (os error 2)");
}

TEST(Pages, ThirdPartyNotices) {
    {
        auto server = fixture_server();
        auto res = fetch(server.port(), http::verb::get, "/third-party");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res.body(), fixture_file("THIRD_PARTY_NOTICES.md"));
    }
    {
        TempDir empty;
        // With an empty root the notices answer 404 and a fixed text, unlike a missing HTML page,
        // which answers 500 and names its path.
        auto server = fixture_server({{"PARLOWIND_ROOT", empty.path().string()}});
        auto res = fetch(server.port(), http::verb::get, "/third-party");
        EXPECT_EQ(res.result_int(), 404);
        EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res.body(), "notices not found");
    }
}

TEST(Downloads, FilesWithTheirHeaders) {
    auto server = fixture_server();
    HttpClient client(server.port());
    struct Case {
        std::string target;
        std::string file;
        std::string type;
    } cases[] = {
        {"/download", "parlowind-1.2.3-win64.zip", "application/zip"},
        {"/download/setup", "Parlowind-Setup-1.2.4.exe", "application/octet-stream"},
    };
    // The expected file name also appears in the quoted filename of Content-Disposition, so one
    // case checks both which file was chosen and how it is named to the browser.
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], c.type);
        EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"" + c.file + "\"");
        auto order = header_order(res);
        auto type_at = std::find(order.begin(), order.end(), "content-type");
        auto disposition_at = std::find(order.begin(), order.end(), "content-disposition");
        // The names in the list are lower-cased, so the searches must be too. A missing
        // Content-Type would give the end iterator and fail here; a missing Content-Disposition is
        // already caught by the value check above.
        EXPECT_LT(type_at, disposition_at);
        EXPECT_EQ(res.body(), fixture_file("dist/" + c.file));
        EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    }
}

// The size is 5 MiB plus 7 bytes, 5242887 in all, so sending in power-of-two blocks leaves a short
// last block that must not be lost or padded.
TEST(Downloads, LargeFileIsStreamedWhole) {
    TempDir dir;
    auto big = dir.path() / "big-build.bin";
    std::string bytes;
    bytes.reserve(5 * 1024 * 1024 + 7);
    // The pattern runs 0, 131, 11 (262 - 251) and so on, and repeats after 251 bytes. Since 251 is
    // an odd prime, no power-of-two block size is a multiple of it, so a skipped or repeated block
    // shifts the pattern and shows up in the comparison.
    for (std::size_t i = 0; i < 5 * 1024 * 1024 + 7; ++i) bytes.push_back(static_cast<char>((i * 131) % 251));
    std::ofstream(big, std::ios::binary) << bytes;
    auto server = fixture_server({{"PARLOWIND_DOWNLOAD", big.string()}});
    HttpClient client(server.port());
    auto res = client.get("/download");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"big-build.bin\"");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 5 MiB strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(res.body() == bytes);
    EXPECT_EQ(client.get("/api/config").result_int(), 200);  // same connection, still in step
}

// Separates two kinds of 404: nothing was found to offer at start-up, with a text for each route,
// and something was found but cannot be sent when asked for, with one shared text.
TEST(Downloads, MissingOffersAndVanishedFiles) {
    {
        TempDir empty;
        auto server = fixture_server({{"PARLOWIND_ROOT", empty.path().string()}});
        auto zip = fetch(server.port(), http::verb::get, "/download");
        EXPECT_EQ(zip.result_int(), 404);
        EXPECT_EQ(zip[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(zip.body(), "download is not available");
        auto setup = fetch(server.port(), http::verb::get, "/download/setup");
        EXPECT_EQ(setup.result_int(), 404);
        EXPECT_EQ(setup.body(), "installer is not available");
    }
    {
        TempDir dir;
        auto root = copy_fixture(dir);
        // Removing the real installer leaves the 2.0.0 folder to be picked by its name. Sending it
        // must then fail as "file is not available", because a folder has no bytes to serve.
        fs::remove(root / "dist" / "Parlowind-Setup-1.2.4.exe");
        fs::create_directories(root / "dist" / "Parlowind-Setup-2.0.0.exe");  // a folder can be chosen
        auto server = fixture_server({{"PARLOWIND_ROOT", root.string()}});
        // This has to stay after the server has started. Removed earlier, the zip would not be
        // found at all, and the test would cover the first kind of 404 again.
        fs::remove(root / "dist" / "parlowind-1.2.3-win64.zip");  // gone after start-up
        for (std::string target : {"/download", "/download/setup"}) {
            auto res = fetch(server.port(), http::verb::get, target);
            EXPECT_EQ(res.result_int(), 404) << target;
            EXPECT_EQ(res.body(), "file is not available") << target;
        }
        // The update information still points at what was found at start-up.
        auto config = fetch(server.port(), http::verb::get, "/api/config").body();
        EXPECT_NE(config.find(R"("download":true)"), std::string::npos) << config;
        EXPECT_NE(config.find(R"("latest_version":"2.0.0")"), std::string::npos) << config;
    }
}

// A file named through the environment needs neither the usual installer name nor a place under
// the root, and its last path component becomes the download name.
TEST(Downloads, NamedFileIsOfferedUnderItsOwnName) {
    TempDir dir;
    auto file = dir.path() / "nightly.tar";
    std::ofstream(file) << "tar bytes";
    auto server = fixture_server({{"PARLOWIND_INSTALLER", file.string()}});
    auto res = fetch(server.port(), http::verb::get, "/download/setup");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"nightly.tar\"");
    EXPECT_EQ(res.body(), "tar bytes");
}

// Types come without a charset here, unlike the HTML pages. A folder with an index answers 200
// with or without the trailing slash, not a redirect, and "%74" decodes to "t", so the escaped
// target finds theme.css.
TEST(StaticFolders, ServeFilesWithTypesAndIndexes) {
    auto server = fixture_server();
    HttpClient client(server.port());
    struct Case {
        std::string target;
        std::string file;
        std::string type;
    } cases[] = {
        {"/shared/theme.css", "shared/theme.css", "text/css"},
        {"/shared/fonts/inter.woff2", "shared/fonts/inter.woff2", "font/woff2"},
        {"/viewer/assets/viewer.js", "web-viewer/assets/viewer.js", "text/javascript"},
        {"/license-texts/MIT.txt", "licenses/MIT.txt", "text/plain"},
        {"/license-texts/", "licenses/index.html", "text/html"},
        {"/license-texts", "licenses/index.html", "text/html"},
        {"/host/assets/host.js", "client-host/ui/assets/host.js", "text/javascript"},
        {"/shared/%74heme.css", "shared/theme.css", "text/css"},
    };
    for (const auto& c : cases) {
        auto res = client.get(c.target);
        EXPECT_EQ(res.result_int(), 200) << c.target;
        EXPECT_EQ(res[http::field::content_type], c.type) << c.target;
        EXPECT_EQ(res.body(), fixture_file(c.file)) << c.target;
    }
    // The last two are real folders without an index: they answer 404 instead of a listing.
    // Refusals from static folders have an empty body.
    for (std::string target : {"/shared/missing.css", "/shared/fonts/", "/viewer/assets/"}) {
        auto res = client.get(target);
        EXPECT_EQ(res.result_int(), 404) << target;
        EXPECT_EQ(res.body(), "") << target;
    }
}

// The notices file and the host index exist in the fixture, so a 404 shows that the path was
// refused, not that the file was absent. The escapes stand for "." (%2e), "/" (%2f), "\" (%5c) and
// a zero byte (%00). With "theme.css%00", a path cut at the zero byte would find the real
// theme.css.
TEST(StaticFolders, NeverServeOutsideTheirFolder) {
    auto server = fixture_server();
    HttpClient client(server.port());
    for (std::string target : {"/shared/../THIRD_PARTY_NOTICES.md", "/shared/%2e%2e/THIRD_PARTY_NOTICES.md",
                               "/shared/..%2fTHIRD_PARTY_NOTICES.md", "/shared/fonts/..%2F..%2FTHIRD_PARTY_NOTICES.md",
                               "/viewer/assets/..%5c..%5cTHIRD_PARTY_NOTICES.md", "/shared/%00theme.css",
                               "/shared/theme.css%00", "/license-texts/../../../../etc/passwd",
                               "/host/assets/%2e%2e/index.html"}) {
        auto res = client.get(target);
        EXPECT_EQ(res.result_int(), 404) << target;
        EXPECT_EQ(res.body(), "") << target;
    }
}

TEST(StaticFolders, AcmeFolderOnlyWhenConfigured) {
    TempDir acme;
    // The stream is a temporary, so the token is written and closed before any server starts. The
    // same folder stays in place for the second block, where nothing points the server to it.
    std::ofstream(acme.path() / "token123") << "token123.thumbprint";
    {
        auto server = fixture_server({{"PARLOWIND_ACME_DIR", acme.path().string()}});
        auto res = fetch(server.port(), http::verb::get, "/.well-known/acme-challenge/token123");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "token123.thumbprint");
    }
    {
        auto server = fixture_server();
        EXPECT_EQ(fetch(server.port(), http::verb::get, "/.well-known/acme-challenge/token123").result_int(), 404);
    }
    {
        // Empty counts as unset: the working folder is not published.
        auto server = parlowind::testing::SignalingServer({{"PARLOWIND_ROOT", fixture_root()}, {"PARLOWIND_ACME_DIR", ""}});
        // CMakeCache.txt lies at the top of a CMake build folder, so it would be found if an empty
        // setting were taken as the current folder and the tests ran from there.
        EXPECT_EQ(fetch(server.port(), http::verb::get, "/.well-known/acme-challenge/CMakeCache.txt").result_int(), 404);
        EXPECT_EQ(fetch(server.port(), http::verb::get, "/.well-known/acme-challenge/").result_int(), 404);
    }
}
