/*
 * Sorts a host string into an AddressKind: numeric IPv4 and IPv6 addresses are classified by their
 * prefix, and names only by the localhost suffix, with no lookup.
 */
#include "AddressKind.h"

#include "Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

namespace {

AddressKind KindOfIpv4(std::uint32_t address)
{
    const auto in = [address](std::uint32_t network, int bits) {
        return (address >> (32 - bits)) == (network >> (32 - bits));
    };
    if (in(0x00000000, 8))
        return AddressKind::Unspecified;
    if (in(0x7f000000, 8))
        return AddressKind::Loopback;
    if (in(0xa9fe0000, 16))
        return AddressKind::LinkLocal;
    if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10))
        return AddressKind::Private;
    return AddressKind::Public;
}

} // namespace

AddressKind KindOfHost(const std::string& host)
{
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // Cutting at '%' turns fe80::1%eth0 into fe80::1; with no '%', find gives npos and the whole
    // text stays.
    text = text.substr(0, text.find('%')); // an IPv6 zone
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return KindOfIpv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b};
        // For a mapped or NAT64 address, the last four bytes are taken as the IPv4 address and
        // classified as if written in IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6) || std::equal(nat64, nat64 + 12, b))
            return KindOfIpv4(static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 |
                              b[15]);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6))
            return AddressKind::Unspecified;
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return AddressKind::Loopback;
        if (IN6_IS_ADDR_LINKLOCAL(&v6))
            return AddressKind::LinkLocal;
        if ((b[0] & 0xfe) == 0xfc || IN6_IS_ADDR_SITELOCAL(&v6))
            return AddressKind::Private;
        return AddressKind::Public;
    }
    // A name is never resolved: a trailing root dot is dropped, so localhost. and a.localhost are
    // Loopback, while .localhost alone and every other name is Public.
    std::string name = LowerAscii(text);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    const std::string tail = ".localhost";
    if (name == "localhost" || (name.size() > tail.size() &&
                                name.compare(name.size() - tail.size(), tail.size(), tail) == 0))
        return AddressKind::Loopback;
    return AddressKind::Public;
}
