#include "config/Config.h"

#include "config/ConfigUpdater.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/ConfigModifiedEvent.h"
#include "core/CoreSettings.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadSafety.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace plenkor {

namespace pt = boost::property_tree;

namespace {

using ExclusiveLock = ScopedLock<WriterFirstMutex>;
using SharedLock = ScopedSharedLock<WriterFirstMutex>;

// The engine's authentication mode until the engine's init sets it: the same
// answer as without a store.
constexpr int32_t kDefaultAuthStrategy = 1;

// Deeper texts are refused before parsing: the JSON reader descends
// recursively, and a few hundred thousand brackets from outside would
// overflow the thread's stack. Real settings are a handful of levels deep.
constexpr int kMaxJsonNesting = 512;

// Seconds since 1970 that a ptime can hold (years 1400 to 9999); anything
// else in the settings is no time at all.
constexpr int64_t kEarliestModifiedTime = -17987443200;
constexpr int64_t kLatestModifiedTime = 253402300799;

// Throws the reader's own error, with its line, for a text nested deeper
// than kMaxJsonNesting.
void checkNesting(const std::string& text) {
  int depth = 0;
  unsigned long line = 1;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (c == '\n') ++line;
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonNesting) throw pt::json_parser_error("nesting too deep", "", line);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

pt::ptree parseJson(const std::string& text) {
  checkNesting(text);
  std::istringstream in(text);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

// Reads like the JSON reader given a file name, with the same error texts.
pt::ptree parseJsonFile(const std::string& path) {
  // A NUL byte would silently name a shorter path.
  if (path.find('\0') != std::string::npos)
    throw pt::json_parser_error("cannot open file", path, 0);
  std::ifstream file(path);
  if (!file) throw pt::json_parser_error("cannot open file", path, 0);
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return parseJson(text.str());
  } catch (const pt::json_parser_error& e) {
    throw pt::json_parser_error(e.message(), path, e.line());
  }
}

// What the JSON writer reports for a stream that failed.
pt::json_parser_error writeError() { return pt::json_parser_error("write error", "", 0); }

bool writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

void syncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Links followed from one settings path before it counts as a loop.
constexpr int kMaxLinkHops = 40;

// The file a settings path names, symbolic links followed to their end: the
// host's own file is rewritten, never the link replaced by a copy.
std::filesystem::path resolveLinks(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error)))
      return current;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) throw writeError();
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw writeError();
}

// Rewrites an existing file through its own descriptor, for a folder in which
// no new file can be made: the new text from the start, then the file cut to
// its length and synced.
void overwriteFile(const std::filesystem::path& target, const std::string& text) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw writeError();
  bool ok = writeAll(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw writeError();
}

// Replaces the file's contents as one step: the text goes to a new file in the
// same folder, reaches the disk, and is renamed over the target. A crash at
// any point leaves either the old file or the new one, never a torn one.
// Where the folder takes no new file, the file itself is rewritten in place.
void replaceFile(const std::string& path, const std::string& text) {
  if (path.empty() || path.find('\0') != std::string::npos) throw writeError();
  const std::filesystem::path target = resolveLinks(path);
  if (!target.has_filename()) throw writeError();

  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(sequence++) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    overwriteFile(target, text);
    return;
  }

  // The new file takes the old one's permissions; a first file gets the
  // process's default ones.
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(fd, existing.st_mode & 07777);
  }
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw writeError();
  }
  syncDirectory(target.parent_path());
}

// A received configuration may carry the key itself, even as an object;
// whatever it holds is replaced.
void setModifiedTime(pt::ptree& tree, int64_t seconds) {
  const std::string value = std::to_string(seconds);
  auto found = tree.find(Config::kModifiedTimeKey);
  if (found != tree.not_found() && found->second.empty()) {
    found->second.data() = value;
    return;
  }
  tree.erase(Config::kModifiedTimeKey);
  tree.push_back(pt::ptree::value_type(Config::kModifiedTimeKey, pt::ptree(value)));
}

int64_t currentUnixSeconds() { return systemClock().wallSeconds(); }

boost::posix_time::ptime modifiedTimeFromSeconds(int64_t seconds) {
  if (seconds == 0 || seconds < kEarliestModifiedTime || seconds > kLatestModifiedTime) {
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::seconds(seconds);
}

// Whether the text, after leading white space, starts with a digit or a sign.
bool beginsAsNumber(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    return (c >= '0' && c <= '9') || c == '+' || c == '-';
  }
  return false;
}

// Reads the whole text as one value in the classic conventions: leading and
// trailing white space allowed, anything else after the value refused.
template <typename T>
std::optional<T> convert(const std::string& text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    // A stream reads a uint8 as one character; it is a number here.
    std::optional<uint32_t> wide = convert<uint32_t>(text);
    if (!wide || *wide > 255) return std::nullopt;
    return static_cast<uint8_t>(*wide);
  } else {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    if constexpr (std::is_same_v<T, bool>) {
      // A text that begins as a number is read as one (only 0 and 1 pass);
      // any other is read as the words "true" and "false".
      if (!beginsAsNumber(text)) in.setf(std::ios_base::boolalpha);
    }
    in >> value;
    if (!in.eof()) in >> std::ws;
    if (in.fail() || in.bad() || in.get() != std::char_traits<char>::eof()) return std::nullopt;
    return value;
  }
}

constexpr std::array<URI ServiceEndpoints::*, ServiceEndpoints::kServiceCount> kEndpointFields = {
    &ServiceEndpoints::vexlEndpoint,     &ServiceEndpoints::brivoEndpoint,
    &ServiceEndpoints::nevrinV2Endpoint, &ServiceEndpoints::nevrinV3Endpoint,
    &ServiceEndpoints::quolEndpoint,     &ServiceEndpoints::kolvastEndpoint,
    &ServiceEndpoints::voskEndpoint};

struct PrefixField {
  std::string ServiceEndpoints::*field;
  const settings::Setting<std::string>* setting;
};

constexpr std::array<PrefixField, ServiceEndpoints::kServiceCount> kPrefixFields = {{
    {&ServiceEndpoints::vexlTargetValuePrefix, &settings::kVexlTvnTargetValuePrefix},
    {&ServiceEndpoints::brivoTargetValuePrefix, &settings::kBrivoTargetValuePrefix},
    {&ServiceEndpoints::nevrinV2TargetValuePrefix, &settings::kNevrinV2TargetValuePrefix},
    {&ServiceEndpoints::nevrinV3TargetValuePrefix, &settings::kNevrinV3TargetValuePrefix},
    {&ServiceEndpoints::quolTargetValuePrefix, &settings::kQuolTargetValuePrefix},
    {&ServiceEndpoints::kolvastTargetValuePrefix, &settings::kKolvastTargetValuePrefix},
    {&ServiceEndpoints::voskTargetValuePrefix, &settings::kVoskTargetValuePrefix},
}};

}  // namespace

// The store itself. Lock order: sCurrentLock before the others; endpointsLock
// before treeLock, never the reverse; fileWriteLock before treeLock. Nothing
// logs while holding treeLock: the first record builds the logger, which
// reads settings.
class Config::Store {
 public:
  static std::shared_ptr<Store> current() {
    SharedLock lock(sCurrentLock);
    return sCurrent;
  }

  // The store, or none after logging the operation's message.
  static std::shared_ptr<Store> currentOrReport(const char* message) {
    std::shared_ptr<Store> store = current();
    if (!store) {
      ENGINE_LOG(error) << message;
    }
    return store;
  }

  template <typename T>
  std::optional<T> read(const std::string& key, char separator) const PLENKOR_EXCLUDES(treeLock) {
    SharedLock lock(treeLock);
    return lookupLocked<T>(key, separator);
  }

  template <typename T>
  T get(const settings::Setting<T>& setting) const {
    std::optional<T> value = read<T>(setting.key, '.');
    return value ? *std::move(value) : T(setting.defaultValue);
  }

  void replaceTree(pt::ptree& fresh) PLENKOR_EXCLUDES(treeLock) {
    ExclusiveLock lock(treeLock);
    tree.swap(fresh);
  }

  void writeToFile() PLENKOR_EXCLUDES(treeLock);
  void update() PLENKOR_EXCLUDES(endpointsLock, treeLock);

  // The one process-wide store. Every operation works on its own copy of the
  // reference, or holds sCurrentLock shared, so the store outlives the
  // operations that reached it.
  static std::shared_ptr<Store> sCurrent PLENKOR_GUARDED_BY(sCurrentLock);
  static WriterFirstMutex sCurrentLock;

  pt::ptree tree PLENKOR_GUARDED_BY(treeLock);
  std::string settingsFilePath PLENKOR_GUARDED_BY(treeLock);
  ServiceEndpoints endpoints PLENKOR_GUARDED_BY(endpointsLock);
  std::atomic<bool> streamingConcurrencyCheck{false};
  mutable WriterFirstMutex treeLock;
  mutable WriterFirstMutex endpointsLock;
  const std::shared_ptr<ConfigUpdater> updater = std::make_shared<ConfigUpdater>();
  std::atomic<int32_t> authStrategy{kDefaultAuthStrategy};
  // Serialises writers, so the file always ends with the last tree written.
  Mutex fileWriteLock;

 private:
  // Lookup and conversion alone.
  template <typename T>
  std::optional<T> lookupLocked(const std::string& key, char separator) const
      PLENKOR_REQUIRES_SHARED(treeLock) {
    // Only the separator splits a key: "zarnel::rocksdbDatabases" is one segment.
    boost::optional<const pt::ptree&> node = tree.get_child_optional(pt::path(key, separator));
    if (!node) return std::nullopt;
    return convert<T>(node->data());
  }
};

std::shared_ptr<Config::Store> Config::Store::sCurrent;
WriterFirstMutex Config::Store::sCurrentLock;

void Config::Store::writeToFile() {
  MutexLock writing(fileWriteLock);
  try {
    std::string path;
    std::ostringstream text;
    {
      SharedLock lock(treeLock);
      path = settingsFilePath;
      pt::write_json(text, tree, true);
    }
    replaceFile(path, text.str());
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Failed to write config to file: " << e.what();
  }
}

void Config::Store::update() {
  enum class Outcome { kResolved, kNoMarketplace, kUnknownMarketplace };
  Outcome outcome = Outcome::kResolved;
  std::string marketplaceId;
  {
    ExclusiveLock lock(endpointsLock);
    endpoints.kolvastGlobalEndpoint = URI(get(settings::kEndpointsKolvastGlobal));
    endpoints.kolvastGlobalTargetValuePrefix = get(settings::kKolvastTargetValuePrefix);

    marketplaceId = endpoints.marketplaceId;
    const ServiceEndpoints::Marketplace* row = ServiceEndpoints::findMarketplace(marketplaceId);
    if (marketplaceId.empty()) {
      outcome = Outcome::kNoMarketplace;
    } else if (row == nullptr) {
      outcome = Outcome::kUnknownMarketplace;
    } else {
      for (int service = 0; service < ServiceEndpoints::kServiceCount; ++service) {
        const std::string key = settings::kEndpointsKeyPrefix + marketplaceId + "." +
                                ServiceEndpoints::serviceName(ServiceEndpoints::Service(service));
        endpoints.*kEndpointFields[service] =
            URI(read<std::string>(key, '.').value_or(row->urls[service]));
      }
      for (const PrefixField& prefix : kPrefixFields) {
        endpoints.*prefix.field = get(*prefix.setting);
      }
      endpoints.appendMethodNameToEndpoint = get(settings::kVexlAppendMethodNameToEndpoint);
    }
  }
  if (outcome == Outcome::kNoMarketplace) {
    ENGINE_LOG(debug) << "The marketplace id hasn't been set yet";
  } else if (outcome == Outcome::kUnknownMarketplace) {
    ENGINE_LOG(error) << "The marketplace id " << marketplaceId
                      << " could not be found in the list of supported marketplaces";
  }
}

// ---------------------------------------------------------------------------
// Life cycle

namespace {

const CoreSettingsReader kCoreSettingsReader{
    [] { return settings::kLoggingEngineSeverity.get(); },
    [] { return settings::kLoggingFfmpegSeverity.get(); },
    [] { return settings::kDeviceThreadPriorityDifference.get(); },
};

}  // namespace

void Config::initialize() {
  // Core reads its few settings through this reader from now on.
  CoreSettings::install(&kCoreSettingsReader);
  if (Store::current()) return;
  auto fresh = std::make_shared<Store>();
  ExclusiveLock lock(Store::sCurrentLock);
  if (!Store::sCurrent) Store::sCurrent = std::move(fresh);
}

bool Config::isInitialized() { return Store::current() != nullptr; }

void Config::shutdown() {
  std::shared_ptr<Store> store = Store::current();
  if (!store) return;
  store->updater->stop();
  {
    ExclusiveLock lock(Store::sCurrentLock);
    if (Store::sCurrent == store) Store::sCurrent.reset();
  }
  // The store goes with the last reference, here or in an operation that
  // still runs.
}

// ---------------------------------------------------------------------------
// Loading and writing

bool Config::loadFromFile(const std::string& path) {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to load Config from file into an uninitialized instance.");
  if (!store) return false;
  pt::ptree fresh;
  std::string failure;
  try {
    fresh = parseJsonFile(path);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  {
    ExclusiveLock lock(store->treeLock);
    store->settingsFilePath = path;
    if (failure.empty()) store->tree.swap(fresh);
  }
  if (!failure.empty()) {
    ENGINE_LOG(error) << "JSON parse error when loading from file (" << path << "): " << failure;
    return false;
  }
  store->update();
  ConfigModifiedEvent::publish();
  return true;
}

bool Config::loadFromString(const std::string& configuration) {
  std::shared_ptr<Store> store = Store::currentOrReport(
      "Attempted to load Config from string into an uninitialized instance.");
  if (!store) return false;
  pt::ptree fresh;
  try {
    fresh = parseJson(configuration);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "JSON parse error when loading from string: " << e.what();
    return false;
  }
  setModifiedTime(fresh, currentUnixSeconds());
  store->replaceTree(fresh);
  store->writeToFile();
  store->update();
  ConfigModifiedEvent::publish();
  return true;
}

void Config::writeToFile() {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to write uninitialized Config to file.");
  if (!store) return;
  store->writeToFile();
}

boost::posix_time::ptime Config::getModifiedTime() {
  std::shared_ptr<Store> store = Store::current();
  if (!store) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  return modifiedTimeFromSeconds(store->get(settings::kBelvoRetrievalTimestamp));
}

void Config::resetModifiedTime() {
  std::shared_ptr<Store> store = Store::currentOrReport(
      "Attempted to reset the Config modified time on an uninitialized instance.");
  if (!store) return;
  {
    ExclusiveLock lock(store->treeLock);
    setModifiedTime(store->tree, 0);
  }
  store->writeToFile();
}

// ---------------------------------------------------------------------------
// Values outside the settings tree

void Config::setStreamingConcurrencyCheck(bool enabled) {
  std::shared_ptr<Store> store = Store::currentOrReport(
      "Attempted to set streaming concurrency check on an uninitialized instance.");
  if (!store) return;
  store->streamingConcurrencyCheck.store(enabled);
}

bool Config::isStreamingConcurrencyCheckEnabled() {
  std::shared_ptr<Store> store = Store::currentOrReport(
      "Attempted to check streaming concurrency config on an uninitialized instance.");
  if (!store) return true;
  return store->streamingConcurrencyCheck.load();
}

void Config::setAuthStrategy(const int32_t& strategy) {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to set auth strategy on an uninitialized instance");
  if (!store) return;
  store->authStrategy.store(strategy);
}

int32_t Config::getAuthStrategy() {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to get auth strategy on an uninitialized instance.");
  if (!store) return kDefaultAuthStrategy;
  return store->authStrategy.load();
}

void Config::startConfigUpdater(const ClientInfo& clientInfo, const ServiceEndpoints& endpoints) {
  std::shared_ptr<Store> store = Store::current();
  if (!store) return;
  store->updater->setClientAttributes(clientInfo, endpoints.customerId, endpoints.deviceTypeId,
                                      endpoints.deviceId, endpoints.marketplaceId,
                                      endpoints.musicTerritory);
  store->updater->start();
}

// ---------------------------------------------------------------------------
// Service endpoints

void Config::update() {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to update uninitialized Config.");
  if (!store) return;
  store->update();
}

Error Config::setVexlConfig(const ServiceEndpoints& endpoints) {
  std::shared_ptr<Store> store =
      Store::currentOrReport("Attempted to set Vexl Config on an uninitialized instance.");
  if (!store) return Error(Error::kEngineNotInitialized);
  {
    ExclusiveLock lock(store->endpointsLock);
    store->endpoints = endpoints;
  }
  store->update();
  SharedLock lock(store->endpointsLock);
  return Error(store->endpoints.vexlEndpoint.isEmpty() ? Error::kUnknownMarketplace
                                                       : Error::kNoError);
}

ServiceEndpoints Config::getEndpoints() {
  std::shared_ptr<Store> store = Store::current();
  if (!store) return ServiceEndpoints();
  SharedLock lock(store->endpointsLock);
  return store->endpoints;
}

std::vector<std::string> Config::getSupportedMarketplaceIds() {
  return ServiceEndpoints::marketplaceIds();
}

// ---------------------------------------------------------------------------
// Typed reads

template <typename T>
std::optional<T> Config::read(const std::string& key, char separator) {
  // Holding the reference lock instead of copying the reference keeps
  // concurrent reads off the reference count.
  SharedLock lock(Store::sCurrentLock);
  if (!Store::sCurrent) return std::nullopt;
  return Store::sCurrent->read<T>(key, separator);
}

#define PLENKOR_SETTING_TYPE(T) template std::optional<T> Config::read<T>(const std::string&, char);
PLENKOR_SETTING_TYPE(std::string)
PLENKOR_SETTING_TYPE(bool)
PLENKOR_SETTING_TYPE(uint8_t)
PLENKOR_SETTING_TYPE(uint16_t)
PLENKOR_SETTING_TYPE(int32_t)
PLENKOR_SETTING_TYPE(uint32_t)
PLENKOR_SETTING_TYPE(int64_t)
PLENKOR_SETTING_TYPE(uint64_t)
PLENKOR_SETTING_TYPE(double)
#undef PLENKOR_SETTING_TYPE

}  // namespace plenkor
