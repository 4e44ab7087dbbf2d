#include "formats/LiveTimeSynchronizer.h"

#include "core/Dispatcher.h"
#include "core/IsoTime.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "network/TimeFunctions.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace plenkor {

namespace {

// The live start waits for the server's time; a time server that cannot be
// reached gives way to the next source (and in the end to the local clock)
// after this long instead of holding the start for the whole streaming retry
// budget.
constexpr int64_t kTimeSyncBudgetMs = 3000;

// How often an NTP answer is looked for while it has not come.
constexpr int64_t kNtpPollMs = 10;
constexpr size_t kNtpPacketBytes = 48;
constexpr const char* kNtpPort = "123";
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpEpochOffsetSeconds = 2208988800LL;

uint64_t toNtpStamp(int64_t ms) {
  const int64_t seconds = ms / 1000 + kNtpEpochOffsetSeconds;
  const uint64_t fraction = (static_cast<uint64_t>(ms % 1000) << 32) / 1000;
  return (static_cast<uint64_t>(seconds) << 32) | fraction;
}

// Milliseconds since 1970 of an NTP timestamp; seconds below 2^31 belong to
// the era that begins in 2036.
int64_t fromNtpStamp(uint64_t stamp) {
  int64_t seconds = static_cast<int64_t>(stamp >> 32);
  if (seconds < 0x80000000LL) seconds += 0x100000000LL;
  const int64_t fractionMs = static_cast<int64_t>(((stamp & 0xffffffffULL) * 1000) >> 32);
  return (seconds - kNtpEpochOffsetSeconds) * 1000 + fractionMs;
}

uint64_t readStamp(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | at[i];
  return value;
}

void writeStamp(unsigned char* at, uint64_t stamp) {
  for (int i = 7; i >= 0; --i) {
    at[i] = static_cast<unsigned char>(stamp & 0xff);
    stamp >>= 8;
  }
}

// "host", "host:port" or "[v6 address]:port".
std::pair<std::string, std::string> ntpHostAndPort(const std::string& server) {
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    if (close == std::string::npos) return {server, kNtpPort};
    const std::string host = server.substr(1, close - 1);
    if (close + 1 < server.size() && server[close + 1] == ':')
      return {host, server.substr(close + 2)};
    return {host, kNtpPort};
  }
  const size_t colon = server.find(':');
  if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
    return {server.substr(0, colon), server.substr(colon + 1)};
  }
  return {server, kNtpPort};
}

const char* timeSourceKindName(LiveTimeSource::Kind kind) {
  switch (kind) {
    case LiveTimeSource::Kind::kDirect:
      return "direct";
    case LiveTimeSource::Kind::kHttpHead:
      return "http-head";
    case LiveTimeSource::Kind::kHttpIso:
      return "http-iso";
    case LiveTimeSource::Kind::kHttpNtp:
      return "http-ntp";
    case LiveTimeSource::Kind::kNtp:
      return "ntp";
  }
  return "unknown";
}

}  // namespace

// One SNTP exchange over UDP, on the IO pool: the request goes out at
// once, the answer is looked for every few milliseconds until the budget
// ends. The socket is closed with the query.
class LiveTimeSynchronizer::NtpQuery {
 public:
  using Done = std::function<void(bool answered, int64_t deltaMs, int64_t localMs)>;

  NtpQuery(const NtpQuery&) = delete;
  NtpQuery& operator=(const NtpQuery&) = delete;
  explicit NtpQuery(const Clock& clock) : mClock(clock) {}
  ~NtpQuery() {
    if (mSocket >= 0) ::close(mSocket);
  }

  // False (with the reason logged) when no request could be sent.
  bool send(const std::string& server) {
    const auto [host, port] = ntpHostAndPort(server);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
      ENGINE_LOG(error) << "Fail to get server time. The NTP server " << Masked::text(server)
                        << " has no address";
      return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    mSocket = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       found->ai_protocol);
    if (mSocket < 0 || ::connect(mSocket, found->ai_addr, found->ai_addrlen) != 0) {
      ENGINE_LOG(error) << "Fail to get server time. No socket to the NTP server "
                        << Masked::text(server);
      return false;
    }
    std::array<unsigned char, kNtpPacketBytes> packet{};
    packet[0] = 0x23;  // no leap warning, version 4, client
    mSentMs = mClock.wallMillis();
    mSentStamp = toNtpStamp(mSentMs);
    writeStamp(&packet[40], mSentStamp);
    if (::send(mSocket, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
      ENGINE_LOG(error) << "Fail to get server time. The request to the NTP server "
                        << Masked::text(server) << " was not sent";
      return false;
    }
    mDeadline = mClock.monotonic() + std::chrono::milliseconds(kTimeSyncBudgetMs);
    return true;
  }

  // Runs `done` once: with the answer, or unanswered after the budget or
  // on an answer that is not one to this request.
  static void await(const std::shared_ptr<NtpQuery>& query, Done done) {
    std::array<unsigned char, 68> answer{};
    const ssize_t got = ::recv(query->mSocket, answer.data(), answer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (query->mClock.monotonic() >= query->mDeadline) {
        ENGINE_LOG(error) << "Fail to get server time. The NTP server did not answer";
        done(false, 0, 0);
        return;
      }
      Dispatcher::postDelayed(
          Dispatcher::kIOThread,
          [query, done = std::move(done)]() mutable { await(query, std::move(done)); },
          boost::posix_time::milliseconds(kNtpPollMs));
      return;
    }
    const int64_t receivedMs = query->mClock.wallMillis();
    const int mode = got >= 1 ? (answer[0] & 0x07) : 0;
    // A server's answer (mode 4) to this very request (its originate time
    // is the time this request went out), not a refusal (stratum 0).
    if (got < static_cast<ssize_t>(kNtpPacketBytes) || mode != 4 || answer[1] == 0 ||
        readStamp(&answer[24]) != query->mSentStamp || readStamp(&answer[40]) == 0) {
      ENGINE_LOG(error) << "Fail to get server time. The NTP server gave no usable answer";
      done(false, 0, 0);
      return;
    }
    const int64_t serverReceivedMs = fromNtpStamp(readStamp(&answer[32]));
    const int64_t serverSentMs = fromNtpStamp(readStamp(&answer[40]));
    // The server's clock minus the local one, the path's delay taken out.
    const int64_t offsetMs =
        ((serverReceivedMs - query->mSentMs) + (serverSentMs - receivedMs)) / 2;
    done(true, -offsetMs, receivedMs);
  }

 private:
  int mSocket = -1;
  int64_t mSentMs = 0;
  uint64_t mSentStamp = 0;
  const Clock& mClock;
  std::chrono::steady_clock::time_point mDeadline;
};

LiveTimeSynchronizer::LiveTimeSynchronizer(const Clock& clock) : mClock(clock) {}

LiveTimeSynchronizer::~LiveTimeSynchronizer() = default;

void LiveTimeSynchronizer::synchronize(const URI& timeServerUri, SuccessCallback onSuccess,
                                       FailureCallback onFailure) {
  synchronize(
      std::vector<LiveTimeSource>{{LiveTimeSource::Kind::kHttpIso, timeServerUri.toString()}},
      std::move(onSuccess), std::move(onFailure));
}

void LiveTimeSynchronizer::synchronize(std::vector<LiveTimeSource> sources,
                                       SuccessCallback onSuccess, FailureCallback onFailure) {
  // Fails here, before anything starts, for a synchronizer without an owner.
  (void)shared_from_this();
  mOnSuccess = std::move(onSuccess);
  mOnFailure = std::move(onFailure);
  mSources = std::move(sources);
  mNext = 0;
  mLastError = Error(Error::kNoError);
  tryNext();
}

void LiveTimeSynchronizer::tryNext() {
  mServerTimeMs = -1;
  std::shared_ptr<LiveTimeSynchronizer> self = shared_from_this();
  if (mNext >= mSources.size()) {
    ENGINE_LOG(warning) << "No server time source of the live stream answered (" << mSources.size()
                        << " listed); the local clock is used";
    // The last source's failure; a status without a transport error reads as
    // no error, as one time request's failure always has.
    const Error error = mSources.empty() ? Error(Error::kNetworkRequestFailed) : mLastError;
    const int64_t local = mClock.wallMillis();
    if (mOnFailure) mOnFailure(error, local);
    return;
  }
  const LiveTimeSource& source = mSources[mNext];
  switch (source.kind) {
    case LiveTimeSource::Kind::kDirect:
      // Answered on the IO pool, as every other source is.
      Dispatcher::post(Dispatcher::kIOThread, [self] {
        const int64_t server = parseIsoTime(self->mSources[self->mNext].value);
        if (server < 0) {
          ENGINE_LOG(error) << "Fail to get server time. The manifest's time is not a time: "
                            << Masked::text(self->mSources[self->mNext].value);
          self->failSource(Error(Error::kManifestParsingFailed));
          return;
        }
        const int64_t local = self->mClock.wallMillis();
        self->succeed(local - server, local);
      });
      return;
    case LiveTimeSource::Kind::kNtp:
      Dispatcher::post(Dispatcher::kIOThread, [self] {
        auto query = std::make_shared<NtpQuery>(self->mClock);
        self->mNtp = query;
        if (!query->send(self->mSources[self->mNext].value)) {
          self->onNtpAnswer(false, 0, 0);
          return;
        }
        NtpQuery::await(query, [self](bool answered, int64_t deltaMs, int64_t localMs) {
          self->onNtpAnswer(answered, deltaMs, localMs);
        });
      });
      return;
    case LiveTimeSource::Kind::kHttpHead:
      Http::head(Http::Request(URI(source.value)),
                 std::static_pointer_cast<Http::ResponseBodyHandler>(self), Http::kRequestIdHeader,
                 std::make_unique<Http::StreamingRetryPolicy>(kTimeSyncBudgetMs));
      return;
    case LiveTimeSource::Kind::kHttpIso:
    case LiveTimeSource::Kind::kHttpNtp:
      Http::get(Http::Request(URI(source.value)),
                std::static_pointer_cast<Http::ResponseBodyHandler>(self), Http::kRequestIdHeader,
                std::make_unique<Http::StreamingRetryPolicy>(kTimeSyncBudgetMs));
      return;
  }
}

void LiveTimeSynchronizer::succeed(int64_t deltaMs, int64_t localMs) {
  mNtp.reset();
  if (mOnSuccess) mOnSuccess(deltaMs, localMs);
}

void LiveTimeSynchronizer::failSource(const Error& error) {
  mNtp.reset();
  mLastError = error;
  ++mNext;
  tryNext();
}

void LiveTimeSynchronizer::onNtpAnswer(bool answered, int64_t deltaMs, int64_t localMs) {
  if (answered) {
    succeed(deltaMs, localMs);
  } else {
    failSource(Error(Error::kNetworkRequestFailed));
  }
}

void LiveTimeSynchronizer::onHeaders(const Http::Request& /*request*/,
                                     const Http::HeaderMap& headers) {
  if (mNext >= mSources.size() || mSources[mNext].kind != LiveTimeSource::Kind::kHttpHead) return;
  const auto date = headers.find("Date");
  if (date == headers.end()) return;
  const int64_t server = parseHttpDate(date->second);
  // The header counts whole seconds: the server's time lies somewhere in
  // the second it names. Its start is taken, the one time of that second
  // that is never ahead of the server: a clock read ahead asks for segments
  // before they exist, where one read behind only starts a little further
  // from the live edge.
  mServerTimeMs = server < 0 ? -1 : server;
}

void LiveTimeSynchronizer::onBody(const Http::Request& request, const std::string& body) {
  if (body.empty() || mNext >= mSources.size()) return;
  const LiveTimeSource::Kind kind = mSources[mNext].kind;
  if (kind == LiveTimeSource::Kind::kHttpNtp) {
    // Eight bytes: seconds and fraction since 1900, most significant first.
    mServerTimeMs =
        body.size() == 8
            ? fromNtpStamp(readStamp(reinterpret_cast<const unsigned char*>(body.data())))
            : -1;
    return;
  }
  if (kind != LiveTimeSource::Kind::kHttpIso) return;
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
  mServerTimeMs = parseIsoTime(body);
}

void LiveTimeSynchronizer::onComplete(const Http::Request& /*request*/,
                                      const Http::Response& response) {
  const int64_t local = mClock.wallMillis();
  if (Http::isSuccess(response.statusCode, response.error) && mServerTimeMs != -1) {
    succeed(local - mServerTimeMs, local);
    return;
  }
  ENGINE_LOG(error) << "Fail to get server time. http_status=" << response.statusCode
                    << ", Response=" << Http::responseSummary(response);
  if (mNext < mSources.size()) {
    ENGINE_LOG(info) << "The " << timeSourceKindName(mSources[mNext].kind) << " time source "
                     << Http::loggableUrl(mSources[mNext].value) << " gave no time";
  }
  // A status alone must still read as a failure to the caller.
  failSource(response.error.isError() ? response.error
                                      : Http::errorFromStatus(response.statusCode));
}

}  // namespace plenkor
