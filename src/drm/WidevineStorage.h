// The module's storage: one file per record directly inside one folder,
// created on the first write. Files are readable by their owner only, as
// records hold licences and the device certificate.
//
// Record names come from the module: a name that could leave the folder
// (empty, ".", "..", or holding "/", "\" or a NUL byte) is refused as a
// record that cannot be read, written or found.
#pragma once

#include "platform/drm/Cdm.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace plenkor {

class WidevineStorage : public cdm::IStorage {
 public:
  explicit WidevineStorage(std::filesystem::path folder);

  bool read(const std::string& name, std::string* data) override;
  bool write(const std::string& name, const std::string& data) override;
  bool exists(const std::string& name) override;
  bool remove(const std::string& name) override;
  // 0 for a record that is missing or whose size cannot be read.
  int32_t size(const std::string& name) override;
  bool list(std::vector<std::string>* names) override;

  // Bytes written, 0 when nothing could be written, -1 when the write failed
  // part way.
  int writeBytes(const std::string& name, const uint8_t* bytes, int count);
  // Removes the "<id>.lic" record of the module session id; true when none is left.
  bool removeLicence(const std::string& cdmSessionId);
  // Removes every "<id>.lic" record whose id is not kept; other records stay.
  void removeLicencesExcept(const std::set<std::string>& keptSessionIds);

  const std::filesystem::path& folder() const { return mFolder; }

 private:
  // The record's file, or an empty path for a name that is refused.
  std::filesystem::path recordPath(const std::string& name) const;
  bool ensureFolder();
  // The open descriptor of a new or truncated owner-only file; -1 on failure.
  int openForWriting(const std::filesystem::path& path, const std::string& name);

  std::filesystem::path mFolder;
};

}  // namespace plenkor
