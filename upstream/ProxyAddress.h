#pragma once

#include <string>
#include <string_view>

// A proxy address as written in the configuration or in http_proxy:
// "scheme://[user[:password]@]host[:port]".

// What is wrong with address, in words; empty when libcurl can use it. Schemes: http, https,
// socks4, socks4a, socks5, socks5h. A character of the user name or password that would end it
// early ("@", "/", "?", "#"...) must be percent-encoded: the words say how.
std::string ProxyAddressProblem(std::string_view address);

// address with all between "://" and its last "@" (its user name and password) replaced by
// "***": what may be shown or logged.
std::string ProxyAddressForDisplay(std::string_view address);

// Whether address holds a user name or password: a file that holds it is its owner's alone.
bool HoldsProxyCredentials(std::string_view address);

// The password address holds, as written (still percent-encoded); empty without one.
std::string ProxyPassword(std::string_view address);

// What a person is told when a proxy asks for credentials (HTTP 407): that the proxy, not the
// feed's server, wants its user name and password, and where to give them.
std::string ProxyCredentialsWanted();

// address with its password replaced by password, as written (percent-encoded), or left out when
// password is empty; a user-less address gets an empty user name before it.
std::string ProxyAddressWithPassword(std::string_view address, std::string_view password);
