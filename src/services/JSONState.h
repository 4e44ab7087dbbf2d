// The states that walk a parsed JSON answer into a record, event by event.
//
// A state receives the events of one object or array. Every operation but
// the two start operations answers whether the walk may go on; the start
// operations make the state for the child, and a null child ends the walk.
// A plain State accepts everything, and its children are plain States again,
// so a subtree that no state asked for is skipped whole.
#pragma once

#include <rapidjson/rapidjson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace plenkor {
namespace JSON {

// A double as text: C's "%.*g" with 17 significant digits.
std::string doubleText(double value);

class State {
 public:
  virtual ~State();

  virtual bool Key(const char* name, rapidjson::SizeType length, bool copy);
  virtual bool String(const char* text, rapidjson::SizeType length, bool copy);
  virtual bool Bool(bool value);
  virtual bool Int(int value);
  virtual bool Uint(unsigned value);
  virtual bool Int64(int64_t value);
  virtual bool Uint64(uint64_t value);
  virtual bool Double(double value);
  virtual std::unique_ptr<State> StartObject();
  virtual std::unique_ptr<State> StartArray();
  virtual bool EndObject(rapidjson::SizeType memberCount);
  virtual bool EndArray(rapidjson::SizeType elementCount);
};

// A state that fills a T it does not own.
template <typename T>
class BaseState : public State {
 public:
  explicit BaseState(T* target) : mTarget(target) {}

 protected:
  T* mTarget;
};

// A state of one JSON object: remembers the member whose value comes next.
template <typename T>
class ObjectState : public BaseState<T> {
 public:
  using BaseState<T>::BaseState;

  bool Key(const char* name, rapidjson::SizeType length, bool /*copy*/) override {
    mCurrentKey.assign(name, length);
    return true;
  }

 protected:
  std::string mCurrentKey;
};

// An object state that stores the values of registered members as text in
// string fields of T, whatever their JSON type; other members are ignored.
template <typename T>
class StringMapState : public ObjectState<T> {
 public:
  using ObjectState<T>::ObjectState;

  // The member's value will be written into the field.
  void addMapping(const std::string& memberName, std::string* field) {
    mMappings[memberName] = field;
  }

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) override {
    return store(std::string(text, length));
  }
  bool Bool(bool value) override { return store(value ? "true" : "false"); }
  bool Int(int value) override { return store(std::to_string(value)); }
  bool Uint(unsigned value) override { return store(std::to_string(value)); }
  bool Int64(int64_t value) override { return store(std::to_string(value)); }
  bool Uint64(uint64_t value) override { return store(std::to_string(value)); }
  bool Double(double value) override { return store(doubleText(value)); }

 private:
  bool store(const std::string& text) {
    const auto mapping = mMappings.find(this->mCurrentKey);
    if (mapping != mMappings.end()) *mapping->second = text;
    return true;
  }

  std::map<std::string, std::string*> mMappings;
};

// A state of one JSON array that fills the container C; an array has no
// member names, so a name ends the walk.
template <typename C>
class ArrayState : public BaseState<C> {
 public:
  using BaseState<C>::BaseState;

  bool Key(const char*, rapidjson::SizeType, bool) override { return false; }
};

}  // namespace JSON
}  // namespace plenkor
