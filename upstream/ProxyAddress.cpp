#include "ProxyAddress.h"

#include "Text.h"

namespace {

struct Parts {
    std::string_view scheme;   // empty without "://"
    std::size_t userAt = 0;    // where any "user[:password]@" starts
    std::size_t userEnd = std::string_view::npos;    // at its "@"; npos without one
    std::size_t passwordAt = std::string_view::npos; // in the address, when there is one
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
    parts.userAt = at;
    // The last "@": a password may hold one (or a "/"), a host never does.
    if (const auto sign = address.rfind('@'); sign != std::string_view::npos && sign >= at) {
        parts.userEnd = sign;
        const std::string_view user = address.substr(at, sign - at);
        if (const auto colon = user.find(':'); colon != std::string_view::npos)
            parts.passwordAt = at + colon + 1;
        at = sign + 1;
    }
    const std::string_view authority = address.substr(at);
    parts.hostPort = authority.substr(0, authority.find('/'));
    return parts;
}

// How a character that cannot stand as itself in a user name or password is written instead.
std::string PercentEncoded(char c)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    return {'%', digits[byte >> 4], digits[byte & 15]};
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What is wrong with the "user[:password]" of an address, in words a person can act on.
std::string CredentialsProblem(std::string_view address, const Parts& parts)
{
    if (parts.userEnd == std::string_view::npos)
        return {};
    for (std::size_t i = parts.userAt; i < parts.userEnd; ++i) {
        const char c = address[i];
        const bool reserved =
            std::string_view("@/?#[] \"<>\\^`{|}").find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        const bool badPercent = c == '%' && !(i + 2 < parts.userEnd && IsHexDigit(address[i + 1]) &&
                                              IsHexDigit(address[i + 2]));
        if (!reserved && !badPercent)
            continue;
        const char* where = parts.passwordAt != std::string_view::npos && i >= parts.passwordAt
                                ? "パスワード"
                                : "ユーザー名";
        const std::string shown = static_cast<unsigned char>(c) <= 0x20 || c == 0x7F
                                      ? "空白か制御文字"
                                      : "「" + std::string(1, c) + "」";
        return "プロキシの" + std::string(where) + "に " + shown +
               " がそのまま書かれています。アドレスの中では記号をパーセントエンコードして " +
               PercentEncoded(c) +
               " と書いてください (「@」は %40、「#」は %23、「?」は %3F、「/」は %2F、「:」は "
               "%3A、「%」は %25。例: \"http://user:p%40ss@proxy.example:8080\")";
    }
    return {};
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
    if (std::string problem = CredentialsProblem(address, parts); !problem.empty())
        return problem;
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
    if (parts.userEnd == std::string_view::npos)
        return std::string(address);
    return std::string(address.substr(0, parts.userAt)) + "***" +
           std::string(address.substr(parts.userEnd));
}

bool HoldsProxyCredentials(std::string_view address)
{
    return Split(address).userEnd != std::string_view::npos;
}

std::string ProxyPassword(std::string_view address)
{
    const Parts parts = Split(address);
    if (parts.passwordAt == std::string_view::npos)
        return {};
    return std::string(address.substr(parts.passwordAt, parts.userEnd - parts.passwordAt));
}

std::string ProxyCredentialsWanted()
{
    return "プロキシがユーザー名とパスワードを求めています (HTTP 407 Proxy Authentication "
           "Required)。プロキシの設定 (proxy、または環境変数 http_proxy と https_proxy) "
           "に、プロキシ"
           "のユーザー名とパスワードを \"http://ユーザー名:パスワード@proxy.example:8080\" の形で"
           "書いてください。書いてあるときは、それが正しいか確かめてください。";
}

std::string ProxyAddressWithPassword(std::string_view address, std::string_view password)
{
    const Parts parts = Split(address);
    std::string result(address);
    const std::string written = password.empty() ? std::string() : ":" + std::string(password);
    if (parts.passwordAt != std::string_view::npos)
        return result.replace(parts.passwordAt - 1, parts.userEnd - parts.passwordAt + 1,
                              written);
    if (written.empty())
        return result;
    const auto host = static_cast<std::size_t>(parts.hostPort.data() - address.data());
    if (host > 0 && address[host - 1] == '@')
        return result.insert(host - 1, written);
    return result.insert(host, written + "@");
}
