// SPDX-License-Identifier: Apache-2.0
#pragma once

// The list record as Boost.Serialization itself stores it: the reference peer of the data file
// format for the tests, and the loading baseline of the benchmarks.

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <string>

struct BoostRecord {
  int32_t majorVersion = 1;
  int32_t minorVersion = -1;
  std::string name;
  std::set<std::string> hashes;

  template <class Archive>
  void serialize(Archive& archive, unsigned /*version*/) {
    archive& majorVersion& minorVersion& name& hashes;
  }
};
BOOST_CLASS_TRACKING(BoostRecord, boost::serialization::track_never)

/// Boost's reading of data file bytes: the record, or nothing when Boost refuses them. *ran_out,
/// when given, tells that the input ended during the last read, which Boost does not check.
inline std::optional<BoostRecord> BoostReading(const std::string& bytes, bool* ran_out = nullptr) {
  try {
    std::istringstream in(bytes);
    boost::archive::text_iarchive archive(in);
    BoostRecord record;
    archive >> record;
    if (ran_out) *ran_out = in.fail();
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
