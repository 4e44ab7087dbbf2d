// The base of the DASH fragment loaders. The subclasses fetch bytes (by
// byte range of one file or by each fragment's own URL); once the bytes of a
// fragment are in, everything else happens here, on the IO thread:
// protected fragments go to their key's decrypter, clear bytes wait in
// arrival order until the initialisation segment of their quality is known,
// and initialisation segment plus fragment are built into a Fragment.
//
// Always owned through a shared pointer; every continuation it schedules
// holds only a weak reference, so a late completion for a destroyed loader
// calls nothing. Destruction drops queued fragments without calling them.
#pragma once

#include "decode/FragmentLocator.h"
#include "decode/GaplessInfo.h"
#include "formats/FragmentLoader.h"
#include "metrics/TrackComponentFetchResults.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

class DRMSession;
class EncryptedDASHFragmentDecrypter;
class FragmentBuilder;

// What parsing one quality's fragments needs.
struct DASHFragmentInfo {
  std::string initSegment;
  std::shared_ptr<FragmentBuilder> fragmentBuilder;
  std::shared_ptr<GaplessInfo> gaplessInfo;
};

class DASHFragmentLoader : public FragmentLoader,
                           public std::enable_shared_from_this<DASHFragmentLoader> {
 public:
  // By the representation's default key id, compared byte for byte.
  using DrmSessions = std::map<std::string, std::shared_ptr<DRMSession>>;

  explicit DASHFragmentLoader(const DrmSessions& drmSessions);
  ~DASHFragmentLoader() override;

  // Every fragment whose bytes arrived, from either subclass; IO thread.
  void onFragmentDownloaded(const Http::Request& request, const std::string& bytes,
                            const FragmentLocator& locator, uint16_t status,
                            const TrackComponentFetchResults& fetchResults,
                            const SuccessCallback& onLoaded, const FailureCallback& onFailed);
  // Parses what waits now that infos were added; IO thread.
  void triggerParsing();
  // For a downloaded track's streaming fallback: the first info serves every
  // fragment, whatever quality its locator names. Any thread: the infos are
  // added on the IO thread. Does not run the queue.
  void setFragmentInfos(const std::vector<DASHFragmentInfo>& infos);

 protected:
  static constexpr char kLoadingThreadMessage[] =
      "DASH fragment loading must happen on the IO thread";

  // An info already present for the index stays. IO thread. `initialization`
  // as the fragments' locators name it (FragmentLocator::initialization).
  void addFragmentInfo(uint32_t qualityIndex, DASHFragmentInfo info, uint32_t initialization = 0);
  // A builder for one of the track's representations: all of them share
  // where the track starts.
  std::shared_ptr<FragmentBuilder> makeFragmentBuilder() const;
  void processPendingFragments();

 private:
  // What came with a fragment's bytes: where it goes and whom to tell.
  struct Arrival {
    FragmentLocator locator;
    uint16_t status = 0;
    TrackComponentFetchResults fetchResults;
    SuccessCallback onLoaded;
    FailureCallback onFailed;
    Http::Request request;
  };
  struct PendingFragment {
    std::string bytes;
    Arrival arrival;
  };
  using DecryptedCallback = std::function<void(const std::string&, const FragmentLocator&)>;
  using DecryptFailedCallback = std::function<void(const Error&)>;

  void createDecrypters();
  void queueFragment(const Http::Request& request, const std::string& bytes,
                     const FragmentLocator& locator, uint16_t status,
                     const TrackComponentFetchResults& fetchResults,
                     const SuccessCallback& onLoaded, const FailureCallback& onFailed);
  // The info the fragment is parsed with; null while its initialisation
  // segment is not known. Infos are never removed, so it stays valid.
  const DASHFragmentInfo* fragmentInfoFor(const FragmentLocator& locator) const;
  void parseFragment(const std::string& bytes, const Arrival& arrival,
                     const DASHFragmentInfo& info);
  void decryptFragment(const std::string& bytes, const FragmentLocator& locator,
                       const DecryptedCallback& onDecrypted,
                       const DecryptFailedCallback& onFailure);
  void failMissingDecrypter(const DecryptFailedCallback& onFailure, const FragmentLocator& locator);
  void addFragmentInfos(const std::vector<DASHFragmentInfo>& infos);

  std::deque<PendingFragment> mPendingFragments;

 protected:
  // By representation, then initialisation segment.
  std::map<std::pair<uint32_t, uint32_t>, DASHFragmentInfo> mFragmentInfos;

 private:
  bool mSingleFragmentInfo = false;
  // Where the track starts, for the builders of all its representations.
  const std::shared_ptr<std::optional<int64_t>> mTrackStart =
      std::make_shared<std::optional<int64_t>>();
  DrmSessions mDrmSessions;
  std::map<std::string, std::shared_ptr<EncryptedDASHFragmentDecrypter>> mDecrypters;
};

}  // namespace plenkor
