// The failure of the remote-configuration client: every check of the client
// library throws it with a fixed message; nothing is returned as a code.
#pragma once

#include <exception>
#include <string>

namespace plenkor {

class BelvoException : public std::exception {
 public:
  explicit BelvoException(std::string message);

  const char* what() const noexcept override;

 private:
  std::string mMessage;
};

}  // namespace plenkor
