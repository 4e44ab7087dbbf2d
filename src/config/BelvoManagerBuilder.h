// Builds the remote-configuration manager of a resource name, or hands out
// the one already built for it: the process keeps one manager per resource
// name until it ends.
#pragma once

#include "config/SyncThrottle.h"

#include <memory>
#include <string>

namespace plenkor {

class Attributes;
class BelvoManager;
class BelvoStorage;
class BelvoZOP;
class RemoteConfigurationFetcher;

class BelvoManagerBuilder {
 public:
  BelvoManagerBuilder();
  virtual ~BelvoManagerBuilder();

  // A manager already built for the resource name is returned as it is, and
  // this builder's other parts are not looked at. Throws BelvoException
  // "Builder is missing information to build an BelvoManager" without a
  // resource name, or without a cached manager and with a part missing.
  virtual std::shared_ptr<BelvoManager> build();
  // Each throws BelvoException for an empty pointer and keeps the previous part.
  virtual BelvoManagerBuilder& withFetcher(std::shared_ptr<RemoteConfigurationFetcher> fetcher);
  virtual BelvoManagerBuilder& withStorage(std::shared_ptr<BelvoStorage> storage);
  virtual BelvoManagerBuilder& withAttributes(std::shared_ptr<Attributes> attributes);
  virtual bool isComplete();

  // Throws "ZOP is invalid" and keeps the previous name for a bad text.
  BelvoManagerBuilder& withResourceName(const std::string& text);
  // Throws "Invalid JSON" unless the text is one JSON value; "{}" by default.
  BelvoManagerBuilder& withDefaultConfiguration(const std::string& text);
  // The wall clock of a new manager: stamps its default record and gates its
  // syncs. The system's clock by default; a clock given must outlive the
  // manager.
  BelvoManagerBuilder& withClock(const Clock& clock);

 private:
  std::string mDefaultConfiguration;
  std::shared_ptr<BelvoZOP> mResourceName;
  std::shared_ptr<RemoteConfigurationFetcher> mFetcher;
  std::shared_ptr<BelvoStorage> mStorage;
  std::shared_ptr<Attributes> mAttributes;
  const Clock* mClock = &systemClock();
};

}  // namespace plenkor
