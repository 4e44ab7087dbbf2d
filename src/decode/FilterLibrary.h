// FFmpeg's filter library, opened on first use rather than at load time.
//
// The library and the many libraries it depends on cost tens of
// milliseconds to load and relocate at every start of a host, while a play
// whose settings leave the sound unchanged never runs a filter graph. So
// the engine does not link it: the few calls the filter graph makes are
// looked up here the first time a graph is built. The soname is the one of
// the headers the engine was built with, so the layout of its structures
// is the one compiled against.
#pragma once

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include <string>

namespace plenkor {

class FilterLibrary {
 public:
  // The library the engine was built against, opened once for the process.
  // Throws std::runtime_error, naming the library and the loader's reason,
  // when it cannot be opened or lacks a call; the next call tries again.
  static const FilterLibrary& get();

  // Opens the library by the name given; throws as get() does. The handle
  // stays open for the life of the process: graphs may outlive any owner.
  explicit FilterLibrary(const std::string& soname);

  // The soname of the library the headers describe, e.g. "libavfilter.so.8".
  static std::string defaultName();

  decltype(&::avfilter_graph_alloc) graphAlloc = nullptr;
  decltype(&::avfilter_graph_free) graphFree = nullptr;
  decltype(&::avfilter_graph_config) graphConfig = nullptr;
  decltype(&::avfilter_graph_send_command) graphSendCommand = nullptr;
  decltype(&::avfilter_graph_alloc_filter) graphAllocFilter = nullptr;
  decltype(&::avfilter_get_by_name) getByName = nullptr;
  decltype(&::avfilter_init_dict) initDict = nullptr;
  decltype(&::avfilter_init_str) initStr = nullptr;
  decltype(&::avfilter_free) free = nullptr;
  decltype(&::avfilter_link) link = nullptr;
  decltype(&::av_buffersrc_add_frame) sourceAddFrame = nullptr;
  decltype(&::av_buffersink_get_frame) sinkGetFrame = nullptr;
};

}  // namespace plenkor
