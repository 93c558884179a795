/*
 * Checks how the link for a viewer is built from a server address, an id and an optional LAN
 * address. viewer_link_for takes the LAN address as an argument, so a table can fix its results;
 * viewer_link has no such argument, so its result is compared with viewer_link_for fed from
 * local_ip_address. The lookup itself is tested last, as far as a machine with unknown addresses
 * allows.
 */
#include "rtc/viewer_link.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

namespace parlowind::rtc {
namespace {

TEST(ViewerLink, LoopbackHostBecomesTheLanAddress) {
    const std::optional<std::string> lan = "192.168.1.20";
    struct Case {
        const char* server;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8095", "http://192.168.1.20:8095/s/R1"},
        {"http://127.0.0.1:8095///", "http://192.168.1.20:8095/s/R1"},
        {"http://127.0.0.1", "http://192.168.1.20/s/R1"},
        {"https://127.0.0.1:8443", "https://192.168.1.20:8443/s/R1"},
        {"http://localhost:8095/", "http://192.168.1.20:8095/s/R1"},
        {"https://localhost", "https://192.168.1.20/s/R1"},
        {"http://127.0.0.1/base/", "http://192.168.1.20/base/s/R1"},
        // Another host that merely starts like a loopback one stays as it is.
        {"http://127.0.0.10:8095", "http://127.0.0.10:8095/s/R1"},
        {"http://127.0.0.1.nip.io:8095", "http://127.0.0.1.nip.io:8095/s/R1"},
        {"http://localhost.example.com", "http://localhost.example.com/s/R1"},
        {"https://localhostess.org/", "https://localhostess.org/s/R1"},
        // No match at all.
        {"https://parlowind.example.org/", "https://parlowind.example.org/s/R1"},
        {"127.0.0.1:8095", "127.0.0.1:8095/s/R1"},
        {"HTTP://127.0.0.1:8095", "HTTP://127.0.0.1:8095/s/R1"},
        {"http://[::1]:8095", "http://[::1]:8095/s/R1"},
        {"http://10.0.0.1", "http://10.0.0.1/s/R1"},
    };
    for (const auto& c : cases) EXPECT_EQ(viewer_link_for(c.server, "R1", lan), c.expected) << c.server;
}

TEST(ViewerLink, WithoutLanAddressTheServerAddressStays) {
    EXPECT_EQ(viewer_link_for("http://127.0.0.1:8095/", "abc", std::nullopt), "http://127.0.0.1:8095/s/abc");
    EXPECT_EQ(viewer_link_for("http://localhost:8095", "abc", std::nullopt), "http://localhost:8095/s/abc");
}

TEST(ViewerLink, UsesTheMachinesOwnAddress) {
    // The result depends on the machine: with no LAN address both sides keep 127.0.0.1.
    std::string link = viewer_link("http://127.0.0.1:8095", "abc");
    auto lan = local_ip_address();
    EXPECT_EQ(link, viewer_link_for("http://127.0.0.1:8095", "abc", lan));
    EXPECT_EQ(viewer_link("https://example.org//", "abc"), "https://example.org/s/abc");
}

TEST(LocalIpAddress, PicksTheLocalAddressOfTheRoute) {
    // The loopback route ends at the loopback address.
    EXPECT_EQ(local_ip_address("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(local_ip_address("not an address"), std::nullopt);
    // A machine may have no route, so a missing address passes.
    auto lan = local_ip_address();
    if (lan) {
        boost::system::error_code ec;
        // Parsing and printing again must give the same text, which proves a plain dotted IPv4
        // address.
        EXPECT_TRUE(boost::asio::ip::make_address_v4(*lan, ec).to_string() == *lan && !ec) << *lan;
    }
}

}  // namespace
}  // namespace parlowind::rtc
