// Supplies the host's HTTP transport to the player.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/HttpClient.h>

#include <memory>

namespace plenkor {

// Implemented by the host; asked once by each player creation that is given one.
class PLENKOR_EXPORT HttpClientFactory {
 public:
  virtual ~HttpClientFactory();

  virtual std::shared_ptr<HttpClient> create() = 0;
};

}  // namespace plenkor
