#pragma once

#include <string>

// Where an address leads: the internet, or this machine and the networks it sits in, which a
// fetch reaches only when the address a person configured points there itself.
enum class AddressKind {
    Public,
    Loopback,    // 127/8, ::1, and the names localhost and *.localhost
    LinkLocal,   // 169.254/16 (cloud metadata among them), fe80::/10
    Private,     // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10
    Unspecified, // 0/8, ::, which reach this machine when connected to
};

// The kind of host: a numeric IPv4 or IPv6 address (in brackets or not; IPv4 mapped into
// IPv6, or behind the NAT64 prefix, counts as that IPv4 address), a loopback name, else Public.
AddressKind KindOfHost(const std::string& host);
