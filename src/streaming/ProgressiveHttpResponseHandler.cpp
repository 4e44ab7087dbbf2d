#include "streaming/ProgressiveHttpResponseHandler.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "formats/CdnEventReporting.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "streaming/ProgressiveDataListener.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {
namespace {

// An optional sign and decimal digits within the signed 64-bit range, so that
// files of 2 GiB and more keep their length. A negative length says nothing
// about the file and is refused as well.
std::optional<int64_t> parseLength(const std::string& text) {
  size_t position = 0;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  if (position == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; position < text.size(); ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

const std::string* firstValue(const Http::HeaderMap& headers, const char* name) {
  const auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

// The first byte of "bytes=F-L" or of "bytes F-L/T"; none when it is not there.
std::optional<int64_t> firstByteOf(const std::string& text) {
  const size_t digits = text.find_first_of("0123456789");
  if (digits == std::string::npos || text.find('-') < digits) return std::nullopt;
  int64_t value = 0;
  size_t position = digits;
  for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[position] - '0');
  }
  if (position == text.size() || text[position] != '-') return std::nullopt;
  return value;
}

// What a file's first bytes say it is when they are a stream's list rather
// than media: "dashurl" for a DASH manifest, "hlsurl" for an HLS playlist,
// empty otherwise.
std::string streamSchemeOf(const uint8_t* begin, size_t size) {
  const std::string head(reinterpret_cast<const char*>(begin), std::min<size_t>(size, 512));
  size_t first = 0;
  // A byte-order mark and leading blanks come before either.
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) first = 3;
  first = head.find_first_not_of(" \t\r\n", first);
  if (first == std::string::npos) return std::string();
  if (head.compare(first, 7, "#EXTM3U") == 0) return "hlsurl";
  if (head[first] == '<' && head.find("<MPD", first) != std::string::npos) return "dashurl";
  return std::string();
}

// A track file the server does not have (404, 410), or says it cannot serve
// now (503), is content the track lacks; any other refusal fails the
// requested bytes as a refused fragment does on a road of segments.
Error errorOfRefusedFile(uint16_t status) {
  if (status == 404 || status == 410 || status == 503) return Http::contentErrorFromStatus(status);
  return Http::fragmentErrorFromStatus(status);
}

// A peer that TLS refuses (untrusted, named for another host, expired, or
// speaking too old a protocol) stays refused: the file could not be fetched,
// with the refusal as its kind, as a stream's list that TLS refuses is told.
// Passed on as the transfer's own error it would read as a temporary fault of
// the system, which a host retries in vain.
Error errorOfFailedTransfer(const Error& error) {
  if (error.getNetworkError() != Error::NetworkError::kSSLError) return error;
  Error refused(Error::kFragmentRequestFailed);
  refused.setNetworkError(Error::NetworkError::kSSLError);
  return refused;
}

}  // namespace

ProgressiveHttpResponseHandler::ProgressiveHttpResponseHandler(
    const TrackURI& trackUri, std::shared_ptr<ProgressiveDataListener> listener, uint32_t requestId)
    : mTrackUri(trackUri), mListener(std::move(listener)), mRequestId(requestId) {}

void ProgressiveHttpResponseHandler::onStatus(const Http::Request& /*request*/, uint16_t status) {
  // The bytes of a successful answer are judged by what they are, not by the
  // Content-Type a server gives them; an error page is never the file.
  mAccepted = status >= 200 && status <= 299;
}

void ProgressiveHttpResponseHandler::onHeaders(const Http::Request& request,
                                               const Http::HeaderMap& headers) {
  mFetchResults.setCacheStatusFromHeaders(headers);
  mFetchResults.setCdnTypeFromUri(request.uri());
  if (!mAccepted) return;

  if (const std::string* range = firstValue(headers, "Content-Range")) {
    const std::string* asked = firstValue(request.headers(), "Range");
    const std::optional<int64_t> askedFirst = asked ? firstByteOf(*asked) : std::nullopt;
    const std::optional<int64_t> sentFirst = firstByteOf(*range);
    if (askedFirst && sentFirst && *askedFirst != *sentFirst) {
      // Bytes from elsewhere in the file would be taken for the ones asked.
      // The byte counts a server states hold nothing secret, and the record needs
      // the wrong value itself: shown unmasked.
      ENGINE_LOG(error) << "Progressive response for track uri " << mTrackUri
                        << " starts at the wrong offset: asked " << unmasked(*asked) << ", got "
                        << unmasked(*range);
      mAccepted = false;
      mWrongOffset = true;
      return;
    }
    const size_t slash = range->find('/');
    const std::string total = slash == std::string::npos ? *range : range->substr(slash + 1);
    if (const std::optional<int64_t> size = parseLength(total)) {
      mListener->onStreamSize(*size, mRequestId);
    } else {
      ENGINE_LOG(error) << "Unexpected content range header value: " << unmasked(*range);
    }
  } else {
    mListener->setRangeSupported(false);
    if (const std::string* length = firstValue(headers, "Content-Length")) {
      if (const std::optional<int64_t> size = parseLength(*length)) {
        mListener->onStreamSize(*size, mRequestId);
      } else {
        ENGINE_LOG(error) << "Unexpected content length header value: " << unmasked(*length);
      }
    }
  }
  // Lets the parser look at its state again now that the length is known.
  onData(request, Http::ByteRange());
}

void ProgressiveHttpResponseHandler::onBodyStart(const Http::Request& /*request*/) {
  mAttemptBytes = 0;
}

void ProgressiveHttpResponseHandler::onData(const Http::Request& /*request*/,
                                            const Http::ByteRange& bytes) {
  if (!mAccepted) return;
  if (mForwarded == 0 && !bytes.empty()) {
    mStreamScheme = streamSchemeOf(bytes.begin, bytes.size());
    if (!mStreamScheme.empty()) {
      // Fed to the demuxer, a manifest would fail as an unknown format.
      mAccepted = false;
      return;
    }
  }
  Http::ByteRange fresh = bytes;
  // A retried attempt sends the same span again from its start: what an
  // earlier attempt already handed over is in the parser's buffer.
  if (mAttemptBytes < mForwarded) {
    const uint64_t repeated = std::min<uint64_t>(mForwarded - mAttemptBytes, bytes.size());
    fresh.begin += repeated;
  }
  mAttemptBytes += bytes.size();
  mForwarded += fresh.size();
  if (fresh.empty() && !bytes.empty()) return;
  mListener->onData(fresh, mRequestId, mFetchResults);
}

void ProgressiveHttpResponseHandler::onComplete(const Http::Request& /*request*/,
                                                const Http::Response& response) {
  reportFragmentCdnEvent(mTrackUri, response, mFetchResults);
  if (mWrongOffset) {
    mListener->onRequestFailed(Error(Error::kFragmentRequestFailed), mRequestId);
    return;
  }
  if (!mStreamScheme.empty()) {
    // Not a fault of its own: the track may play the address as the stream
    // it is; when it cannot, the failure below is logged with its cause.
    ENGINE_LOG(info) << "Progressive track uri " << Http::loggableUrl(mTrackUri.toString())
                     << " answered with "
                     << (mStreamScheme == "hlsurl" ? "an HLS playlist" : "a DASH manifest")
                     << ", not a media file";
    if (mListener->onStreamAnswer(mStreamScheme)) return;
    mListener->onRequestFailed(Error(Error::kFileFormat), mRequestId);
    return;
  }
  if (Http::isSuccess(response.statusCode, response.error)) {
    ENGINE_LOG(info) << "Progressive fragment request successfully completed for track uri "
                     << mTrackUri;
    mListener->onRequestComplete(mRequestId);
    const auto started = response.finishedAt - std::chrono::milliseconds(response.durationMs);
    FragmentLoaderCompleteEvent::publish(started, response.durationMs, response.bytesReceived);
    return;
  }
  if (response.error == Error::kNetworkRequestCancelled) {
    // Only the engine cancels its requests (a superseded range, a finished
    // download): no fault of the server's or of the link.
    ENGINE_LOG(debug) << "Progressive fragment request for track uri " << mTrackUri
                      << " was cancelled: " << Http::responseSummary(response);
  } else if (response.error == Error::kPartialContentResponseFailed) {
    // The parser asks for the rest of a broken answer from the bytes
    // received; should it give up, the track's failure is told where it fails.
    ENGINE_LOG(info) << "Progressive fragment CDN request broke off for track uri " << mTrackUri
                     << " with response " << Http::responseSummary(response);
  } else {
    // Nothing asks again for a refused or unreachable file: the track fails
    // with it, and this record names the cause.
    ENGINE_LOG(error) << "Progressive fragment CDN request failed for track uri " << mTrackUri
                      << " with response " << Http::responseSummary(response)
                      << (response.lastFailure.empty() ? "" : ", last attempt: ")
                      << response.lastFailure;
  }
  mListener->onRequestFailed(response.error.isError() ? errorOfFailedTransfer(response.error)
                                                      : errorOfRefusedFile(response.statusCode),
                             mRequestId);
}

}  // namespace plenkor
