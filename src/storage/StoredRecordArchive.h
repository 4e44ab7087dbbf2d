// The reading side of a stored record: Boost's binary archive, except that a
// length or an element count inside the record is checked against the bytes
// the record has left before anything is allocated for it. A damaged record
// claiming a gigabyte thus fails at once instead of allocating the gigabyte.
#pragma once

#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include <cstddef>
#include <streambuf>
#include <string>

namespace plenkor {

// The record's bytes as a stream buffer that knows exactly how many are left.
class StoredRecordBuffer : public std::streambuf {
 public:
  StoredRecordBuffer(const char* data, size_t size);
  size_t bytesLeft() const { return static_cast<size_t>(egptr() - gptr()); }
};

class StoredRecordArchive
    : public boost::archive::binary_iarchive_impl<StoredRecordArchive, std::istream::char_type,
                                                  std::istream::traits_type> {
  using Impl = boost::archive::binary_iarchive_impl<StoredRecordArchive, std::istream::char_type,
                                                    std::istream::traits_type>;
  using Primitive = boost::archive::basic_binary_iprimitive<StoredRecordArchive, std::istream::char_type,
                                                            std::istream::traits_type>;

 public:
  explicit StoredRecordArchive(StoredRecordBuffer& buffer);

  // Boost calls these through the archive's most derived type.
  using Primitive::load;
  void load(std::string& text);
  template <class T>
  void load_override(T& value) {
    Impl::load_override(value);
  }
  // Every element takes at least one byte of the record.
  void load_override(boost::serialization::collection_size_type& count);

 private:
  // Throws boost's input_stream_error when the record has fewer bytes left.
  void requireBytes(size_t count) const;

  StoredRecordBuffer& mBuffer;
};

}  // namespace plenkor

// Read as Boost's binary archive reads: the writer's archive stores arrays of
// plain values in one piece.
BOOST_SERIALIZATION_REGISTER_ARCHIVE(plenkor::StoredRecordArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(plenkor::StoredRecordArchive)
