/*
 * Gathers body chunks in one string and hands them on as a single block once they reach the
 * configured size. Headers and progress pass straight through, so they can arrive ahead of bytes
 * still held. A shorter remainder goes out just before completion.
 */
#include "network/BufferedBodyAdapter.h"

#include "network/HttpFunctions.h"

namespace plenkor {
namespace Http {

BufferedBodyAdapter::BufferedBodyAdapter(const std::shared_ptr<BufferedBodyHandler>& handler)
    : mHandler(handler) {
  // Room for an almost full block plus one more chunk below the block size, without reallocating.
  const int size = getBodyDataBufferSize();
  // A non-positive setting only means "forward every chunk at once".
  if (size > 0) mBuffer.reserve(2 * static_cast<size_t>(size));
}

void BufferedBodyAdapter::onHeaders(const Request& request, const HeaderMap& headers) {
  mHandler->onHeaders(request, headers);
}

void BufferedBodyAdapter::onComplete(const Request& request, const Response& response) {
  if (!mBuffer.empty()) forwardBuffer(request);
  mHandler->onComplete(request, response);
}

void BufferedBodyAdapter::onBodyStart(const Request& request) {
  // Bytes held from an abandoned body must not run into the new one.
  mBuffer.clear();
  mHandler->onBodyStart(request);
}

void BufferedBodyAdapter::onData(const Request& request, const ByteRange& bytes) {
  const int threshold = getBodyDataBufferSize();
  const size_t blockSize = threshold > 0 ? static_cast<size_t>(threshold) : 0;
  // Only an empty buffer may be bypassed, or this chunk would overtake earlier bytes. At a
  // threshold of 100, 60 bytes wait and 50 more make a block of 110.
  if (mBuffer.empty() && bytes.size() >= blockSize) {
    // Large enough already: no copy.
    mHandler->onData(request, bytes);
    return;
  }
  mBuffer.append(reinterpret_cast<const char*>(bytes.begin), bytes.size());
  if (mBuffer.size() >= blockSize) {
    forwardBuffer(request);
    mBuffer.clear();
  }
}

void BufferedBodyAdapter::onProgress(const Request& request, uint64_t first, uint64_t second,
                                     uint64_t third) {
  mHandler->onProgress(request, first, second, third);
}

void BufferedBodyAdapter::forwardBuffer(const Request& request) {
  const auto* begin = reinterpret_cast<const uint8_t*>(mBuffer.data());
  mHandler->onData(request, ByteRange{begin, begin + mBuffer.size()});
}

}  // namespace Http
}  // namespace plenkor
