/*
 * Exercises the settings store behind Config: creating it, loading from a file or a string,
 * writing back, stamping the time and shutting down. A file load sets the path, and a later string
 * load applies the received tree, stamps it and writes it to that path, so the order of loads in a
 * test decides which file changes. All of this state is shared through static calls. Results are
 * checked three ways: by typed reads, by parsing the file on disk independently, and by comparing
 * captured log messages.
 */
#include "config/ConfigFixture.h"
#include "support/LogCapture.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"

#include <plenkor/ClientInfo.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::ConfigFixture;
using test::configMessages;

namespace props = boost::property_tree;

// Reads the file without going through Config, so a test sees what is on disk and not what the
// store holds in memory. read_json throws on a missing or malformed file, which fails the calling
// test.
props::ptree parseFile(const std::string& path) {
  props::ptree tree;
  props::read_json(path, tree);
  return tree;
}

// Whole seconds since 1970, the unit of the stored time stamp, so the two can be compared
// directly.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// directory_iterator gives no fixed order, so the result can be compared directly only while at
// most one name is expected.
std::vector<std::string> filesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SettingsStoreTest : public ConfigFixture {};

TEST_F(SettingsStoreTest, MissingFileLeavesDefaultsAndTheNextReceivedConfigurationCreatesIt) {
  LogCapture log;
  const std::string path = pathOf("settings.json");
  Config::initialize();

  // The load fails, yet the path is remembered; that is what lets the string load below create the
  // file.
  EXPECT_FALSE(Config::loadFromFile(path));
  EXPECT_EQ(configMessages(log),
            std::vector<std::string>{"JSON parse error when loading from file (" + path +
                                     "): " + path + ": cannot open file"});
  EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.maxSize", 44u), 44u);

  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"frameQueue": {"maxSize": 60}}})"));
  EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.maxSize", 44u), 60u);
  const props::ptree written = parseFile(path);
  EXPECT_EQ(written.get<std::string>("zarnel.frameQueue.maxSize"), "60");
}

TEST_F(SettingsStoreTest, LoadReplacesTheWholeTreeAndAFailedLoadKeepsIt) {
  LogCapture log;
  loadSettings(R"({"zarnel": {"a": "1", "b": "2"}})");
  // The two files share only "b". If loads were merged, "a" would still read as "1" after this
  // one.
  loadSettings(R"({"zarnel": {"b": "3"}})", "second.json");
  EXPECT_EQ(Config::get<std::string>("zarnel.a", "absent"), "absent");
  EXPECT_EQ(Config::get<std::string>("zarnel.b", "absent"), "3");

  // Not JSON: the previous settings stay, but the path is taken, so that a
  // received configuration later goes to the file the host named.
  const std::string broken = pathOf("broken.json");
  writeFile(broken, "{\"zarnel\": ");
  EXPECT_FALSE(Config::loadFromFile(broken));
  EXPECT_EQ(Config::get<std::string>("zarnel.b", "absent"), "3");
  ASSERT_EQ(configMessages(log).size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The "(1)" is the
  // line of the parse error, and the parser's own wording after it is left open.
  EXPECT_EQ(configMessages(log)[0].rfind(
                "JSON parse error when loading from file (" + broken + "): " + broken + "(1): ", 0),
            0u)
      << configMessages(log)[0];

  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"c": "4"}})"));
  EXPECT_EQ(parseFile(broken).get<std::string>("zarnel.c"), "4");
}

TEST_F(SettingsStoreTest, AFileWithoutEngineKeysLoadsAndReadsGiveDefaults) {
  loadSettings(R"({"someone-else": {"setting": true}})");
  EXPECT_EQ(Config::get<int32_t>("zarnel.network.timeoutSeconds", 10), 10);
  EXPECT_TRUE(Config::getModifiedTime().is_not_a_date_time());
}

TEST_F(SettingsStoreTest, ReceivedConfigurationReplacesTheFileAndCarriesItsTimestamp) {
  const std::string path = loadSettings(R"({"zarnel": {"hostOnly": "1", "kept": "no"}})");
  ::chmod(path.c_str(), 0640);

  // The clock is read on both sides of the load, so the stamp must lie between the two readings
  // even if a second passes during the call.
  const int64_t before = unixNow();
  ASSERT_TRUE(Config::loadFromString(R"({
    "zarnel": {"frameQueue": {"maxSize": 60}, "belvo": {"endpoint": "https://cfg.example.invalid/q"}},
    "belvo_retrieval_timestamp": {"nested": "stale"}
  })"));
  const int64_t after = unixNow();

  // The raw text is needed beside the parsed tree: after parsing, 60 and "60" are the same string,
  // so only the text can show the quotes.
  const std::string text = readFile(path);
  const props::ptree written = parseFile(path);
  // Exactly the received configuration and the time stamp; the host's own
  // settings are gone.
  EXPECT_EQ(written.size(), 2u);
  // The host's file had this member and the received text does not, so finding it would mean the
  // two were merged.
  EXPECT_FALSE(written.get_child_optional("zarnel.hostOnly"));
  EXPECT_EQ(written.get<std::string>("zarnel.frameQueue.maxSize"), "60");
  EXPECT_EQ(written.get<std::string>("zarnel.belvo.endpoint"), "https://cfg.example.invalid/q");
  // A quoted decimal at the top level; the received member is overwritten.
  const int64_t stamp = std::stoll(written.get<std::string>("belvo_retrieval_timestamp"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_NE(text.find("\"belvo_retrieval_timestamp\": \"" + std::to_string(stamp) + "\""),
            std::string::npos)
      << text;
  // Numbers come back as strings, indented, with a trailing newline.
  EXPECT_NE(text.find("\"maxSize\": \"60\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  EXPECT_EQ(Config::get<int64_t>("belvo_retrieval_timestamp", 0), stamp);
  EXPECT_EQ(Config::getModifiedTime(), boost::posix_time::from_time_t(static_cast<time_t>(stamp)));

  // The replacement kept the file's permissions and left nothing beside it.
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission bits,
  // which were set to 0640 before the load.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // A temporary file left over from the replacement would show up here as a second name.
  EXPECT_EQ(filesIn(mDirectory), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsStoreTest, RefusedConfigurationsLeaveSettingsAndFileUntouched) {
  const std::string path = loadSettings(R"({"zarnel": {"frameQueue": {"maxSize": 60}}})");
  // 61 differs from the first file's 60 and from the read default 44, so the check in the loop can
  // tell which source a value came from.
  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"frameQueue": {"maxSize": 61}}})"));
  const std::string before = readFile(path);

  // A complete object followed by more text is refused as a whole; the valid beginning is not
  // applied.
  const std::vector<std::string> refused = {
      "",
      "not json",
      "{\"zarnel\": ",
      "{\"a\": 1} trailing",
      "{'a': 1}",
      // Deep enough to overflow a thread's stack in a recursive reader.
      std::string(200000, '['),
      "{\"a\": " + std::string(100000, '{'),
  };
  for (const std::string& text : refused) {
    // Cut to 40 characters, because some of these texts are 100000 brackets or longer.
    SCOPED_TRACE(text.substr(0, 40));
    // A new capture for each text, so that the count of one message covers this load alone.
    LogCapture log;
    EXPECT_FALSE(Config::loadFromString(text));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(Config::get<uint32_t>("zarnel.frameQueue.maxSize", 44u), 61u);
    const std::vector<std::string> messages = configMessages(log);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("JSON parse error when loading from string: ", 0), 0u)
        << messages[0];
  }

  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(Config::loadFromString("{\"a\": \"" + std::string(5000, '[') + "\"}"));
}

TEST_F(SettingsStoreTest, DeeplyNestedSettingsFileIsRefused) {
  const std::string path = pathOf("deep.json");
  // The file reader needs the same protection as the string reader: 200000 open brackets must give
  // false, not a crash.
  writeFile(path, std::string(200000, '['));
  Config::initialize();
  EXPECT_FALSE(Config::loadFromFile(path));
}

TEST_F(SettingsStoreTest, ModifiedTimeIsAbsentUntilAConfigurationIsApplied) {
  Config::initialize();
  EXPECT_TRUE(Config::getModifiedTime().is_not_a_date_time());

  struct Case {
    std::string stored;
    bool isTime;
  };
  // Zero counts as no time, and it is also what resetModifiedTime stores. Negative values are real
  // times: -86400 is one day before 1970 began. 99999999999999 seconds is over three million
  // years, far past the year 9999 where Boost's dates end.
  const std::vector<Case> cases = {{"\"0\"", false},
                                   {"\"abc\"", false},
                                   {"\"1700000000\"", true},
                                   {"1700000000", true},
                                   {"\"-86400\"", true},
                                   // Beyond any representable date.
                                   {"\"99999999999999\"", false},
                                   {"\"-99999999999999\"", false},
                                   {"\"9223372036854775807\"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    loadSettings("{\"belvo_retrieval_timestamp\": " + c.stored + "}");
    const boost::posix_time::ptime time = Config::getModifiedTime();
    EXPECT_EQ(!time.is_not_a_date_time(), c.isTime);
  }
  loadSettings(R"({"belvo_retrieval_timestamp": "1700000000"})");
  // 1700000000 is 19675 days of 86400 seconds plus 80000 seconds. The days lead to 14 November
  // 2023, and 80000 seconds are 22 hours, 13 minutes and 20 seconds, in UTC.
  EXPECT_EQ(Config::getModifiedTime(),
            boost::posix_time::ptime(boost::gregorian::date(2023, 11, 14),
                                     boost::posix_time::time_duration(22, 13, 20)));
}

TEST_F(SettingsStoreTest, ResetModifiedTimeWritesZero) {
  const std::string path = loadSettings(R"({"zarnel": {"a": "1"}})");
  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "2"}})"));
  // Makes sure there is a stamp to clear; without it the check after the reset could pass for no
  // reason.
  ASSERT_FALSE(Config::getModifiedTime().is_not_a_date_time());

  Config::resetModifiedTime();
  EXPECT_TRUE(Config::getModifiedTime().is_not_a_date_time());
  // The reset reaches the file as well as the memory. The member stays, with the text "0", and the
  // other settings are kept.
  const props::ptree written = parseFile(path);
  EXPECT_EQ(written.get<std::string>("belvo_retrieval_timestamp"), "0");
  EXPECT_EQ(written.get<std::string>("zarnel.a"), "2");
}

TEST_F(SettingsStoreTest, UnwritableFileIsReportedAndTheNewSettingsStillApply) {
  LogCapture log;
  Config::initialize();
  // The folder does not exist, so the load cannot open the file and the later write to the same
  // path fails too.
  const std::string path = pathOf("missing-folder/settings.json");
  EXPECT_FALSE(Config::loadFromFile(path));

  // The return value tells whether the text was applied, not whether it reached the disk, so it is
  // true although the write fails.
  EXPECT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "1"}})"));
  EXPECT_EQ(Config::get<std::string>("zarnel.a", ""), "1");
  const std::vector<std::string> messages = configMessages(log);
  // The first message belongs to the failed load above, the second to the failed write.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Failed to write config to file: <unspecified file>: write error");
  // Writing does not create missing folders on the way to the file.
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "missing-folder"));

  // Never loaded from a file: there is no path to write to.
  Config::shutdown();
  // The path went away with the old store, so the new one has none until a file load names it.
  Config::initialize();
  EXPECT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "1"}})"));
  EXPECT_EQ(configMessages(log).back(),
            "Failed to write config to file: <unspecified file>: write error");
}

TEST_F(SettingsStoreTest, PathWithANulByteIsNeverShortened) {
  Config::initialize();
  const std::string real = pathOf("settings.json");
  writeFile(real, R"({"zarnel": {"a": "1"}})");
  // The count constructor keeps the NUL as an ordinary character of the string. A C-style open
  // would stop there and read settings.json, which exists, so the load would wrongly succeed.
  EXPECT_FALSE(Config::loadFromFile(real + std::string(1, '\0') + "ignored"));
  EXPECT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "2"}})"));
  // Still "1": the received configuration was not written to the shortened path either.
  EXPECT_EQ(parseFile(real).get<std::string>("zarnel.a"), "1");
}

TEST_F(SettingsStoreTest, LifeCycleKeepsTheStoreUntilShutdown) {
  loadSettings(R"({"zarnel": {"a": "1"}})");
  // true and 0 are the opposite of what a fresh store answers, false and 1, so the checks below
  // cannot pass on a store that was silently recreated.
  Config::setStreamingConcurrencyCheck(true);
  Config::setAuthStrategy(0);

  // A second initialize must keep the existing store; a new one would have lost "a".
  Config::initialize();
  EXPECT_EQ(Config::get<std::string>("zarnel.a", ""), "1");

  // Values outside the tree survive loads.
  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"b": "2"}})"));
  EXPECT_TRUE(Config::isStreamingConcurrencyCheckEnabled());
  EXPECT_EQ(Config::getAuthStrategy(), 0);

  Config::shutdown();
  EXPECT_FALSE(Config::isInitialized());
  // A repeated shutdown must be accepted and change nothing.
  Config::shutdown();
  EXPECT_FALSE(Config::isInitialized());
}

// Every operation of a store that does not exist: its message (or none) and
// its answer.
TEST_F(SettingsStoreTest, OperationsWithoutAStoreLogAndAnswerFixedValues) {
  // Each call checks its own answer inside the lambda, while the loop below checks what was
  // logged. No call creates a store, so the order of the cases does not matter.
  struct Case {
    const char* operation;
    std::function<void()> call;
    std::string message;  // empty: nothing is logged
  };
  // Several lambdas capture this by reference, so it is declared before the table and outlives it.
  const ServiceEndpoints record("customer", "type", "device", "MKT-US", "US", "1.0", false);
  const std::vector<Case> cases = {
      {"loadFromFile", [&] { EXPECT_FALSE(Config::loadFromFile(pathOf("s.json"))); },
       "Attempted to load Config from file into an uninitialized instance."},
      {"loadFromString", [] { EXPECT_FALSE(Config::loadFromString("{}")); },
       "Attempted to load Config from string into an uninitialized instance."},
      {"writeToFile", [] { Config::writeToFile(); },
       "Attempted to write uninitialized Config to file."},
      {"getModifiedTime", [] { EXPECT_TRUE(Config::getModifiedTime().is_not_a_date_time()); }, ""},
      {"resetModifiedTime", [] { Config::resetModifiedTime(); },
       "Attempted to reset the Config modified time on an uninitialized instance."},
      {"setStreamingConcurrencyCheck", [] { Config::setStreamingConcurrencyCheck(false); },
       "Attempted to set streaming concurrency check on an uninitialized instance."},
      {"isStreamingConcurrencyCheckEnabled",
       [] { EXPECT_TRUE(Config::isStreamingConcurrencyCheckEnabled()); },
       "Attempted to check streaming concurrency config on an uninitialized instance."},
      {"setAuthStrategy", [] { Config::setAuthStrategy(0); },
       "Attempted to set auth strategy on an uninitialized instance"},
      {"getAuthStrategy", [] { EXPECT_EQ(Config::getAuthStrategy(), 1); },
       "Attempted to get auth strategy on an uninitialized instance."},
      {"startConfigUpdater", [&] { Config::startConfigUpdater(ClientInfo{}, record); }, ""},
      {"update", [] { Config::update(); }, "Attempted to update uninitialized Config."},
      {"setVexlConfig",
       [&] { EXPECT_EQ(Config::setVexlConfig(record), Error::kEngineNotInitialized); },
       "Attempted to set Vexl Config on an uninitialized instance."},
      {"getEndpoints", [] { EXPECT_TRUE(Config::getEndpoints().vexlEndpoint.isEmpty()); }, ""},
      {"getSupportedMarketplaceIds",
       [] { EXPECT_EQ(Config::getSupportedMarketplaceIds().size(), 12u); }, ""},
      {"shutdown", [] { Config::shutdown(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    LogCapture log;
    c.call();
    // An empty message becomes an empty list, so a call that should be silent fails on any
    // settings message.
    const std::vector<std::string> expected =
        c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
    EXPECT_EQ(configMessages(log), expected);
  }
  // None of the calls, the load and the write included, may leave a file behind.
  EXPECT_TRUE(filesIn(mDirectory).empty());
}

TEST_F(SettingsStoreTest, AuthStrategyAndConcurrencyFlagOfAFreshStore) {
  Config::initialize();
  // A fresh store answers false, but without a store the same call answers true, so callers see
  // the flag change when the store is created.
  EXPECT_FALSE(Config::isStreamingConcurrencyCheckEnabled());
  EXPECT_EQ(Config::getAuthStrategy(), 1);
  Config::setAuthStrategy(7);
  // 7 comes back unchanged: the setter does not limit the value to 0 or 1.
  EXPECT_EQ(Config::getAuthStrategy(), 7);
}

TEST_F(SettingsStoreTest, StartingAndStoppingTheUpdaterLogsNoSettingsMessage) {
  LogCapture log;
  loadSettings("{}");
  const ServiceEndpoints record("customer", "type", "device", "MKT-US", "US", "1.0", false);
  Config::startConfigUpdater(ClientInfo{"v", "os", "desc", "cat"}, record);
  // The shutdown follows the start at once, so it has to cope with an updater that has barely
  // begun.
  Config::shutdown();
  EXPECT_TRUE(configMessages(log).empty());
}

}  // namespace
}  // namespace plenkor
