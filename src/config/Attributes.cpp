/*
 * Keeps custom and system attributes in one sorted map, told apart by a leading underscore in the
 * key. Every addAttribute overload here ends in one path that checks the key and the limit, while
 * typed reads and serialisation first pull new system values from the subclass. A count of the
 * system entries is kept beside the map so that the limit applies to custom entries only; it stays
 * right because underscore keys enter solely through setSystemAttribute.
 */
#include "config/Attributes.h"

#include "config/BelvoException.h"

#include <utility>

namespace plenkor {

namespace {

constexpr const char* kLocaleLanguageKey = "_localeLanguage";
constexpr const char* kPlatformKey = "_platform";
constexpr const char* kLocaleCountryCodeKey = "_localeCountryCode";
constexpr const char* kApplicationIdentifierKey = "_applicationIdentifier";
constexpr const char* kApplicationVersionKey = "_applicationVersion";

bool isSystemKey(const std::string& key) { return !key.empty() && key[0] == '_'; }

void checkCustomKey(const std::string& key) {
  if (key.empty()) throw BelvoException("Attribute key should not be empty");
  if (isSystemKey(key)) throw BelvoException("Attribute key should not start with _");
}

}  // namespace

// Stores empty strings rather than refreshing: the getters are pure virtual, and the subclass that
// implements them is not yet constructed here.
Attributes::Attributes() {
  for (const char* key : {kLocaleLanguageKey, kPlatformKey, kLocaleCountryCodeKey,
                          kApplicationIdentifierKey, kApplicationVersionKey}) {
    setSystemAttribute(key, std::string());
  }
}

void Attributes::addAttribute(const std::string& key, float value) {
  addCustom(key, AttributeValue(value));
}

void Attributes::addAttribute(const std::string& key, bool value) {
  addCustom(key, AttributeValue(value));
}

void Attributes::addAttribute(const std::string& key, int32_t value) {
  addCustom(key, AttributeValue(value));
}

void Attributes::addAttribute(const std::string& key, const std::string& value) {
  addCustom(key, AttributeValue(value));
}

void Attributes::addCustom(const std::string& key, AttributeValue value) {
  checkCustomKey(key);
  // Tested before an existing key is replaced: at the limit even a
  // replacement fails.
  if (mAttributes.size() >= mSystemAttributeCount + kMaxCustomAttributes) {
    // With the five system entries in place, a 101st custom key finds 105 entries against 5 + 100
    // and is refused.
    throw BelvoException("Max number of custom attributes reached");
  }
  // emplace leaves an existing entry untouched, so the old value must be erased for the new one to
  // take its place.
  mAttributes.erase(key);
  mAttributes.emplace(key, std::move(value));
}

// The reference points into the map, and the next refresh erases and re-creates the system
// entries; the getters therefore return their results by value.
const AttributeValue& Attributes::find(const std::string& key) {
  refreshSystemAttributes();
  return mAttributes.at(key);
}

std::string Attributes::getStringAttribute(const std::string& key) { return find(key).asString(); }

int32_t Attributes::getIntegerAttribute(const std::string& key) { return find(key).asInteger(); }

bool Attributes::getBoolAttribute(const std::string& key) { return find(key).asBool(); }

float Attributes::getFloatAttribute(const std::string& key) { return find(key).asFloat(); }

void Attributes::setSystemAttribute(const std::string& key, const std::string& value) {
  if (key.empty()) throw BelvoException("Attribute key should not be empty");
  if (!isSystemKey(key)) throw BelvoException("System attribute key must start with _");
  // Replacing takes one off the count and adds it again, so repeated refreshes leave it at five;
  // only a new key raises it.
  if (mAttributes.erase(key) > 0) --mSystemAttributeCount;
  mAttributes.emplace(key, AttributeValue(value));
  ++mSystemAttributeCount;
}

void Attributes::refreshSystemAttributes() {
  setSystemAttribute(kLocaleLanguageKey, getLocaleLanguage());
  setSystemAttribute(kPlatformKey, getPlatform());
  setSystemAttribute(kLocaleCountryCodeKey, getLocaleCountryCode());
  setSystemAttribute(kApplicationIdentifierKey, getApplicationIdentifier());
  setSystemAttribute(kApplicationVersionKey, getApplicationVersion());
}

void Attributes::removeAttribute(const std::string& key) {
  // Refusing underscore keys here also protects the count, which this erase does not adjust.
  checkCustomKey(key);
  mAttributes.erase(key);
}

std::string Attributes::serialize() {
  refreshSystemAttributes();
  std::string text = "{";
  bool first = true;
  // The map iterates in key order, which makes the text independent of the order in which
  // attributes were added.
  for (const auto& [key, value] : mAttributes) {
    if (!first) text += ',';
    first = false;
    text += AttributeValue::quote(key);
    text += ": ";
    text += value.toJson();
  }
  text += '}';
  return text;
}

}  // namespace plenkor
