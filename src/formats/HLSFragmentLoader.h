// The fragment loader of HLS tracks: one GET per segment, with a Range header
// when the locator carries a byte range. The segment's whole body becomes a
// Fragment through the loader's one HLSFragmentBuilder, which every request
// of the loader shares and which counts packet times from the track's start.
//
// load() sends at once on the caller's thread and keeps no record of the
// request; a load is cancelled through the HTTP client by the returned
// request's id. An AES-128 segment is opened with its key (fetched after the
// segment, once per key URI) before it is parsed. Each load ends in exactly
// one callback: a fragment or a
// parse failure on the IO pool, where segments are parsed one after another,
// or a transfer failure on the thread that completes the request.
#pragma once

#include "formats/FragmentLoader.h"

#include <memory>

namespace plenkor {

class FragmentBuilder;
class HlsSegmentKeys;

class HLSFragmentLoader : public FragmentLoader {
 public:
  HLSFragmentLoader();
  ~HLSFragmentLoader() override;

  // The retry policy goes with the request to the HTTP client, which owns it.
  Http::Request load(const FragmentLocator& locator, SuccessCallback onLoaded,
                     FailureCallback onFailed,
                     std::unique_ptr<Http::RetryPolicy> retryPolicy) override;
  Http::Request makeRequest(const FragmentLocator& locator) const;

 private:
  std::shared_ptr<FragmentBuilder> mFragmentBuilder;
  // The AES-128 keys of the track's segments, fetched once each.
  std::shared_ptr<HlsSegmentKeys> mKeys;
};

}  // namespace plenkor
