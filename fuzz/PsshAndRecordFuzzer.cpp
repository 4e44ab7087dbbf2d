// Protection headers and stored records from bytes: the module's 'pssh' box
// (key ids and wrapped-key entries), the manifest's header texts (group id,
// expiry), and stored records (a protection header, a batch of metrics
// events) read back from damaged values. The first byte picks the reader.
// Stored records start from a whole record of their kind whose tail, from an
// offset the second byte gives, is replaced by the rest of the input: the
// lengths and counts inside come out damaged in every way. Readers must
// refuse what they cannot use, with no crash, leak, hang or allocation
// beyond what the bytes can hold.
#include "core/Log.h"
#include "formats/PSSH.h"
#include "metrics/MetricsEvent.h"
#include "metrics/MetricsEventArchive.h"
#include "platform/drm/PsshBox.h"
#include "storage/ArchiveEnvelope.h"

#include <boost/archive/binary_oarchive.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// What a metrics batch keeps.
struct EventList {
  std::vector<MetricsEvent> events;
  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& events;
  }
};

template <typename T>
std::string storedForm(const T& object) {
  StorageItem item{StorageIdentifier("fuzz")};
  writeArchive(item, object);
  return item.value;
}

const std::string& storedPssh() {
  static const std::string value =
      storedForm(PSSH("AAAAMnBzc2gBAAAA", "QUENDRAL_CONTENT:US", "2030-01-02T03:04:05Z"));
  return value;
}

const std::string& storedEvents() {
  static const std::string value = [] {
    EventList list;
    MetricsEvent event("fuzzEvent");
    event.setSpecificEventVersion("2");
    event.addAttribute("url", "https://127.0.0.1/a");
    event.addAttribute("zeln", "B0");
    list.events = {event, MetricsEvent("second")};
    return storedForm(list);
  }();
  return value;
}

template <typename T>
void readDamaged(const std::string& whole, uint8_t offset, const std::string& tail) {
  StorageItem item{StorageIdentifier("fuzz")};
  item.value = whole.substr(0, offset % (whole.size() + 1)) + tail;
  T object;
  try {
    readArchive(item, object);
  } catch (const std::exception&) {
    // Refused: what a damaged record must come to.
  }
}

void readBox(const std::string& bytes) {
  cdm::PsshBox box;
  if (!cdm::PsshBox::parse(bytes, &box)) return;
  std::vector<cdm::WrappedKeyEntry> entries;
  box.entries(&entries);
}

void readHeaderTexts(const std::string& bytes) {
  // Three texts: data, group id and expiry, split at the first two zero bytes.
  const size_t first = bytes.find('\0');
  const size_t second =
      first == std::string::npos ? std::string::npos : bytes.find('\0', first + 1);
  const std::string data = bytes.substr(0, first);
  const std::string groupId =
      first == std::string::npos ? std::string() : bytes.substr(first + 1, second - first - 1);
  const std::string expires =
      second == std::string::npos ? std::string() : bytes.substr(second + 1);
  try {
    const PSSH pssh(data, groupId, expires);
    pssh.isEntitlementPssh();
    pssh.isQuendralContent();
  } catch (const std::exception&) {
    // An expiry that is no date is refused with the date library's exception.
  }
}

}  // namespace
}  // namespace plenkor

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  plenkor::Log::instance().setLogLevel(plenkor::PlayerLogLevel::Fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plenkor;
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 5) {
    case 0:
      readBox(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
    case 1:
      readHeaderTexts(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
    case 2:
      readDamaged<PSSH>(storedPssh(), data[1], rest);
      break;
    case 3:
      readDamaged<EventList>(storedEvents(), data[1], rest);
      break;
    default:
      readDamaged<PSSH>(std::string(), 0,
                        std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
  }
  return 0;
}
