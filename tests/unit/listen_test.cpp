/*
 * Checks listen_address_of through a table: named() parses a text and prints the result back as
 * one string, so a single comparison covers family, host and port, or "none" for a refused text.
 */
#include "listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// The address a text names, printed back: "family address port".
std::string named(const char *text) {
    // For example "[::1]:443" comes back as "6 ::1 443", and "65536" as "none".
    std::optional<listen_address> a = listen_address_of(text);
    if (!a) return "none";
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (a->addr.ss_family == AF_INET) {
        const auto *four = reinterpret_cast<const sockaddr_in *>(&a->addr);
        inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
        port = ntohs(four->sin_port);
        // The length must be that of the family's own structure, not of the larger
        // sockaddr_storage that addr is.
        EXPECT_EQ(a->len, sizeof *four);
        return std::string("4 ") + host + " " + std::to_string(port);
    }
    // Whatever is not AF_INET is read as IPv6 here, so a further family would need its own branch
    // first.
    const auto *six = reinterpret_cast<const sockaddr_in6 *>(&a->addr);
    inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
    port = ntohs(six->sin6_port);
    EXPECT_EQ(a->len, sizeof *six);
    return std::string("6 ") + host + " " + std::to_string(port);
}

TEST(listen, addresses_the_option_names) {
    const struct {
        const char *text, *address;
    } cases[] = {
        {"80", "4 0.0.0.0 80"},
        {"65535", "4 0.0.0.0 65535"},
        {"127.0.0.1:8080", "4 127.0.0.1 8080"},
        {"0.0.0.0:1", "4 0.0.0.0 1"},
        {"[::1]:443", "6 ::1 443"},
        {"[::]:80", "6 :: 80"},
        {"[fe80::1]:80", "6 fe80::1 80"},
        // Numbers only, a whole port, nothing around it.
        {"0", "none"},
        {"65536", "none"},
        {"99999999999", "none"},
        {"+80", "none"},
        {"-80", "none"},
        {"80 ", "none"},
        {"", "none"},
        {":80", "none"},
        {"127.0.0.1:", "none"},
        {"localhost:80", "none"},
        {"1.2.3:80", "none"},
        {"::1:80", "none"},
        {"[::1]80", "none"},
        {"[::1:80", "none"},
        {"[127.0.0.1]:80", "none"},
        {"[::1]:", "none"},
    };
    // The text is added to the failure message because the loop runs on one source line for the
    // whole table.
    for (const auto &c : cases)
        EXPECT_EQ(named(c.text), c.address) << c.text;
}

} // namespace
