/*
 * Defines the listener's destructor out of line, with default behaviour.
 */
#include <plenkor/PlaybackListener.h>

namespace plenkor {

PlaybackListener::~PlaybackListener() = default;

}  // namespace plenkor
