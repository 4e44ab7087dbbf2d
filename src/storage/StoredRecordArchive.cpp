/*
 * Reads a record held in memory as a Boost binary archive. The buffer offers the caller's bytes as
 * its get area and the archive draws on it, so both see the same read position. Lengths and counts
 * pass through requireBytes, which throws the archive exception that other bad values also raise
 * here.
 */
#include "storage/StoredRecordArchive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>

namespace boost {
namespace archive {

// What the serialization library compiles for its own binary archive, here
// for ours.
template class detail::archive_serializer_map<plenkor::StoredRecordArchive>;
template class basic_binary_iarchive<plenkor::StoredRecordArchive>;
template class basic_binary_iprimitive<plenkor::StoredRecordArchive, std::istream::char_type,
                                       std::istream::traits_type>;
template class binary_iarchive_impl<plenkor::StoredRecordArchive, std::istream::char_type,
                                    std::istream::traits_type>;

}  // namespace archive
}  // namespace boost

namespace plenkor {

StoredRecordBuffer::StoredRecordBuffer(const char* data, size_t size) {
  char* begin = const_cast<char*>(data);  // read only: the get area is never written
  // Nothing is copied, so the data must outlive the buffer. After 30 of 100 bytes are read,
  // bytesLeft() gives 70.
  setg(begin, begin, begin + size);
}

StoredRecordArchive::StoredRecordArchive(StoredRecordBuffer& buffer)
    : Impl(buffer, 0), mBuffer(buffer) {
  // Flags of 0 mean the archive header is read and checked here, so construction itself can throw.
  init(0);
}

void StoredRecordArchive::requireBytes(size_t count) const {
  if (count > mBuffer.bytesLeft()) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
}

void StoredRecordArchive::load(std::string& text) {
  std::size_t length = 0;
  load(length);
  // Must precede resize: a length of 500 with 20 bytes left throws while text is still untouched.
  requireBytes(length);
  text.resize(length);
  if (length > 0) load_binary(&text[0], length);
}

void StoredRecordArchive::load(bool& value) {
  // Read as a plain byte first, since a bool holding a pattern such as 2 would be undefined.
  unsigned char byte = 0;
  load_binary(&byte, 1);
  if (byte > 1) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
  value = byte == 1;
}

void StoredRecordArchive::load_override(boost::serialization::collection_size_type& count) {
  Impl::load_override(count);
  // A lower bound only: with 999 bytes left, 1000 elements are refused and 999 pass.
  requireBytes(count);
}

}  // namespace plenkor
