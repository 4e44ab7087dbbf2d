/*
 * Turns the UUID text of a content key into its 16 raw bytes through Boost's string generator,
 * whose exception on malformed text ends here as a logged error and an empty optional.
 */
#include "formats/KeyId.h"

#include "core/Log.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <exception>

namespace plenkor {

std::optional<KeyIdBytes> parseKeyId(const std::string& text) {
  try {
    const boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
    KeyIdBytes bytes;
    std::copy(uuid.begin(), uuid.end(), bytes.begin());
    return bytes;
  } catch (const std::exception& error) {
    // The key id comes from the manifest.
    ENGINE_LOG(error) << "Unable to read key id for decryption: " << text
                      << ", error: " << error.what();
    return std::nullopt;
  }
}

}  // namespace plenkor
