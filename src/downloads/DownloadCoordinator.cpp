/*
 * Defines the coordinator's destructor out of line, with the default behaviour.
 */
#include <plenkor/DownloadCoordinator.h>

namespace plenkor {

DownloadCoordinator::~DownloadCoordinator() = default;

}  // namespace plenkor
