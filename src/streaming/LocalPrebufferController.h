// The prebuffer controller of a track played from a local file. The file is
// read packet by packet straight from disk, so there is nothing to load: the
// track counts as buffered to its end from the start, with nothing buffered
// ahead, and the controller never hands out fragments.
#pragma once

#include "streaming/PrebufferController.h"

#include <memory>

namespace plenkor {

class LocalPrebufferController : public PrebufferController {
 public:
  // The next-track threshold and the targets come from the prebuffer settings.
  LocalPrebufferController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest);
  ~LocalPrebufferController() override;

  int64_t getBufferedDurationMs() const override;
  // Throws std::runtime_error: a local track is read without fragments.
  Error getFragment(int32_t index, Fragment::Ptr& fragment) override;
  bool isBufferedToEnd() const override;
  // The whole track: nothing is buffered, yet all of it is ready.
  int64_t getPrefetchedDurationMs() const override;
  bool holdsWholeSourceOpen() const override;
  void loadMoreIfNeeded() override;
  void retryPendingFragment() override;
};

}  // namespace plenkor
