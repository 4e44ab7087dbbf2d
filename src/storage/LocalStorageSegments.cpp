// The values of segment keys as files beside the database: which keys they
// are, where their files live, and how a file is written whole and read back.
#include "storage/LocalStorageSegments.h"

#include "core/IsoBox.h"
#include "core/Log.h"
#include "storage/LocalStorageInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

std::string errnoText() { return std::generic_category().message(errno); }

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

LocalStorageSegments::LocalStorageSegments(const fs::path& folder) : mFolder(folder) {}

bool LocalStorageSegments::isSegmentKey(const std::string& key) {
  std::string::size_type position = 0;
  auto run = [&](bool (*accepts)(char)) {
    const std::string::size_type begin = position;
    while (position < key.size() && accepts(key[position])) ++position;
    return position > begin;
  };
  auto dot = [&] { return position < key.size() && key[position++] == '.'; };
  return run(isWordCharacter) && dot() && run(isWordCharacter) && dot() &&
         run(local_storage::isDigit) && position == key.size();
}

bool LocalStorageSegments::holdsWholeFragment(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  bool media = false;
  for (size_t at = 0; at < bytes.size();) {
    const std::optional<IsoBox> box = readIsoBox(data, bytes.size(), at);
    if (!box) return false;
    media = media || box->is("mdat");
    at = box->end;
  }
  return media;
}

fs::path LocalStorageSegments::filePath(const std::string& key) const {
  uint32_t hash = 0x811C9DC5u;
  for (const unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  const uint32_t bucket = (hash ^ (hash >> 8)) & 0xFFu;
  char subfolder[3];
  std::snprintf(subfolder, sizeof(subfolder), "%02x", static_cast<unsigned>(bucket));
  return mFolder / subfolder / key;
}

bool LocalStorageSegments::makeBucketFolder(const fs::path& bucket) {
  // Buckets are made as their first file is written: 256 empty folders made
  // at open would take a block each on a real disk. Only the bucket itself:
  // a store folder that has gone is not made again here.
  if (::mkdir(bucket.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The new entry lives in the store's folder.
  const int store = ::open(bucket.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (store >= 0) {
    ::fsync(store);
    ::close(store);
  }
  return true;
}

bool LocalStorageSegments::writeFile(const fs::path& file, const std::string& value) {
  // The value goes to a file of its own that replaces the old one in one
  // step, so a crash leaves either version whole, never a cut one.
  static std::atomic<uint64_t> sTempCounter{0};
  fs::path temp = file;
  temp += "." + std::to_string(sTempCounter.fetch_add(1)) + local_storage::kTempSuffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT && makeBucketFolder(file.parent_path())) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    const int failure = errno;
    ENGINE_LOG(error) << "Error opening file for writing: " << file.string()
                      << " Error code: " << errnoText();
    errno = failure;
    return false;
  }
  bool written = true;
  size_t done = 0;
  while (written && done < value.size()) {
    const ssize_t count = ::write(fd, value.data() + done, value.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
    } else {
      done += static_cast<size_t>(count);
    }
  }
  // Durable before it is visible under its name.
  if (written && ::fsync(fd) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = false;
  if (!written) {
    const int failure = errno;
    ENGINE_LOG(error) << "Failed to write file: " << file.string()
                      << " Error code: " << errnoText();
    std::error_code ignored;
    fs::remove(temp, ignored);
    // The caller tells a full volume from other failures.
    errno = failure;
    return false;
  }
  // The rename itself lives in the folder.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

bool LocalStorageSegments::readFile(const fs::path& file, std::string& content) {
  content.clear();
  std::ifstream in(file, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (in && size > 0) {
      content.resize(static_cast<std::string::size_type>(size));
      in.read(&content[0], size);
      if (in) return true;
    }
  }
  ENGINE_LOG(error) << "Error reading file: " << file.string() << " Error code: " << errnoText();
  content.clear();
  return false;
}

std::pair<std::string, Error> LocalStorageSegments::read(const std::string& key) {
  const fs::path file = filePath(key);
  std::error_code probe;
  if (!fs::exists(file, probe)) {
    // The database holds only the key of a segment; its bytes are gone.
    ENGINE_LOG(error) << "Segment file of key " << key << " is missing in database "
                      << mFolder.string();
    return {std::string(), Error::kContentNotFound};
  }
  ENGINE_LOG(trace) << "Read key " << key << " from file " << file.string();
  std::string content;
  if (!readFile(file, content)) return {std::string(), Error::kContentNotFound};
  return {std::move(content), Error::kNoError};
}

}  // namespace plenkor
