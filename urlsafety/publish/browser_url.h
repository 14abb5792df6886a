// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace vetrin_lists {

/// The form in which a browser hands an http:// or https:// URL to Vetrin, as the WHATWG URL
/// standard parses and serialises it: the scheme and host in lowercase, an international
/// host as punycode (UTS 46, non-transitional), an IPv4 address in any of its spellings
/// (octal, hex, fewer parts) as four decimal numbers, an IPv6 address compressed, the
/// default port dropped, "\" read as "/", "." and ".." segments resolved, the path at least
/// "/", the bytes that browsers escape in the user name, path and query percent-encoded, and
/// the fragment dropped. Tabs and line breaks inside are removed, spaces and control bytes at
/// both ends trimmed.
///
/// Returns false with a short reason (one of a few fixed texts, so that a feed's problems can
/// be counted by reason) for a URL a browser would not open: another scheme, no or a bad
/// host, a bad port, bytes that are not UTF-8.
bool BrowserUrl(std::string_view input, std::string* url, std::string* reason);

/// Whether a canonical URL's query has a value (or a name) that is itself an http:// or
/// https:// URL, written as it is or percent-encoded once or twice: the mark of a redirector,
/// whose page stands for every address it forwards to.
bool QueryCarriesUrl(std::string_view url);

}  // namespace vetrin_lists
