// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <deque>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "md5.h"

/// The most lookup expressions a URL has: 5 host forms, each with "/", the query form and 5 path
/// forms.
constexpr size_t kMaxLookupExpressions = 35;

/// The MD5 digests of a URL's lookup expressions, in lookup order.
struct UrlDigests {
  size_t count = 0;
  uint8_t digests[kMaxLookupExpressions][16];
};

/// `text` without the white space (as `ctype` classifies it) at both of its ends: a URL
/// before its lookup expressions are built, a line of an update answer. The caller holds the
/// locale that `ctype` belongs to for as long as it uses the facet.
std::string_view TrimSpace(std::string_view text, const std::ctype<char>& ctype);

/// Appends to host_forms the suffixes of host of 2 to 5 dot-separated labels, shortest first,
/// leaving out one equal to host. The caller has already appended host itself.
void AddHostSuffixes(const std::string& host, std::vector<std::string>& host_forms);

/// Appends to path_forms the prefixes of path made of its first 1 to 4 non-empty components,
/// each followed by "/" unless it is the path's last, leaving out one equal to path.
void AddPathPrefixes(const std::string& path, std::vector<std::string>& path_forms);

/// Fills expressions with the lookup expressions of an "http://" URL (scheme letters in any
/// case), at most 35, in lookup order. Returns false, with expressions empty, for any other URL.
bool BuildLookupExpressions(const std::string& url, std::vector<std::string>& expressions);

/// Fills digests with the MD5 digest of each lookup expression of the URL, in lookup order,
/// computed side by side in the widest form the CPU runs unless lanes says otherwise. Returns
/// false, with digests.count 0, for a URL that is not "http://". Allocates nothing unless the
/// URL is longer than about a hundred bytes.
bool BuildUrlDigests(std::string_view url, UrlDigests& digests,
                     md5::Lanes lanes = md5::Lanes::kAuto);

/// Fills hash_texts with the MD5 text of each lookup expression of the URL, in the same order.
/// Returns false, with hash_texts empty, for a URL that is not "http://".
bool BuildUrlHashes(const std::string& url, std::deque<std::string>& hash_texts);
