// A filter graph of FFmpeg's own, from its text description, between one
// abuffer and one abuffersink: the reference the engine's filtering is
// checked against.
#pragma once

#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

namespace plenkor {
namespace test {

class FilterGraph {
 public:
  explicit FilterGraph(const std::string& description) : mGraph(avfilter_graph_alloc()) {
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    mReady = mGraph != nullptr &&
             avfilter_graph_parse2(mGraph, description.c_str(), &inputs, &outputs) >= 0 &&
             avfilter_graph_config(mGraph, nullptr) >= 0;
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    for (unsigned i = 0; mReady && i < mGraph->nb_filters; ++i) {
      const std::string name = mGraph->filters[i]->filter->name;
      if (name == "abuffer") mSource = mGraph->filters[i];
      if (name == "abuffersink") mSink = mGraph->filters[i];
    }
    mReady = mReady && mSource != nullptr && mSink != nullptr;
  }
  ~FilterGraph() { avfilter_graph_free(&mGraph); }
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  bool ready() const { return mReady; }
  // The source takes the frame's data; null marks the end.
  int add(AVFrame* frame) { return av_buffersrc_add_frame(mSource, frame); }
  int get(AVFrame* frame) { return av_buffersink_get_frame(mSink, frame); }
  bool send(const char* target, const char* command, const std::string& argument) {
    return avfilter_graph_send_command(mGraph, target, command, argument.c_str(), nullptr, 0, 0) >=
           0;
  }

 private:
  AVFilterGraph* mGraph;
  AVFilterContext* mSource = nullptr;
  AVFilterContext* mSink = nullptr;
  bool mReady = false;
};

}  // namespace test
}  // namespace plenkor
