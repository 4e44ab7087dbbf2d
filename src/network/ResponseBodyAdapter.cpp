#include "network/ResponseBodyAdapter.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/Log.h"
#include "network/Client.h"
#include "network/LogRedaction.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {
namespace Http {

namespace {

// A body this large is read (parsed, logged) on the IO pool rather than on
// the thread that drives every transfer, so that a big or hostile answer
// cannot stall the others.
constexpr size_t kOffloadedBodyBytes = 256 * 1024;

// The IO pool, when the engine runs one; a caller without pools delivers
// in place.
std::shared_ptr<Dispatcher::Pool> ioPool() {
  try {
    return Dispatcher::getPool(Dispatcher::kIOThread);
  } catch (const Dispatcher::InvalidThreadException&) {
    return nullptr;
  }
}

// The value of a Content-Length header; none when it is not a plain number.
std::optional<uint64_t> contentLength(const std::string& value) {
  const size_t first = value.find_first_not_of(" \t");
  const size_t last = value.find_last_not_of(" \t");
  if (first == std::string::npos || last - first + 1 > 19) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = first; i <= last; ++i) {
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  return length;
}

uint64_t configuredLimit() {
  return static_cast<uint64_t>(std::max<int64_t>(settings::kNetworkMaxBufferedBodyBytes.get(), 0));
}

}  // namespace

ResponseBodyAdapter::ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler)
    : ResponseBodyAdapter(handler, configuredLimit()) {}

ResponseBodyAdapter::ResponseBodyAdapter(const std::shared_ptr<ResponseBodyHandler>& handler,
                                         uint64_t maxBodyBytes)
    : mHandler(handler),
      mMaxBodyBytes(handler ? std::min(maxBodyBytes, handler->maxBodyBytes()) : maxBodyBytes) {}

void ResponseBodyAdapter::onHeaders(const Request& request, const HeaderMap& headers) {
  // A body of known length is held in one block of its size, not grown (and
  // copied) in steps to it; no more than the limit takes is set aside.
  const auto length = headers.find("Content-Length");
  if (length != headers.end() && !mOverLimit) {
    const std::optional<uint64_t> bytes = contentLength(length->second);
    if (bytes && *bytes <= mMaxBodyBytes && *bytes > mBody.capacity()) {
      mBody.reserve(static_cast<size_t>(*bytes));
    }
  }
  for (const auto& header : headers) {
    // The service's own request ids tie our log to its log.
    if (header.first.find("RequestId") != std::string::npos) {
      ENGINE_LOG(info) << header.first << " : " << loggableHeaderValue(header.first, header.second)
                       << " to " << loggableUrl(request.uri().toString());
    }
  }
  mHandler->onHeaders(request, headers);
}

void ResponseBodyAdapter::onComplete(const Request& request, const Response& response) {
  if (!mOverLimit) {
    if (mBody.size() >= kOffloadedBodyBytes) {
      if (std::shared_ptr<Dispatcher::Pool> pool = ioPool()) {
        // Held by pointer: the pool copies the task on its way, and a body
        // of tens of MB would be copied with it.
        auto body = std::make_shared<std::string>(std::move(mBody));
        std::string().swap(mBody);
        pool->post([handler = mHandler, request, response, body] {
          handler->takeBody(request, std::move(*body));
          std::string().swap(*body);
          handler->onComplete(request, response);
        });
        return;
      }
    }
    mHandler->takeBody(request, std::move(mBody));
    std::string().swap(mBody);
    mHandler->onComplete(request, response);
    return;
  }
  // The stop we asked for ends the request as cancelled; the caller learns
  // the real reason: an answer too large to take is not a network failure
  // (nothing to retry, nothing wrong with the link), its detail the limit.
  Response failed = response;
  failed.error = Error(Error::kUnrecognizedResponseStructure, static_cast<int64_t>(mMaxBodyBytes));
  mHandler->onBody(request, std::string());
  mHandler->onComplete(request, failed);
}

void ResponseBodyAdapter::onBodyStart(const Request&) { mBody.clear(); }

void ResponseBodyAdapter::onData(const Request& request, const ByteRange& bytes) {
  if (mOverLimit) return;
  if (mBody.size() + bytes.size() > mMaxBodyBytes) {
    ENGINE_LOG(error) << "Response body from " << loggableUrl(request.uri().toString())
                      << " exceeds the limit of " << mMaxBodyBytes
                      << " bytes for a body held in memory; stopping the request";
    mOverLimit = true;
    std::string().swap(mBody);
    Client::cancel(request);
    return;
  }
  mBody.append(reinterpret_cast<const char*>(bytes.begin), bytes.size());
}

void ResponseBodyAdapter::onProgress(const Request&, uint64_t, uint64_t, uint64_t) {}

bool ResponseBodyAdapter::bodyIsWhole(const Request&) const {
  return !mOverLimit && !mBody.empty() && mHandler->bodyIsWhole(mBody);
}

}  // namespace Http
}  // namespace plenkor
