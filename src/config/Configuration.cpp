#include "config/Configuration.h"

#include "config/BelvoException.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <utility>

namespace plenkor {

Configuration::Configuration(std::string text, int64_t timestamp)
    : mText(std::move(text)), mTimestamp(timestamp) {
  if (!isJson(mText)) throw BelvoException("Invalid JSON");
}

bool Configuration::isJson(const std::string& text) {
  // A raw NUL is never JSON; the reader would take it for the end of the text.
  if (text.find('\0') != std::string::npos) return false;
  // The texts come from outside: the iterative reader keeps arbitrarily deep
  // nesting off the stack, and no document is built.
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  return !reader.Parse<rapidjson::kParseIterativeFlag>(stream, ignore).IsError();
}

}  // namespace plenkor
