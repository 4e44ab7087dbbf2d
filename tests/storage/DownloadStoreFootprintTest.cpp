// What download stores take on a disk with 4 KiB blocks, where every folder
// costs a block: an ext4 image made and mounted by the test. Mounting needs
// root; elsewhere the test skips.
#include "storage/DownloadStoreManager.h"

#include "support/DownloadStoreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

// An ext4 file system with 4 KiB blocks in an image file, loop-mounted on a
// folder of the temporary directory; unmounted and removed on every path.
class Ext4Volume {
 public:
  explicit Ext4Volume(const fs::path& workFolder)
      : mImage(workFolder / "volume.img"), mPath(workFolder / "mnt") {
    if (::geteuid() != 0) return;
    std::error_code error;
    fs::create_directories(mPath, error);
    if (error) return;
    const std::string make = "truncate -s 64M '" + mImage.string() +
                             "' && mkfs.ext4 -q -F -b 4096 '" + mImage.string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    const std::string mount =
        "mount -o loop '" + mImage.string() + "' '" + mPath.string() + "' >/dev/null 2>&1";
    mMounted = std::system(mount.c_str()) == 0;
  }
  ~Ext4Volume() {
    // A loop mount made by mount(8) lets its device go with the last unmount.
    if (mMounted) ::umount2(mPath.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(mImage, ignored);
  }
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;

  bool mounted() const { return mMounted; }
  fs::path operator/(const std::string& name) const { return mPath / name; }

 private:
  fs::path mImage;
  fs::path mPath;
  bool mMounted = false;
};

// Blocks given to the folder and everything under it, folders included.
uint64_t diskUsage(const fs::path& folder) {
  uint64_t total = 0;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_blocks) * 512;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (::lstat(it->path().c_str(), &info) == 0)
      total += static_cast<uint64_t>(info.st_blocks) * 512;
  }
  return total;
}

class DownloadStoreFootprintTest : public test::DownloadStoreFixture {};

TEST_F(DownloadStoreFootprintTest, AStoreTakesUnderAMegabyteAtOpen) {
  Ext4Volume volume(mTemp.path());
  if (!volume.mounted()) GTEST_SKIP() << "no ext4 image could be mounted (needs root)";
  const fs::path primary = volume / "primary";
  const fs::path quickplay = volume / "quickplay";
  fs::create_directories(quickplay);
  auto manager =
      std::make_shared<DownloadStoreManager>(primary, quickplay, std::vector<fs::path>{}, 100);
  for (const fs::path& store : {primary, quickplay}) {
    SCOPED_TRACE(store.string());
    EXPECT_LT(diskUsage(store), kMiB) << "taken at open: " << diskUsage(store);
  }
  manager.reset();
}

}  // namespace
}  // namespace plenkor
