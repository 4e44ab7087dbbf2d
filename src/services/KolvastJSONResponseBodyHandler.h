// The base of the account service's answer handlers: the shared steps of the
// service handlers, with the account service's log words.
#pragma once

#include "services/ServiceJSONResponseBodyHandler.h"

#include <string>

namespace plenkor {

class KolvastJSONResponseBodyHandler : public ServiceJSONResponseBodyHandler {
 public:
  // The operation's name, such as "isAccountValid".
  explicit KolvastJSONResponseBodyHandler(const std::string& apiName);
};

}  // namespace plenkor
