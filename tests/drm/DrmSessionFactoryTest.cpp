// The process-wide DRM session factory's answers without any licence
// traffic, and the device certificate that each module initialisation
// copies from the deployment's file.
#include "drm/DRMSessionFactory.h"
#include "drm/WidevineCDM.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"

#include "CdmTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Checks what the process-wide factory answers before and after initialisation, then turns to the
// adapter itself: the certificate record its initialize leaves behind, and notices naming sessions
// it does not hold. The factory is one object for the whole process, so this fixture shuts it down
// after a test to keep state from reaching the next one. Results are read from return values,
// completions, files on disk and captured log lines, which is why a LogCapture has to be open
// before the calls whose lines are counted. The adapter tests build their own WidevineCDM and do
// not go through the factory.
class DrmSessionFactoryTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the factory stops while its folder and settings
  // still exist. A test that has already shut the factory down may end here too, since a shutdown
  // with nothing to stop is accepted.
  void TearDown() override { DRMSessionFactory::shutdown(); }

  cdmtest::TempFolder mFolder;
  test::ScopedSettings mSettings{"{}"};
};

TEST_F(DrmSessionFactoryTest, AnswersBeforeAndAfterInit) {
  const TrackURI uri("zeln://B0FACTORY");
  // A PSSH built from the box text alone names no group and counts as plain. The entitled list
  // puts its group header second, so finding it takes a look past the first entry.
  const std::vector<PSSH> plain{PSSH(cdmtest::psshText({cdmtest::bytes16(1)}))};
  const std::vector<PSSH> entitled{
      PSSH(cdmtest::psshText({cdmtest::bytes16(1)})),
      PSSH(cdmtest::psshText({cdmtest::bytes16(2)}), "urn:QUENDRAL:US", "")};
  // Filled without a lock and read without a wait, so the refreshes below have to complete before
  // they return. The order of the entries is the order of the three calls.
  std::vector<Error> completions;
  const DRMSessionFactory::Completion complete = [&completions](const Error& error) {
    completions.push_back(error);
  };

  {
    SCOPED_TRACE("uninitialised");
    LogCapture log;
    DRMSessionFactory::shutdown();
    EXPECT_TRUE(log.containing("").empty()) << "shutdown of nothing says nothing";
    EXPECT_FALSE(DRMSessionFactory::createDrmSession(uri, plain, "kid", nullptr));
    EXPECT_EQ(log.containing("Failed to create drm session for: zeln://B0FACTORY").size(), 1u);
    EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
    EXPECT_EQ(log.containing("Failed to query offline licenses").size(), 1u);
    DRMSessionFactory::refreshOfflineLicense(uri, entitled, complete);
    EXPECT_EQ(log.containing("Failed to refresh offline license").size(), 1u);
    DRMSessionFactory::clearDrmData();
    EXPECT_EQ(
        log.containing("Cannot clear DRM data with an uninitialized DRMSessionFactory!").size(),
        1u);
  }
  {
    SCOPED_TRACE("initialised");
    // A new capture for this phase keeps the earlier failure lines out of the counts, and lets the
    // check after clearDrmData prove that the uninitialised complaint is gone.
    LogCapture log;
    DRMSessionFactory::init(mFolder.path(), "TEST_DEVICE");
    const std::shared_ptr<WidevineCDM> adapter = DRMSessionFactory::getCdm();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(adapter->isInitialized());
    DRMSessionFactory::init(mFolder.path(), "OTHER_DEVICE");
    EXPECT_EQ(DRMSessionFactory::getCdm(), adapter) << "a second init changes nothing";

    EXPECT_FALSE(DRMSessionFactory::createDrmSession(uri, {}, "kid", nullptr));
    EXPECT_EQ(
        log.containing(
               "Failed to create drm session becasue the pssh list is empty for: zeln://B0FACTORY")
            .size(),
        1u);
    // Entitlement headers, also behind a plain one, go to the entitlement
    // factory, which has no tier of the customer to serve them with.
    EXPECT_FALSE(DRMSessionFactory::createDrmSession(uri, entitled, "kid", nullptr));
    EXPECT_EQ(log.containing("PSSH: urn:QUENDRAL:US").size(), 1u);
    EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
    // A list without a group header is a fault of the request and completes with kInternalError.
    // The entitled list in the next refresh gets as far as looking for a licence, so it completes
    // with kDRMLicenseAcquisitionFailed instead.
    DRMSessionFactory::refreshOfflineLicense(uri, plain, complete);
    EXPECT_EQ(log.containing("No entitlement pssh found in pssh_list").size(), 1u);
    DRMSessionFactory::refreshOfflineLicense(uri, entitled, complete);
    DRMSessionFactory::clearDrmData();
    EXPECT_TRUE(log.containing("Cannot clear DRM data").empty());
    EXPECT_EQ(log.containing("Clearing DRM Session Data").size(), 1u);
  }
  ASSERT_EQ(completions.size(), 3u) << "each refresh completes exactly once";
  EXPECT_EQ(completions[0].getCode(), Error::kInternalError);
  EXPECT_EQ(completions[1].getCode(), Error::kInternalError);
  EXPECT_EQ(completions[2].getCode(), Error::kDRMLicenseAcquisitionFailed);

  // Leaves the factory in the same state as the uninitialised phase, so the init below has to
  // build everything again. TearDown then stops that second instance.
  DRMSessionFactory::shutdown();
  EXPECT_FALSE(DRMSessionFactory::isInitialized());
  DRMSessionFactory::init(mFolder.path(), "TEST_DEVICE");
  EXPECT_TRUE(DRMSessionFactory::isInitialized()) << "init after shutdown builds a fresh adapter";
}

// What each initialisation of the module leaves as "cert.bin".
TEST_F(DrmSessionFactoryTest, EveryInitialisationCopiesTheConfiguredCertificate) {
  // Source files live apart from the module's folders, so a "cert.bin" found later can only have
  // been put there by the module or by the row's own setup.
  cdmtest::TempFolder files;
  const std::string certificatePath = (files.path() / "device.cert").string();
  const std::string certificate = cdmtest::validCertificate();
  ASSERT_TRUE(test::writeFileBytes(certificatePath, certificate));
  // A regular file standing where a folder is needed: creating "blocker/drm" beneath it fails
  // whatever rights the test runs with.
  ASSERT_TRUE(test::writeFileBytes((files.path() / "blocker").string(), "a file"));

  struct Case {
    const char* name;
    std::string settingPath;
    std::filesystem::path drmFolder;
    std::string before;                // an existing "cert.bin"; empty for none
    std::optional<std::string> after;  // "cert.bin" afterwards; none when absent
    const char* errorLine;             // nullptr when nothing is logged at error
  };
  // The rows use separate DRM folders, so a record left by one cannot satisfy or spoil another.
  // The two rows with "stale" differ only in the setting: with a path the record is replaced,
  // without one it survives.
  const Case cases[] = {
      {"copied into a new folder", certificatePath, mFolder.path() / "new", "", certificate,
       nullptr},
      {"replaces an older record", certificatePath, mFolder.path() / "old", "stale", certificate,
       nullptr},
      {"no setting writes nothing", "", mFolder.path() / "none", "", std::nullopt, nullptr},
      {"no setting keeps the record", "", mFolder.path() / "kept", "stale", std::string("stale"),
       nullptr},
      {"unreadable file", (files.path() / "missing.cert").string(), mFolder.path() / "missing", "",
       std::nullopt, "Unable to read the device certificate file: "},
      {"folder cannot be made", certificatePath, files.path() / "blocker" / "drm", "", std::nullopt,
       "Error writing device cert to storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting has to be loaded before initialize runs, because that call does the copying. The
    // path is pasted into the JSON unescaped, so a row's path must contain no quote or backslash.
    mSettings.load("{\"zarnel\":{\"drm\":{\"deviceCertificatePath\":\"" + c.settingPath + "\"}}}");
    // Opened on the same folder as the module, so it can both plant an older record and read back
    // what the module left.
    WidevineStorage storage(c.drmFolder);
    if (!c.before.empty()) {
      ASSERT_TRUE(storage.write("cert.bin", c.before));
    }
    LogCapture log;
    auto cdm = std::make_shared<WidevineCDM>(c.drmFolder);
    cdm->initialize("TEST_DEVICE");
    EXPECT_TRUE(cdm->isInitialized()) << "the module starts whatever became of the certificate";
    std::string record;
    if (c.after) {
      ASSERT_TRUE(storage.read("cert.bin", &record));
      EXPECT_EQ(record, *c.after);
      struct stat info {};
      ASSERT_EQ(::stat((c.drmFolder / "cert.bin").c_str(), &info), 0);
      // The mask drops the file type bits and keeps the permissions: 0600 lets only the owner read
      // and write. In the row that keeps its record the file came from storage.write above, so the
      // mode is checked for that path as well.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(storage.exists("cert.bin"));
    }
    if (c.errorLine) {
      EXPECT_EQ(log.containing(c.errorLine).size(), 1u);
    }
    cdm->shutdown();
  }
}

// What reaches the adapter for a module session it does not index (a closed
// or replaced one) is only logged; nothing throws and nobody is told.
class ModuleNoticeForUnknownSessionTest : public test::DispatcherFixture {
 protected:
  // The base fixture has to be up before the pool is created in it. The pool is needed even for
  // the notice delivered off it, because that work is deferred to the pool.
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
  }
  void TearDown() override {
    // Looked at before the base class tears down, while the errors gathered during the test can
    // still be read.
    EXPECT_TRUE(errors().empty());
    DispatcherFixture::TearDown();
  }
};

TEST_F(ModuleNoticeForUnknownSessionTest, IsLoggedAndDropped) {
  cdmtest::TempFolder folder;
  // The adapter opens no session, so "gone" is unknown to it in every row. The local variable does
  // not hide the namespace in cdm::kLicenceRequest, because a name before "::" is looked up only
  // among namespaces, types and templates.
  auto cdm = std::make_shared<WidevineCDM>(folder.path());
  struct Case {
    const char* name;
    std::function<void()> notice;
    bool onDrmPool;
    const char* line;
  };
  // The licence request appears twice because it may arrive on any thread, and both routes must
  // end in the same line. The 0 in the key change line is the notice's false.
  const Case cases[] = {
      {"licence request, off the pool",
       [&] { cdm->onCdmMessage("gone", cdm::kLicenceRequest, "{}"); }, false,
       "Deferred cdm message ignored for cdm session: gone"},
      {"licence request, on the pool",
       [&] { cdm->onCdmMessage("gone", cdm::kLicenceRequest, "{}"); }, true,
       "Deferred cdm message ignored for cdm session: gone"},
      {"key change", [&] { cdm->onKeyStatusesChange("gone", false); }, true,
       "Got key status callback of value: 0 for an unknown widevine session id: gone"},
      {"licence", [&] { cdm->onLicenseResponse("gone", "{}"); }, true,
       "Received license response for unknown session: gone"},
      {"licence failure", [&] { cdm->onLicenseError("gone", Error(Error::kNetworkRequestFailed)); },
       true, "Received license request error for unknown session: gone"},
      {"provisioning failure",
       [&] { cdm->onDeviceCertError("gone", 500, Error(Error::kNetworkRequestFailed)); }, true,
       "Unable to find session for cdm session id: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    if (c.onDrmPool) {
      ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, c.notice));
    } else {
      c.notice();
    }
    // Work that a notice posts to the DRM pool has to finish before the lines are counted, or the
    // deferred licence request could still be waiting.
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_EQ(log.containing(c.line).size(), 1u);
  }
}

}  // namespace
}  // namespace plenkor
