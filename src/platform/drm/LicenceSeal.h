// Stored licences hold content keys: at rest they are sealed (AES-256-GCM)
// with a key derived from this machine's identity and the device
// certificate, so that the storage folder copied elsewhere, or the licence
// file alone, carries no usable key.
#pragma once

#include <optional>
#include <string>

namespace plenkor {
namespace cdm {

class LicenceSeal {
 public:
  // The machine's identity: the first line of the file (on Linux
  // "/etc/machine-id"); an unreadable file gives none, and the certificate
  // alone then keys the seal.
  static std::string readMachineIdentity(const std::string& path);

  // The sealing key for this machine identity and device certificate.
  LicenceSeal(const std::string& machineIdentity, const std::string& certificate);

  // The record to store for the licence text; the name it is stored under
  // is bound into it, so a record renamed to another session does not open.
  // Empty when the cipher failed.
  std::optional<std::string> seal(const std::string& name, const std::string& licence) const;
  // The licence text of a record sealed here under that name; empty for a
  // record that is damaged, sealed on another machine or with another
  // certificate, or stored unsealed.
  std::optional<std::string> unseal(const std::string& name, const std::string& record) const;

 private:
  std::string mKey;
};

}  // namespace cdm
}  // namespace plenkor
