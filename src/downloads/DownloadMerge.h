// Merge of a download location into the primary one, relayed to the host
// with the path as UTF-8 text.
#pragma once

#include "downloads/DownloadContext.h"

#include <filesystem>
#include <string>

namespace plenkor {

class Error;

class DownloadMerge {
 public:
  explicit DownloadMerge(const DownloadContext& context);

  // A location that does not exist is answered kContentNotFound at once.
  void mergeDownloadLocation(const std::string& location);

 private:
  void onMergeProgress(const std::filesystem::path& location, float progress) const;
  void onMergeCompleted(const std::filesystem::path& location, const Error& error) const;

  const DownloadContext mContext;
};

}  // namespace plenkor
