// The stored form of every persisted object: one Boost.Serialization binary
// archive, with Boost's standard header, as the value of the object's key.
#pragma once

#include "storage/StorageItem.h"
#include "storage/StoredRecordArchive.h"

#include <boost/archive/binary_oarchive.hpp>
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
// the object's class throws boost::archive's own std::exception, before
// allocating anything for a length that the value cannot hold.
template <typename T>
void readArchive(const StorageItem& item, T& object) {
  if (item.value.empty()) return;
  StoredRecordBuffer buffer(item.value.data(), item.value.size());
  StoredRecordArchive archive(buffer);
  archive >> object;
}

}  // namespace plenkor
