#pragma once

// The list record as Boost.Serialization itself stores it: the reference peer of the data file
// format for the tests, and the loading baseline of the benchmarks.

#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <cstdint>
#include <set>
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
