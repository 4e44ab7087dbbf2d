// The stored form of every persisted object: one Boost.Serialization binary
// archive, with Boost's standard header, as the value of the object's key.
#pragma once

#include "storage/StorageItem.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/stream.hpp>

#include <string>

namespace plenkor {

// What every concrete StorageObject::serialize does with itself: replaces
// the item's value with the archive of the object.
template <typename T>
void writeArchive(StorageItem& item, const T& object) {
  item.value.clear();
  boost::iostreams::stream<boost::iostreams::back_insert_device<std::string>> stream(item.value);
  boost::archive::binary_oarchive archive(*stream.rdbuf());
  archive << object;
  stream.flush();
}

// What every concrete StorageObject::deserialize does with itself: an empty
// value leaves the object as it is; a value that is not a whole archive of
// the object's class throws a std::exception (boost::archive's own, or a
// failed allocation for a damaged length).
template <typename T>
void readArchive(const StorageItem& item, T& object) {
  if (item.value.empty()) return;
  boost::iostreams::stream<boost::iostreams::array_source> stream(item.value.data(),
                                                                  item.value.size());
  boost::archive::binary_iarchive archive(*stream.rdbuf());
  archive >> object;
}

}  // namespace plenkor
