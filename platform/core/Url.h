#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The scheme of an absolute URL in lower case ("http" for "HTTP://host/"); empty when url
// does not start with one.
std::string UrlScheme(std::string_view url);

// target resolved against base, as a browser resolves a link: relative references take the
// parts of base they lack, and "." and ".." segments are removed from the path.
std::string ResolveUrl(std::string_view base, std::string_view target);

// host and port as they stand in a URL's authority: an IPv6 address in brackets ("[::1]:8315").
std::string FormatAuthority(std::string_view host, std::uint16_t port);
