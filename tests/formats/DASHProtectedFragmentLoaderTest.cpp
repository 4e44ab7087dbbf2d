// Protected DASH fragments through the URL loader with DRM sessions: each
// goes to the decrypter of its default key id and reaches the fragment
// builder clear; a key id without a session and a key error fail the load.
#include "formats/DASHUrlFragmentLoader.h"

#include "DashServiceFixture.h"
#include "decode/Fragment.h"
#include "decode/Packet.h"
#include "formats/DASHManifest.h"
#include "formats/PSSH.h"
#include "support/CencDashContent.h"
#include "support/CencTestSession.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace plenkor {
namespace {

struct ProtectedLoad {
  bool loaded = false;
  Error error = Error(Error::kNoError);
  std::string packetBytes;
  Dispatcher::PoolType pool = Dispatcher::kUntrackedThread;
};

struct ProtectedLoads {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ProtectedLoad> list;

  void add(ProtectedLoad load) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(std::move(load));
    changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return list.size() >= count; });
  }
  std::vector<ProtectedLoad> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

class DASHProtectedFragmentLoaderTest : public test::DashServiceFixture {
 protected:
  void SetUp() override {
    DashServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, [](const std::string&) {});
    mDrmPool = true;
  }
  void TearDown() override {
    if (mDrmPool) Dispatcher::destroyPool(Dispatcher::kDRMThread);
    DashServiceFixture::TearDown();
  }

  // The fragment's bytes handed to the loader on the IO pool, as a finished
  // download does, with the init segment of its quality already there.
  void deliver(const std::shared_ptr<DASHUrlFragmentLoader>& loader, const FragmentLocator& init,
               const std::string& initBytes, const FragmentLocator& locator,
               const std::string& bytes) {
    auto loads = mLoads;
    ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
      loader->onInitSegmentLoaded(init, initBytes, 64000, nullptr);
      loader->onFragmentDownloaded(
          Http::Request(locator.uri), bytes, locator, 200, TrackComponentFetchResults(),
          [loads](const Http::Request&, std::shared_ptr<Fragment> fragment) {
            ProtectedLoad load{fragment && !fragment->getError().isError(), Error(Error::kNoError),
                               "", Dispatcher::currentPoolType()};
            if (fragment) {
              for (const auto& packet : fragment->getPackets()) {
                const AVPacket* av = packet->getAVPacket().get();
                load.packetBytes.append(reinterpret_cast<const char*>(av->data),
                                        static_cast<size_t>(av->size));
              }
            }
            loads->add(load);
          },
          [loads](const Http::Request&, const Error& error, uint16_t) {
            loads->add({false, error, "", Dispatcher::currentPoolType()});
          });
    }));
  }

  // The init segment and fragment 1 of a track whose fragments name the
  // test key's id.
  static FragmentLocator initLocator() {
    return FragmentLocator(URI("https://cdn.invalid/init"), URI("dashurl://track/protected"));
  }
  static FragmentLocator protectedLocator() {
    FragmentLocator fragment(URI("https://cdn.invalid/1"), URI("dashurl://track/protected"));
    fragment.index = 1;
    fragment.defaultKeyId = "01234567-89ab-cdef-0123-456789abcdef";
    return fragment;
  }

  std::shared_ptr<ProtectedLoads> mLoads = std::make_shared<ProtectedLoads>();
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();

 private:
  bool mDrmPool = false;
};

TEST_F(DASHProtectedFragmentLoaderTest,
       AProtectedFragmentReachesItsKeysDecrypterAndTheBuilderGetsClearBytes) {
  const test::CencDashContent content = test::makeCencDashContent(service(), "loadercenc", 4);
  ASSERT_TRUE(content.made);
  test::DashContent made;
  made.mpdName = content.protectedContent.mpdName;
  made.mpdPath = content.protectedContent.folder + "/" + made.mpdName;
  auto manifest = manifestOf(made);
  ASSERT_TRUE(manifest);
  // The MPD names the key id and its protection header; the URL-list
  // locators carry no key id of their own, so the track's is set here as a
  // byte-range locator would carry it.
  const std::map<std::string, std::vector<PSSH>> headers = manifest->getPsshByKeyId();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(headers.begin()->second.size(), 1u);
  FragmentLocator first = manifest->getAllFragments()[0][0];
  first.defaultKeyId = headers.begin()->first;
  const FragmentLocator init = manifest->getInitializationLocators()[0].locator;

  auto rightKey = std::make_shared<test::CencTestSession>(test::kCencTestKeyHex);
  auto otherKey = std::make_shared<test::CencTestSession>("ffeeddccbbaa99887766554433221100");
  auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions{
      {first.defaultKeyId, rightKey}, {"00000000-0000-0000-0000-000000000000", otherKey}});
  deliver(loader, init, content.protectedContent.init, first, content.protectedContent.segments[0]);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_TRUE(mLoads->snapshot().empty()) << "the keys have not arrived";

  rightKey->announceKeys();
  otherKey->announceKeys();
  ASSERT_TRUE(mLoads->waitFor(1));
  const ProtectedLoad load = mLoads->snapshot()[0];
  ASSERT_TRUE(load.loaded) << load.error;
  EXPECT_EQ(load.pool, Dispatcher::kIOThread);
  EXPECT_TRUE(load.packetBytes == test::mdatPayload(content.clearContent.segments[0]));
  EXPECT_GT(rightKey->decryptCalls(), 0);
  EXPECT_EQ(otherKey->decryptCalls(), 0);
}

TEST_F(DASHProtectedFragmentLoaderTest, AnUnknownKeyIdAndAKeyErrorFailTheLoadOnTheMainPool) {
  const test::CencDashContent content = test::makeCencDashContent(service(), "loaderfail", 2);
  ASSERT_TRUE(content.made);
  const FragmentLocator init = initLocator();
  const FragmentLocator fragment = protectedLocator();
  FragmentLocator unknown = fragment;
  unknown.defaultKeyId = "no such key";

  auto session = std::make_shared<test::CencTestSession>(test::kCencTestKeyHex);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(
      DASHFragmentLoader::DrmSessions{{fragment.defaultKeyId, session}});
  LogCapture log;
  deliver(loader, init, content.protectedContent.init, unknown,
          content.protectedContent.segments[0]);
  ASSERT_TRUE(mLoads->waitFor(1));
  deliver(loader, init, content.protectedContent.init, fragment,
          content.protectedContent.segments[0]);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  session->reportKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
  ASSERT_TRUE(mLoads->waitFor(2));

  const std::vector<ProtectedLoad> loads = mLoads->snapshot();
  EXPECT_EQ(loads[0].error, Error::kDRMSessionNotInitialized);
  EXPECT_EQ(loads[1].error, Error::kDRMLicenseAcquisitionFailed);
  for (const ProtectedLoad& each : loads) {
    EXPECT_FALSE(each.loaded);
    EXPECT_EQ(each.pool, Dispatcher::kMainThread);
  }
  EXPECT_EQ(log.containing("Failed to find fragment decrypter for fragment #1 of Track: "
                           "dashurl://track/protected; "
                           "Default key ID: no such key")
                .size(),
            1u);
  EXPECT_EQ(session->decryptCalls(), 0);
}

// A protected fragment whose protection boxes cannot be read is a bad
// segment, as a garbage one is: it fails the load as a format error (which
// the prebuffer skips with a warning) and never reaches the builder as clear
// bytes, which would play the encrypted samples as noise.
TEST_F(DASHProtectedFragmentLoaderTest, AFragmentWithUnreadableProtectionBoxesFailsAsABadSegment) {
  const test::CencDashContent content = test::makeCencDashContent(service(), "loaderbadsenc", 2);
  ASSERT_TRUE(content.made);
  const FragmentLocator init = initLocator();
  const FragmentLocator fragment = protectedLocator();
  // The senc box's sample count (after its size, type and version/flags) no
  // longer matches the trun's.
  std::string damaged = content.protectedContent.segments[0];
  const size_t senc = damaged.find("senc");
  ASSERT_NE(senc, std::string::npos);
  ASSERT_LT(senc + 11, damaged.size());
  damaged[senc + 11] = char(damaged[senc + 11] ^ 0x40);

  auto session = std::make_shared<test::CencTestSession>(test::kCencTestKeyHex);
  auto loader = std::make_shared<DASHUrlFragmentLoader>(
      DASHFragmentLoader::DrmSessions{{fragment.defaultKeyId, session}});
  session->announceKeys();
  deliver(loader, init, content.protectedContent.init, fragment, damaged);
  ASSERT_TRUE(mLoads->waitFor(1));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));

  const std::vector<ProtectedLoad> loads = mLoads->snapshot();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_FALSE(loads[0].loaded);
  EXPECT_EQ(loads[0].error, Error::kFileFormat);
  EXPECT_EQ(session->decryptCalls(), 0);
}

}  // namespace
}  // namespace plenkor
