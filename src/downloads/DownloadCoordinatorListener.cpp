/*
 * Defines the listener's defaulted destructor out of line, in one place.
 */
#include <plenkor/DownloadCoordinatorListener.h>

namespace plenkor {

DownloadCoordinatorListener::~DownloadCoordinatorListener() = default;

}  // namespace plenkor
