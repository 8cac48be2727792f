#include "ProxyAddress.h"

#include "Text.h"

namespace {

struct Parts {
    std::string_view scheme;   // empty without "://"
    std::string_view user;     // with any ":password"
    std::size_t passwordAt = std::string_view::npos; // in the address, when there is one
    std::size_t passwordEnd = std::string_view::npos;
    std::string_view hostPort; // up to any path
};

Parts Split(std::string_view address)
{
    Parts parts;
    std::size_t at = 0;
    if (const auto colon = address.find("://"); colon != std::string_view::npos) {
        parts.scheme = address.substr(0, colon);
        at = colon + 3;
    }
    std::string_view authority = address.substr(at);
    authority = authority.substr(0, authority.find('/'));
    // The last "@": a password may hold one, a host never does.
    if (const auto sign = authority.rfind('@'); sign != std::string_view::npos) {
        parts.user = authority.substr(0, sign);
        if (const auto colon = parts.user.find(':'); colon != std::string_view::npos) {
            parts.passwordAt = at + colon + 1;
            parts.passwordEnd = at + sign;
        }
        authority = authority.substr(sign + 1);
    }
    parts.hostPort = authority;
    return parts;
}

} // namespace

std::string ProxyAddressProblem(std::string_view address)
{
    const Parts parts = Split(address);
    if (parts.scheme.empty())
        return "a proxy address starts with its scheme, as in \"http://proxy.example:8080\"";
    const std::string scheme = LowerAscii(std::string(parts.scheme));
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
        scheme != "socks5" && scheme != "socks5h")
        return "the proxy scheme " + Quoted(scheme) +
               " is none of http, https, socks4, socks4a, socks5 and socks5h";
    std::string_view host = parts.hostPort;
    if (!host.empty() && host.front() == '[')
        host = host.substr(0, host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    if (host.empty())
        return "the proxy address names no host";
    for (const char c : parts.hostPort)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return "the proxy host holds a space or a control character";
    const std::string_view port = parts.hostPort.substr(host.size());
    if (!port.empty()) {
        bool valid = port.front() == ':' && port.size() >= 2 && port.size() <= 6;
        unsigned long number = 0;
        for (const char c : port.substr(1)) {
            valid = valid && c >= '0' && c <= '9';
            number = number * 10 + static_cast<unsigned long>(c - '0');
        }
        if (!valid || number < 1 || number > 65535)
            return "the proxy port must be a number from 1 to 65535";
    }
    return {};
}

std::string ProxyAddressForDisplay(std::string_view address)
{
    const Parts parts = Split(address);
    if (parts.passwordAt == std::string_view::npos)
        return std::string(address);
    return std::string(address.substr(0, parts.passwordAt)) + "***" +
           std::string(address.substr(parts.passwordEnd));
}

std::string ProxyPassword(std::string_view address)
{
    const Parts parts = Split(address);
    if (parts.passwordAt == std::string_view::npos)
        return {};
    return std::string(address.substr(parts.passwordAt, parts.passwordEnd - parts.passwordAt));
}

std::string ProxyAddressWithPassword(std::string_view address, std::string_view password)
{
    const Parts parts = Split(address);
    std::string result(address);
    const std::string written = password.empty() ? std::string() : ":" + std::string(password);
    if (parts.passwordAt != std::string_view::npos)
        return result.replace(parts.passwordAt - 1, parts.passwordEnd - parts.passwordAt + 1,
                              written);
    if (written.empty())
        return result;
    const auto host = static_cast<std::size_t>(parts.hostPort.data() - address.data());
    if (host > 0 && address[host - 1] == '@')
        return result.insert(host - 1, written);
    return result.insert(host, written + "@");
}
