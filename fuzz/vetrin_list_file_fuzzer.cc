// SPDX-License-Identifier: Apache-2.0
// The data file reader against Boost's text_iarchive, the reference reader of the format: both
// accept or both refuse, with the same record; an accepted record saved and read again (by
// both readers) is the same record. One deliberate difference: Boost does not notice that the
// file ends inside its last hash text (it pads the text with zero bytes and accepts); such a
// cut file is refused here, like every other cut file.
#include <boost/archive/text_iarchive.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "boost_reference_record.h"
#include "list_file.h"

namespace {

std::set<std::string> Texts(const HashSet& set) {
  std::set<std::string> texts;
  set.ForEach([&texts](std::string_view text) { texts.emplace(text); });
  return texts;
}

/// Boost sizes a string by the length it reads before reading its bytes, so a huge length
/// would only measure the allocator: such inputs are left to our reader alone.
bool LengthsFitTheInput(std::string_view bytes) {
  size_t digits = 0;
  uint64_t value = 0;
  for (char c : bytes) {
    if (c >= '0' && c <= '9') {
      if (++digits > 12) return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > bytes.size() + 64) return false;
    } else {
      digits = 0;
      value = 0;
    }
  }
  return true;
}

void ExpectSame(const HashData2& ours, const BoostRecord& peer) {
  if (ours.majorVersion != peer.majorVersion || ours.minorVersion != peer.minorVersion ||
      ours.name != peer.name || Texts(ours.hashes) != peer.hashes)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  HashData2 record;
  std::string error;
  const bool accepted = ParseListFile(bytes, &record, &error);
  if (LengthsFitTheInput(bytes)) {
    bool ran_out;
    const std::optional<BoostRecord> peer = BoostReading(bytes, &ran_out);
    const bool cut_last_text =
        peer && ran_out && !accepted && error == "damaged or cut-short hash text";
    if (!cut_last_text) {
      if (accepted != peer.has_value()) std::abort();
      if (peer) ExpectSame(record, *peer);
    }
  }
  if (!accepted) return 0;
  const std::string saved = FormatListFile(record);
  HashData2 again;
  if (!ParseListFile(saved, &again, &error)) std::abort();
  if (again.majorVersion != record.majorVersion || again.minorVersion != record.minorVersion ||
      again.name != record.name || again.hashes != record.hashes)
    std::abort();
  bool ran_out;
  const std::optional<BoostRecord> peer = BoostReading(saved, &ran_out);
  if (!peer) std::abort();
  ExpectSame(record, *peer);
  return 0;
}
