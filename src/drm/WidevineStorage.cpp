/*
 * Stores each named record as a file, using POSIX descriptors for the contents and std::filesystem
 * for lookups, and reports failures through return values. Names are turned into paths by
 * recordPath alone, whose empty result means refusal and must be tested before the path is used.
 * Both write methods create the folder on demand and then truncate the file and fill it in place.
 */
#include "drm/WidevineStorage.h"

#include "core/Log.h"
#include "storage/Filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace plenkor {

namespace {

constexpr char kWidevineLicenceExtension[] = ".lic";

// Writes every byte; false on any failure.
bool writeAllToRecord(int fd, const uint8_t* bytes, size_t count) {
  // A write may take fewer bytes than asked: if 4 of 10 are accepted, the next round starts at the
  // fifth byte with 6 left. An interrupted call is simply repeated.
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    count -= size_t(written);
  }
  return true;
}

}  // namespace

WidevineStorage::WidevineStorage(std::filesystem::path folder) : mFolder(std::move(folder)) {}

std::filesystem::path WidevineStorage::recordPath(const std::string& name) const {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return {};
  }
  return mFolder / name;
}

bool WidevineStorage::ensureFolder() {
  std::error_code error;
  if (std::filesystem::exists(mFolder, error)) return true;
  return std::filesystem::create_directory(mFolder, error) && !error;
}

int WidevineStorage::openForWriting(const std::filesystem::path& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open applies only to a file it creates, so fchmod also narrows one that
  // already existed with wider permissions.
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    ENGINE_LOG(error) << "Error opening output stream for file: " << name;
    return -1;
  }
  return fd;
}

bool WidevineStorage::read(const std::string& name, std::string* data) {
  if (data == nullptr || !exists(name)) return false;
  // Read through the descriptor: a read error (a folder in the record's
  // place, a failing disk) is a record that cannot be read, not an
  // exception on the thread that asked.
  const int fd = ::open(recordPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ENGINE_LOG(error) << "Error opening input stream for file: " << name;
    return false;
  }
  std::string bytes;
  char chunk[4096];
  bool readWhole = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ENGINE_LOG(error) << "Error reading file: " << name << ": " << std::strerror(errno);
      readWhole = false;
      break;
    }
    if (got == 0) break;
    bytes.append(chunk, size_t(got));
  }
  ::close(fd);
  if (!readWhole) return false;
  // The caller's string changes only after a complete read. An empty file counts as one and yields
  // an empty string.
  data->swap(bytes);
  return true;
}

bool WidevineStorage::write(const std::string& name, const std::string& data) {
  const std::filesystem::path path = recordPath(name);
  if (path.empty() || !ensureFolder()) return false;
  const int fd = openForWriting(path, name);
  if (fd < 0) return false;
  const bool written =
      writeAllToRecord(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // close stands first so that it runs even after a failed write; the other way round, && would
  // skip it and leak the descriptor. Its own failure also counts as a failed write.
  return ::close(fd) == 0 && written;
}

int WidevineStorage::writeBytes(const std::string& name, const uint8_t* bytes, int count) {
  const std::filesystem::path path = recordPath(name);
  // An empty buffer returns 0 and creates no file, whereas write with empty data leaves an empty
  // record.
  if (path.empty() || bytes == nullptr || count <= 0 || !ensureFolder()) return 0;
  const int fd = openForWriting(path, name);
  if (fd < 0) return 0;
  const bool written = writeAllToRecord(fd, bytes, size_t(count));
  return ::close(fd) == 0 && written ? count : -1;
}

bool WidevineStorage::exists(const std::string& name) {
  const std::filesystem::path path = recordPath(name);
  std::error_code error;
  return !path.empty() && std::filesystem::exists(path, error);
}

bool WidevineStorage::remove(const std::string& name) {
  // Refused names must be caught first: exists is false for them too, and the next line would
  // report them as removed.
  if (recordPath(name).empty()) return false;
  if (!exists(name)) return true;
  return Filesystem::removeFile(recordPath(name));
}

int32_t WidevineStorage::size(const std::string& name) {
  if (!exists(name)) return 0;
  std::error_code error;
  const uintmax_t bytes = std::filesystem::file_size(recordPath(name), error);
  return error ? 0 : static_cast<int32_t>(static_cast<uint32_t>(bytes));
}

bool WidevineStorage::list(std::vector<std::string>* names) {
  if (names == nullptr) return false;
  names->clear();
  std::error_code error;
  // The folder appears only with the first write, so its absence is an empty list and not an
  // error.
  if (!std::filesystem::exists(mFolder, error)) return true;
  for (std::filesystem::directory_iterator it(mFolder, error), end; !error && it != end;
       it.increment(error)) {
    names->push_back(it->path().filename().string());
  }
  return !error;
}

bool WidevineStorage::removeLicence(const std::string& cdmSessionId) {
  return remove(cdmSessionId + kWidevineLicenceExtension);
}

void WidevineStorage::removeLicencesExcept(const std::set<std::string>& keptSessionIds) {
  std::vector<std::string> names;
  if (!list(&names)) {
    ENGINE_LOG(error) << "Error getting list of file names in storage.";
    return;
  }
  const std::string extension = kWidevineLicenceExtension;
  // The names were all collected beforehand, so files are not deleted under a running directory
  // iterator. An empty kept set removes every licence record.
  for (const std::string& name : names) {
    // Only the last dot separates the id: "a.b.lic" is looked up as "a.b", while a name with
    // another ending, or with no dot, is left alone.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, extension) != 0) continue;
    if (keptSessionIds.count(name.substr(0, dot)) != 0) continue;
    if (!remove(name)) ENGINE_LOG(error) << "Error removing file: " << name;
  }
}

}  // namespace plenkor
