// The decoder side of a streamed track: a PacketReader over the track's
// manifest and prebuffer controller, and the PacketDecoder over that reader,
// seen through the TrackDecoder operations and signals the Track uses.
#pragma once

#include "tracks/TrackDecoder.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <vector>

namespace plenkor {

class PacketDecoder;
class PacketReader;
class PrebufferController;
class TrackManifest;

class PacketTrackDecoder : public TrackDecoder {
 public:
  // Throws what PacketDecoder throws when it cannot allocate its frame.
  PacketTrackDecoder(const std::shared_ptr<TrackManifest>& manifest,
                     const std::shared_ptr<PrebufferController>& controller,
                     int32_t startFragmentIndex, const AudioDriver::AudioFormat& outputFormat);
  // The same over a reader of another kind (the local file reader).
  PacketTrackDecoder(const std::shared_ptr<PacketReader>& reader,
                     const AudioDriver::AudioFormat& outputFormat);
  ~PacketTrackDecoder() override;

  void loadFirstFragment(FirstFragmentCallback onReady) override;
  Error initialize() override;
  void setAttributesCallback(AttributesCallback callback) override;
  bool hasCodecContext() const override;
  int64_t getPosition() const override;
  int64_t getDuration() const override;
  bool isAtLastPacket() const override;
  int32_t getBitrate() const override;
  int64_t getClipStartMs() const override;
  bool seek(int64_t positionMs, bool notifyWhenFinished, bool& deferred) override;
  void setOutputFormat(const AudioDriver::AudioFormat& format) override;
  void setRangeFlag(bool enabled) override;
  void raiseTargetToMax() override;
  void notifyPaused() override;
  void notifyResumed() override;
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool retry) override;
  int64_t setQualitySetting(int32_t setting) override;
  bool isSeekPending() const override;
  void startRebuffer() override;

  PacketDecoder& getPacketDecoder() const { return *mDecoder; }
  const std::shared_ptr<PacketReader>& getPacketReader() const;

 private:
  std::unique_ptr<PacketDecoder> mDecoder;
  // The forwarding slots reach this object, which owns their signals' sources.
  std::vector<boost::signals2::scoped_connection> mConnections;
};

}  // namespace plenkor
