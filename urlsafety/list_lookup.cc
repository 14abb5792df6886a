// SPDX-License-Identifier: Apache-2.0
// Lookups of hash texts and digests in list records.
#include "list_lookup.h"

bool ContainsAnyHash(const HashData2& record, const std::deque<std::string>& texts) {
  return record.HasData() && record.hashes.ContainsAny(texts);
}

bool ContainsAnyDigest(const HashData2& record, const UrlDigests& digests) {
  return record.HasData() && record.hashes.ContainsAnyDigest(digests.digests, digests.count);
}

bool ContainsAnyDigestInEither(const HashData2& first, const HashData2& second,
                               const UrlDigests& digests) {
  // Without data in the first record there is nothing to overlap; the single lookup still checks
  // whether the second has data.
  if (!first.HasData()) return ContainsAnyDigest(second, digests);
  return HashSet::ContainsAnyDigestInEither(
      first.hashes, second.HasData() ? &second.hashes : nullptr, digests.digests, digests.count);
}

bool ContainsAnyDigestInAny(const HashData2* const* records, size_t count,
                            const UrlDigests& digests) {
  const HashSet* sets[HashSet::kMaxSetsPerLookup];
  size_t with_data = 0;
  for (size_t r = 0; r < count; ++r) {
    if (records[r]->HasData()) sets[with_data++] = &records[r]->hashes;
    // This stands outside the HasData test so that a last record without data still flushes the
    // sets gathered before it. Were the maximum 4, six records with data would be looked up as 4,
    // then 2.
    if (with_data == HashSet::kMaxSetsPerLookup || (r + 1 == count && with_data > 0)) {
      if (HashSet::ContainsAnyDigestInAny(sets, with_data, digests.digests, digests.count))
        return true;
      // Without this reset the next set would be stored past the array's end.
      with_data = 0;
    }
  }
  // Also the answer when count is 0 or no record has data.
  return false;
}
