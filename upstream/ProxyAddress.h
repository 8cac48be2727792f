#pragma once

#include <string>
#include <string_view>

// A proxy address as written in the configuration or in http_proxy:
// "scheme://[user[:password]@]host[:port]".

// What is wrong with address, in words; empty when libcurl can use it. Schemes: http, https,
// socks4, socks4a, socks5, socks5h.
std::string ProxyAddressProblem(std::string_view address);

// address with its password, if it holds one, replaced by "***": what may be shown or logged.
std::string ProxyAddressForDisplay(std::string_view address);

// The password address holds, as written (still percent-encoded); empty without one.
std::string ProxyPassword(std::string_view address);

// address with its password replaced by password, as written (percent-encoded), or left out when
// password is empty; a user-less address gets an empty user name before it.
std::string ProxyAddressWithPassword(std::string_view address, std::string_view password);
