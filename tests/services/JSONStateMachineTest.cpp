// Walking parsed answers into records through the JSON state machinery.
#include "services/JSONStateMachine.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

struct Entry {
  std::string name;
  std::string count;
};

// Each object start on the root's own level uses this one target, while entries get targets of
// their own inside the vector.
struct Record {
  std::string id;
  std::string flag;
  std::string number;
  std::vector<Entry> entries;
  int endedObjects = 0;
};

class EntryState : public JSON::StringMapState<Entry> {
 public:
  // The mappings hold addresses inside the entry, so it must stay where it is for as long as this
  // state is in use.
  explicit EntryState(Entry* entry) : StringMapState(entry) {
    addMapping("name", &entry->name);
    addMapping("count", &entry->count);
  }
};

class EntriesState : public JSON::ArrayState<std::vector<Entry>> {
 public:
  using ArrayState::ArrayState;
  std::unique_ptr<JSON::State> StartObject() override {
    // The element is appended before its state is made, because the state points at it. A later
    // append may move the vector's storage, so one entry's state must be finished before the next
    // object starts. A null in the list starts no object and adds no element.
    mTarget->emplace_back();
    return std::make_unique<EntryState>(&mTarget->back());
  }
};

// The record needs an "id"; "entries" is a list of entries; the rest is skipped.
class RecordState : public JSON::StringMapState<Record> {
 public:
  explicit RecordState(Record* record) : StringMapState(record) {
    addMapping("id", &record->id);
    addMapping("flag", &record->flag);
    addMapping("number", &record->number);
  }
  std::unique_ptr<JSON::State> StartArray() override {
    // Only the member name seen last decides here; an array under another name gets the base
    // class's handling.
    if (mCurrentKey == "entries") return std::make_unique<EntriesState>(&mTarget->entries);
    return State::StartArray();
  }
  bool EndObject(rapidjson::SizeType) override {
    ++mTarget->endedObjects;
    // The result decides whether the walk goes on. An "id" given as an empty string is refused
    // just like a missing one.
    return !mTarget->id.empty();
  }
};

using RecordMachine = JSON::StateMachine<Record, RecordState>;

bool walk(const std::string& text, Record& record) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  EXPECT_FALSE(document.HasParseError()) << text;
  RecordMachine machine(&record);
  return machine.accept(document);
}

TEST(JSONStateMachineTest, FillsTheRecordAndSkipsWhatNobodyAskedFor) {
  Record record;
  ASSERT_TRUE(walk(R"({"id":"a","flag":true,"gone":null,"number":1.5,
                       "entries":[{"name":"x","count":7,"extra":{"id":"no"}},null,
                                  {"name":"y","count":-3000000000}],
                       "other":{"deep":[1,2,{"id":"ignored","entries":[{"name":"z"}]}]},
                       "id2":"b"})",
                   record));
  EXPECT_EQ("a", record.id);
  EXPECT_EQ("true", record.flag);
  EXPECT_EQ("1.5", record.number);
  // The list has three elements, but the null between the two objects makes no entry.
  ASSERT_EQ(2u, record.entries.size());
  EXPECT_EQ("x", record.entries[0].name);
  EXPECT_EQ("7", record.entries[0].count);
  EXPECT_EQ("y", record.entries[1].name);
  EXPECT_EQ("-3000000000", record.entries[1].count);
  // The entries, "extra", "other" and the objects inside it end on other states, so only the
  // outermost object is counted.
  EXPECT_EQ(1, record.endedObjects);
}

TEST(JSONStateMachineTest, ValuesOfEveryTypeBecomeText) {
  // The integers sit at the limits of their types: the largest unsigned 32-bit, the smallest
  // signed 64-bit and the largest unsigned 64-bit value. 0.1 shows doubles written with 17
  // significant digits.
  const struct {
    const char* value;
    const char* text;
  } cases[] = {{"\"s\"", "s"},
               {"true", "true"},
               {"false", "false"},
               {"7", "7"},
               {"-7", "-7"},
               {"4294967295", "4294967295"},
               {"-9223372036854775808", "-9223372036854775808"},
               {"18446744073709551615", "18446744073709551615"},
               {"1.5", "1.5"},
               {"0.1", "0.10000000000000001"},
               {"1e3", "1000"},
               {"null", "unchanged"}};
  for (const auto& c : cases) {
    Record record;
    // Preset so that the null row can tell a skipped value from one that was cleared.
    record.number = "unchanged";
    ASSERT_TRUE(walk(std::string(R"({"id":"a","number":)") + c.value + "}", record)) << c.value;
    EXPECT_EQ(c.text, record.number) << c.value;
  }
}

TEST(JSONStateMachineTest, RootsAndEndsDecideTheOutcome) {
  // "[]" and "null" pass without an "id" because the check sits in EndObject, which runs only when
  // an object ends.
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"id":"a"})", true},
      {R"({"flag":"x"})", false},  // the presence check at the end fails
      {"null", true},              // ignored, also at the root
      {"\"bare\"", false},         // a scalar root meets an empty stack
      {"7", false},
      {"true", false},
      {R"([{"id":"a"}])", true},  // an array start also pushes the root state
      {"[]", true},
      {R"({"id":"a","entries":[{"name":"x"}, "text"]})", true},
      {R"({"id":"a","entries":[["nested"]]})", true},
  };
  for (const auto& c : cases) {
    Record record;
    EXPECT_EQ(c.accepted, walk(c.text, record)) << c.text;
  }
}

TEST(JSONStateMachineTest, AnArrayStateRefusesMemberNames) {
  // The walk stops at the first refusal, so the later entry is never made.
  class Refusing : public EntriesState {
   public:
    using EntriesState::EntriesState;
    // A null state means refusal. Nothing is appended here, unlike in the base class, so the
    // vector must still be empty afterwards.
    std::unique_ptr<JSON::State> StartObject() override { return nullptr; }
  };
  class Root : public JSON::ArrayState<std::vector<Entry>> {
   public:
    using ArrayState::ArrayState;
  };
  std::vector<Entry> entries;
  rapidjson::Document document;
  document.Parse(R"({"name":"x"})");
  JSON::StateMachine<std::vector<Entry>, Root> machine(&entries);
  EXPECT_FALSE(machine.accept(document));

  document.Parse(R"([{"name":"x"}])");
  JSON::StateMachine<std::vector<Entry>, Refusing> refusing(&entries);
  EXPECT_FALSE(refusing.accept(document));
  EXPECT_TRUE(entries.empty());
}

TEST(JSONStateMachineTest, NestingBeyondTheLimitFailsInsteadOfExhaustingTheStack) {
  // A depth of 3 gives {"id":"a","other":[[[]]]}.
  const auto nested = [](size_t depth) {
    return R"({"id":"a","other":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Record shallow;
  EXPECT_TRUE(walk(nested(100), shallow));
  Record deep;
  rapidjson::Document document;
  const std::string text = nested(100000);
  // The default parser recurses for each level and could run out of stack itself, so this test
  // parses iteratively instead of calling walk().
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  ASSERT_FALSE(document.HasParseError());
  RecordMachine machine(&deep);
  EXPECT_FALSE(machine.accept(document));
}

}  // namespace
}  // namespace plenkor
