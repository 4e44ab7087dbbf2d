// Headers nearly every test program parses (GoogleTest, the heavy Boost
// headers the engine's own headers bring in, FFmpeg), compiled once for all
// the test programs.
#pragma once

#include "core/Precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
