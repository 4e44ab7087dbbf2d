#include "decode/FilterLibrary.h"

#include "core/Log.h"

#include <dlfcn.h>

#include <stdexcept>

namespace plenkor {
namespace {

#define PLENKOR_TEXT_OF(value) #value
#define PLENKOR_MAJOR_TEXT(value) PLENKOR_TEXT_OF(value)

std::string loaderReason() {
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "no reason given";
}

template <typename Call>
void lookUp(void* handle, const std::string& soname, const char* symbol, Call& call) {
  ::dlerror();
  call = reinterpret_cast<Call>(::dlsym(handle, symbol));
  if (call == nullptr) {
    throw std::runtime_error("The audio filters are unavailable: " + soname + " has no " + symbol +
                             " (" + loaderReason() + ")");
  }
}

}  // namespace

std::string FilterLibrary::defaultName() {
  return "libavfilter.so." PLENKOR_MAJOR_TEXT(LIBAVFILTER_VERSION_MAJOR);
}

FilterLibrary::FilterLibrary(const std::string& soname) {
  // Local: nothing else in the process should bind to its symbols through us.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw std::runtime_error("The audio filters are unavailable: cannot open " + soname + " (" +
                             loaderReason() + ")");
  }
  try {
    lookUp(handle, soname, "avfilter_graph_alloc", graphAlloc);
    lookUp(handle, soname, "avfilter_graph_free", graphFree);
    lookUp(handle, soname, "avfilter_graph_config", graphConfig);
    lookUp(handle, soname, "avfilter_graph_send_command", graphSendCommand);
    lookUp(handle, soname, "avfilter_graph_alloc_filter", graphAllocFilter);
    lookUp(handle, soname, "avfilter_get_by_name", getByName);
    lookUp(handle, soname, "avfilter_init_dict", initDict);
    lookUp(handle, soname, "avfilter_init_str", initStr);
    lookUp(handle, soname, "avfilter_free", free);
    lookUp(handle, soname, "avfilter_link", link);
    lookUp(handle, soname, "av_buffersrc_add_frame", sourceAddFrame);
    lookUp(handle, soname, "av_buffersink_get_frame", sinkGetFrame);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  ENGINE_LOG(debug) << "Opened " << soname << " for the audio filters";
}

const FilterLibrary& FilterLibrary::get() {
  // Opened once, by the first caller, and kept for the life of the process
  // (never freed: a graph freed during exit still needs its calls). An
  // open that throws leaves it unset, so a later graph tries again.
  static const FilterLibrary* const library = new FilterLibrary(defaultName());
  return *library;
}

}  // namespace plenkor
