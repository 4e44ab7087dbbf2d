// Whether a packet reader's seek still waits to settle. A seek that must
// settle holds packets back until there is audio to play on with: a fragment
// buffered in the prebuffer controller, or the reader in the manifest's last
// fragment. Main thread only, as its reader.
#pragma once

#include <cstdint>

namespace plenkor {

class PrebufferController;
class TrackManifest;

class SeekSettlement {
 public:
  // Without a controller only the last fragment holds enough. The controller
  // outlives this.
  explicit SeekSettlement(const PrebufferController* controller);

  void begin() { mPending = true; }
  void end() { mPending = false; }
  bool isPending() const { return mPending; }
  // There is audio to play on with for a reader in fragment `index`.
  bool hasEnoughBuffered(uint32_t index, const TrackManifest* manifest) const;

 private:
  const PrebufferController* mController;
  bool mPending = false;
};

}  // namespace plenkor
