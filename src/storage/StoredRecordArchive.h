// The reading side of a stored record: Boost's binary archive, except that a
// length or an element count inside the record is checked against the bytes
// the record has left before anything is allocated for it. A damaged record
// claiming a gigabyte thus fails at once instead of allocating the gigabyte.
#pragma once

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/split_free.hpp>
// After split_free.hpp, which it uses without including it.
#include <boost/date_time/posix_time/time_serialize.hpp>

#include <cstddef>
#include <cstdint>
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
  using Primitive =
      boost::archive::basic_binary_iprimitive<StoredRecordArchive, std::istream::char_type,
                                              std::istream::traits_type>;

 public:
  explicit StoredRecordArchive(StoredRecordBuffer& buffer);

  // Boost calls these through the archive's most derived type.
  using Primitive::load;
  void load(std::string& text);
  // Only 0 and 1: any other byte is no bool.
  void load(bool& value);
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

// A stored duration's parts, refused when turning them into ticks would
// overflow: Boost multiplies them out unchecked.
template <typename Part>
void loadStoredDuration(StoredRecordArchive& archive, boost::posix_time::time_duration& duration) {
  constexpr int64_t kMaxHours = int64_t(100000000);  // some 11,000 years
  constexpr int64_t kMaxMinutesOrSeconds = int64_t(1000000000);
  constexpr int64_t kMaxFraction = int64_t(1000000000000);
  Part hours = 0;
  Part minutes = 0;
  Part seconds = 0;
  boost::posix_time::time_duration::fractional_seconds_type fraction = 0;
  archive >> hours >> minutes >> seconds >> fraction;
  const auto within = [](int64_t value, int64_t limit) {
    return value >= -limit && value <= limit;
  };
  if (!within(hours, kMaxHours) || !within(minutes, kMaxMinutesOrSeconds) ||
      !within(seconds, kMaxMinutesOrSeconds) || !within(fraction, kMaxFraction)) {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }
  duration = boost::posix_time::time_duration(hours, minutes, seconds, fraction);
}

}  // namespace plenkor

namespace boost {
namespace serialization {

template <>
inline void load_td<int32_t, plenkor::StoredRecordArchive>(plenkor::StoredRecordArchive& archive,
                                                           posix_time::time_duration& duration) {
  plenkor::loadStoredDuration<int32_t>(archive, duration);
}

template <>
inline void load_td<int64_t, plenkor::StoredRecordArchive>(plenkor::StoredRecordArchive& archive,
                                                           posix_time::time_duration& duration) {
  plenkor::loadStoredDuration<int64_t>(archive, duration);
}

}  // namespace serialization
}  // namespace boost

// Read as Boost's binary archive reads: the writer's archive stores arrays of
// plain values in one piece.
BOOST_SERIALIZATION_REGISTER_ARCHIVE(plenkor::StoredRecordArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(plenkor::StoredRecordArchive)
