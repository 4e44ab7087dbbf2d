#include <plenkor/Player.h>

#include "core/TrackSchemes.h"
#include "core/TrackURI.h"
#include "decode/FFmpegUtil.h"

#include <exception>

namespace plenkor {

Player::~Player() = default;

bool Player::isPlayable(const std::string& trackUri) {
  try {
    const TrackURI uri(TrackURI::withLowerCaseScheme(trackUri));
    const std::string scheme = uri.getScheme();
    if (isFileScheme(scheme)) {
      // An undecodable name (a NUL byte) decodes to empty and probes nothing.
      const std::string path = uri.getDecodedPath();
      return !path.empty() && FFmpegUtil::canDecodeFile(path);
    }
    return isSupportedTrackScheme(scheme);
  } catch (const std::exception&) {
    // Bad input answers false; the host asked a yes-or-no question.
    return false;
  }
}

}  // namespace plenkor
