#include "core/Log.h"

#include "core/Broker.h"
#include "core/ConfigModifiedEvent.h"
#include "core/Connection.h"
#include "core/CoreSettings.h"
#include "core/Dispatcher.h"
#include "core/Masked.h"
#include "core/MessageLoggedSignal.h"
#include "core/Mutex.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <cstdio>
#include <cstring>
#include <locale>
#include <utility>

namespace plenkor {

namespace blog = boost::log;

namespace logging {
std::atomic<int> gThreshold{severity::info};
}  // namespace logging

namespace {

BOOST_LOG_ATTRIBUTE_KEYWORD(severityValue, "Severity", blog::trivial::severity_level)
BOOST_LOG_ATTRIBUTE_KEYWORD(timeStampValue, "TimeStamp", boost::posix_time::ptime)

static_assert(static_cast<int>(blog::trivial::trace) == severity::trace &&
                  static_cast<int>(blog::trivial::debug) == severity::debug &&
                  static_cast<int>(blog::trivial::info) == severity::info &&
                  static_cast<int>(blog::trivial::warning) == severity::warning &&
                  static_cast<int>(blog::trivial::error) == severity::error &&
                  static_cast<int>(blog::trivial::fatal) == severity::fatal,
              "the engine's severities are the logging core's");

constexpr std::array<const char*, 6> kSeverityNames = {"trace",   "debug", "info",
                                                       "warning", "error", "fatal"};

struct FFmpegLevelName {
  const char* name;
  int level;
};
constexpr std::array<FFmpegLevelName, 9> kFFmpegLevelNames = {{
    {"trace", AV_LOG_TRACE},
    {"debug", AV_LOG_DEBUG},
    {"verbose", AV_LOG_VERBOSE},
    {"info", AV_LOG_INFO},
    {"warning", AV_LOG_WARNING},
    {"error", AV_LOG_ERROR},
    {"fatal", AV_LOG_FATAL},
    {"panic", AV_LOG_PANIC},
    {"quiet", AV_LOG_QUIET},
}};

constexpr std::size_t kFFmpegLineBytes = 1024;

// The logger once built and until it is destroyed; what the sink emits through.
std::atomic<Log*> gLog{nullptr};
// Set for good when the logger is destroyed at process exit, so that late
// records are dropped instead of building a second one.
std::atomic<bool> gLogDestroyed{false};

bool isSeverityValue(int value) { return value >= severity::trace && value <= severity::fatal; }

// Marks the records of the engine's own logger. The logging core is shared
// with the host and any other library in the process that uses it: the
// engine's sink takes only its own records, and the core's global filter is
// left to whoever else uses it.
const char kEngineRecordAttribute[] = "PlenkorEngineRecord";
BOOST_LOG_ATTRIBUTE_KEYWORD(engineRecordValue, kEngineRecordAttribute, bool)

// The engine sink's filter: the engine's records of a severity at or above
// the one threshold.
bool acceptsRecord(const blog::attribute_value_set& values) {
  if (!values[engineRecordValue]) return false;
  const auto level = values[severityValue];
  return level && static_cast<int>(*level) >= logging::gThreshold.load(std::memory_order_relaxed);
}

std::string formatTimeStamp(const boost::posix_time::ptime& stamp) {
  const boost::gregorian::date::ymd_type date = stamp.date().year_month_day();
  const boost::posix_time::time_duration time = stamp.time_of_day();
  const long long microseconds = static_cast<long long>(time.fractional_seconds()) * 1000000 /
                                 boost::posix_time::time_duration::ticks_per_second();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld",
                static_cast<int>(date.year), static_cast<int>(date.month),
                static_cast<int>(date.day), static_cast<int>(time.hours()),
                static_cast<int>(time.minutes()), static_cast<int>(time.seconds()), microseconds);
  return text;
}

// Local wall-clock time counted from 1970-01-01 00:00:00 of the same clock, so
// the local offset from UTC stays in the value.
std::int64_t listenerTime(const boost::posix_time::ptime& stamp) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (stamp - kEpoch).total_microseconds() / 1000;
}

// Formats each record the core accepted and emits it through the logger's
// signal, on the logging thread, inside the frontend's (recursive) lock.
class SinkBackend : public blog::sinks::basic_sink_backend<blog::sinks::synchronized_feeding> {
 public:
  void consume(const blog::record_view& record) {
    const auto stamp = record[timeStampValue];
    const auto level = record[severityValue];
    // Records of other code sharing the logging core may lack either.
    if (!stamp || !level || stamp->is_special() || !isSeverityValue(*level)) return;
    Log* log = gLog.load(std::memory_order_acquire);
    if (log == nullptr) return;

    static const std::string kNoText;
    const auto message = record[blog::expressions::smessage];
    const std::string& text = message ? message.get() : kNoText;
    const auto engineLevel = static_cast<severity::Level>(*level);

    std::string line;
    line.reserve(40 + text.size());
    line += '[';
    line += formatTimeStamp(*stamp);
    line += "] [";
    line += kSeverityNames[engineLevel];
    line += "] ";
    line += text;

    log->messageLogged(listenerTime(*stamp), Log::toPlayerLogLevel(engineLevel), text, line);
  }
};

using Sink = blog::sinks::synchronous_sink<SinkBackend>;

}  // namespace

struct Log::Core {
  blog::sources::severity_logger_mt<blog::trivial::severity_level> logger;
  // Boost.Log takes and hands back its sinks in Boost's own shared pointer.
  boost::shared_ptr<Sink> sink;
};

namespace logging {

Record::Record(severity::Level level, const char* file, int line) : mLevel(level) {
  // Log text reads the same whatever locale the host made global: no digit
  // grouping, '.' as the decimal point.
  mStream.imbue(std::locale::classic());
  mStream << '[' << file << ':' << line << "] ";
}

Record::~Record() {
  try {
    submit(mLevel, mStream.str());
  } catch (...) {
    // Logging never fails the statement that logs.
  }
}

namespace {

// No record grows past a few KB, whatever a statement streamed into it: a
// host's log is read line by line, and a record made of a hostile answer
// must not cost the engine or the host a copy of the answer.
constexpr size_t kRecordTextBytes = 3072;

std::string cappedText(const std::string& text) {
  size_t cut = kRecordTextBytes;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A C0 control byte or DEL, or the UTF-8 form of a C1 control (C2 80 to
// C2 9F): what a terminal acts on instead of showing.
size_t controlLength(const std::string& text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// A record is one line of plain text whatever a statement streamed into it:
// a line break, a carriage return or a terminal escape in a file name or an
// answer is written as an escape ("\n", "\r", "\t", "\x1b", "\u009b"),
// so it can neither split the record nor act on the host's terminal.
std::string withControlsEscaped(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && controlLength(text, at) == 0) ++at;
  if (at == text.size()) return text;
  std::string escaped = text.substr(0, at);
  escaped.reserve(text.size() + 16);
  static const char kHex[] = "0123456789abcdef";
  for (; at < text.size(); ++at) {
    const size_t length = controlLength(text, at);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      escaped += text[at];
    } else if (length == 2) {
      const auto code = static_cast<unsigned char>(text[at + 1]);
      escaped += "\\u00";
      escaped += kHex[code >> 4];
      escaped += kHex[code & 0xF];
      ++at;
    } else if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\r') {
      escaped += "\\r";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

}  // namespace

void submit(severity::Level level, const std::string& raw) noexcept {
  try {
    Log* log = Log::current();
    if (log == nullptr) return;
    const std::string text = withControlsEscaped(raw);
    if (text.size() > kRecordTextBytes) {
      log->push(level, cappedText(text));
    } else {
      log->push(level, text);
    }
  } catch (...) {
    // A record that cannot be delivered (a throwing slot, no memory) is
    // dropped: logging never fails the statement that logs.
  }
}

}  // namespace logging

// Construction takes no lock but the logging core's own and reads no settings,
// so that a first record made under some component's lock cannot deadlock; the
// settings and the subscription follow in completeStartup. Until then the
// thresholds are those an uninitialised settings store gives.
Log::Log()
    : mMessageLoggedStorage(std::make_unique<MessageLoggedSignal>()),
      messageLogged(*mMessageLoggedStorage),
      mCore(std::make_unique<Core>()),
      mFFmpegLogLevel(ffmpegLevelFromName(kDefaultLoggingFfmpegSeverity)),
      mLogLevel(PlayerLogLevel::Configured) {
  logging::gThreshold.store(severityFromName(kDefaultLoggingEngineSeverity),
                            std::memory_order_relaxed);
  av_log_set_level(mFFmpegLogLevel.load());
  mCore->logger.add_attribute(kEngineRecordAttribute, blog::attributes::constant<bool>(true));
  initSink();
  blog::core::get()->add_global_attribute("TimeStamp", blog::attributes::local_clock());
  gLog.store(this, std::memory_order_release);
  av_log_set_callback(&Log::onFFmpegLog);
}

// Retires the logger when static objects are destroyed at process exit.
class Log::Retirement {
 public:
  explicit Retirement(Log& log) : mLog(log) {}
  ~Retirement() { mLog.retire(); }
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;

 private:
  Log& mLog;
};

void Log::retire() {
  av_log_set_callback(nullptr);
  {
    // Waits for a record being consumed; later ones find no logger. The sink
    // itself stays registered with the logging core.
    auto backend = mCore->sink->locked_backend();
    gLog.store(nullptr, std::memory_order_release);
    gLogDestroyed.store(true, std::memory_order_release);
  }
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(mConnectionMutex);
    connection.swap(mConfigModifiedConnection);
  }
  connection.reset();
  messageLogged.disconnect_all_slots();
}

Log& Log::instance() {
  Log& log = built();
  log.completeStartup();
  return log;
}

Log& Log::built() {
  // Never freed (see retire): a late caller of instance() during static
  // destruction still finds a live object.
  static Log* const log = new Log();
  static const Retirement retirement(*log);
  return *log;
}

Log* Log::current() {
  if (Log* log = gLog.load(std::memory_order_acquire)) return log;
  if (gLogDestroyed.load(std::memory_order_acquire)) return nullptr;
  return &built();
}

void Log::completeStartup() {
  if (mStartupBegun.load(std::memory_order_acquire) || mStartupBegun.exchange(true)) return;
  // Retired at process exit: the settings and the Broker may be gone already.
  if (gLogDestroyed.load(std::memory_order_acquire)) return;
  loadSeverityFromConfig();
  // The Broker is made only at the engine's init, after the logger, and may be
  // replaced later: subscribe to each one as it comes (at once if one exists).
  Broker::whenInitialized([] {
    if (Log* log = gLog.load(std::memory_order_acquire)) log->subscribeToConfigChanges();
  });
}

void Log::subscribeToConfigChanges() {
  std::shared_ptr<Connection> connection = Broker::subscribe(
      ConfigModifiedEvent::kName,
      [](const AnyArgs&) {
        if (Log* log = gLog.load(std::memory_order_acquire)) log->onConfigModified();
      },
      Dispatcher::kMainThread);
  {
    MutexLock lock(mConnectionMutex);
    connection.swap(mConfigModifiedConnection);
  }
  // The previous subscription (to a replaced Broker) ends here, outside the lock.
}

void Log::initSink() {
  mCore->sink = boost::make_shared<Sink>();
  mCore->sink->set_filter(&acceptsRecord);
  blog::core::get()->add_sink(mCore->sink);
}

void Log::push(severity::Level level, const std::string& text) {
  blog::record record = mCore->logger.open_record(
      blog::keywords::severity = static_cast<blog::trivial::severity_level>(level));
  if (!record) return;
  blog::record_ostream stream(record);
  stream << text;
  stream.flush();
  mCore->logger.push_record(std::move(record));
}

PlayerLogLevel Log::getLogLevel() const { return mLogLevel.load(); }

void Log::setLogLevel(PlayerLogLevel level) {
  const int value = static_cast<int>(level);
  if (value < static_cast<int>(PlayerLogLevel::Trace) ||
      value > static_cast<int>(PlayerLogLevel::Configured)) {
    ENGINE_LOG(warning) << "Ignoring log level " << value << ": not between 0 and 6";
    return;
  }
  if (level == PlayerLogLevel::Configured) {
    {
      MutexLock lock(mLevelMutex);
      mLogLevel.store(level);
    }
    loadSeverityFromConfig();
    return;
  }
  MutexLock lock(mLevelMutex);
  mLogLevel.store(level);
  logging::gThreshold.store(toSeverity(level), std::memory_order_relaxed);
}

void Log::loadSeverityFromConfig() {
  // Read outside the level lock: the settings store takes its own lock.
  const severity::Level engineThreshold = severityFromName(CoreSettings::loggingEngineSeverity());
  const int ffmpegThreshold = ffmpegLevelFromName(CoreSettings::loggingFfmpegSeverity());

  MutexLock lock(mLevelMutex);
  // A level set by the host meanwhile takes precedence over the settings.
  if (mLogLevel.load() != PlayerLogLevel::Configured) return;
  logging::gThreshold.store(engineThreshold, std::memory_order_relaxed);
  av_log_set_level(ffmpegThreshold);
  mFFmpegLogLevel.store(ffmpegThreshold);
}

void Log::onConfigModified() {
  if (mLogLevel.load() == PlayerLogLevel::Configured) loadSeverityFromConfig();
}

int Log::getFFmpegLogLevel() {
  const Log* log = gLog.load(std::memory_order_acquire);
  return log != nullptr ? log->mFFmpegLogLevel.load(std::memory_order_relaxed) : AV_LOG_QUIET;
}

severity::Level Log::toSeverity(PlayerLogLevel level) {
  const int value = static_cast<int>(level);
  return isSeverityValue(value) ? static_cast<severity::Level>(value) : severity::info;
}

PlayerLogLevel Log::toPlayerLogLevel(severity::Level level) {
  const int value = static_cast<int>(level);
  return isSeverityValue(value) ? static_cast<PlayerLogLevel>(value) : PlayerLogLevel::Info;
}

severity::Level Log::severityFromName(const std::string& name) {
  for (std::size_t value = 0; value < kSeverityNames.size(); ++value) {
    if (name == kSeverityNames[value]) return static_cast<severity::Level>(value);
  }
  return severity::warning;
}

int Log::ffmpegLevelFromName(const std::string& name) {
  for (const FFmpegLevelName& entry : kFFmpegLevelNames) {
    if (name == entry.name) return entry.level;
  }
  return AV_LOG_FATAL;
}

// Each row of FFmpeg's levels logs through a statement of its own; levels
// between the rows (a context's level offset, for one) make no record.
void Log::onFFmpegLog(void* /*context*/, int level, const char* format, va_list args) {
  if (level > getFFmpegLogLevel()) return;
  // FFmpeg is handed bytes, never an address or a header: its lines carry
  // none, and go out whole.
  const std::string text = formatFFmpegLine(format, args);
  switch (level) {
    case AV_LOG_PANIC:
      ENGINE_LOG(fatal) << unmasked(text);
      break;
    case AV_LOG_FATAL:
      ENGINE_LOG(fatal) << unmasked(text);
      break;
    case AV_LOG_ERROR:
      ENGINE_LOG(error) << unmasked(text);
      break;
    case AV_LOG_WARNING:
      ENGINE_LOG(warning) << unmasked(text);
      break;
    case AV_LOG_INFO:
      ENGINE_LOG(info) << unmasked(text);
      break;
    case AV_LOG_VERBOSE:
      ENGINE_LOG(debug) << unmasked(text);
      break;
    case AV_LOG_DEBUG:
      ENGINE_LOG(trace) << unmasked(text);
      break;
    case AV_LOG_TRACE:
      ENGINE_LOG(trace) << unmasked(text);
      break;
    default:
      break;
  }
}

std::string Log::formatFFmpegLine(const char* format, va_list args) {
  std::string line = "FFmpeg: ";
  if (format == nullptr) return line;
  char buffer[kFFmpegLineBytes];
  va_list copy;
  va_copy(copy, args);
  const int written = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (written <= 0) return line;
  std::size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') --length;
  line.append(buffer, length);
  return line;
}

}  // namespace plenkor
