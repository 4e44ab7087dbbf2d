// The client attributes sent with every remote-configuration query: custom
// attributes that the embedding code adds, and five system attributes whose
// values a subclass supplies and which are re-read from it at every read and
// every serialisation.
//
// No lock: the embedding code adds its attributes before the first sync and
// the manager reads them during a sync, one thread at a time.
#pragma once

#include "config/AttributeValue.h"

#include <cstdint>
#include <map>
#include <string>

namespace plenkor {

class Attributes {
 public:
  // The most custom attributes one object holds.
  static constexpr uint32_t kMaxCustomAttributes = 100;

  // The five system keys, with empty values until the first refresh.
  Attributes();
  virtual ~Attributes() = default;
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // Add a custom attribute or replace its value (the type may change). The
  // key must be non-empty and must not begin with "_"; while 100 custom
  // attributes exist, even a replacement fails.
  virtual void addAttribute(const std::string& key, float value);
  virtual void addAttribute(const std::string& key, bool value);
  virtual void addAttribute(const std::string& key, int32_t value);
  virtual void addAttribute(const std::string& key, const std::string& value);
  // A text literal is text, not the bool it would otherwise convert to.
  void addAttribute(const std::string& key, const char* value) {
    addAttribute(key, std::string(value));
  }

  // Refresh the system attributes, then the value stored under the key:
  // std::out_of_range when there is none, BelvoException when it has another
  // type.
  virtual std::string getStringAttribute(const std::string& key);
  virtual int32_t getIntegerAttribute(const std::string& key);
  virtual bool getBoolAttribute(const std::string& key);
  virtual float getFloatAttribute(const std::string& key);

  // The system values.
  virtual std::string getLocaleLanguage() = 0;
  virtual std::string getPlatform() = 0;
  virtual std::string getLocaleCountryCode() = 0;
  virtual std::string getApplicationIdentifier() = 0;
  virtual std::string getApplicationVersion() = 0;

  // Adds or replaces a system attribute; its key must begin with "_".
  void setSystemAttribute(const std::string& key, const std::string& value);
  void refreshSystemAttributes();
  // Removes a custom attribute; an absent key is no error.
  void removeAttribute(const std::string& key);

  // One JSON object, keys in ascending byte order: {"k1": v1,"k2": v2}. Equal
  // attributes always give the same text (the manager hashes it to notice
  // changes).
  std::string serialize();

 private:
  void addCustom(const std::string& key, AttributeValue value);
  const AttributeValue& find(const std::string& key);

  std::map<std::string, AttributeValue> mAttributes;
  uint32_t mSystemAttributeCount = 0;
};

}  // namespace plenkor
