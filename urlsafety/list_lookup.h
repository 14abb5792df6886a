// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "hash_list.h"
#include "lookup_expressions.h"

/// True when the record has data and one of the texts is in its hash set.
bool ContainsAnyHash(const HashData2& record, const std::deque<std::string>& texts);
/// True when the record has data and the text of one of the digests is in its hash set.
bool ContainsAnyDigest(const HashData2& record, const UrlDigests& digests);
/// ContainsAnyDigest(first, digests) || ContainsAnyDigest(second, digests), with the lookups
/// in both records' sets overlapping their memory reads.
bool ContainsAnyDigestInEither(const HashData2& first, const HashData2& second,
                               const UrlDigests& digests);
/// Whether the text of one of the digests is in one of the records that have data, the
/// lookups in all of them overlapping their memory reads (HashSet::kMaxSetsPerLookup at a time).
bool ContainsAnyDigestInAny(const HashData2* const* records, size_t count,
                            const UrlDigests& digests);
