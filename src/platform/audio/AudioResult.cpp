/*
 * Turns a result code into text for log lines. The facility bits and the sign choose the route:
 * the audio client's failures go through a name table, errno failures through the system's
 * messages, and the rest are printed in hexadecimal.
 */
#include "platform/audio/AudioResult.h"

#include <cstdio>
#include <cstring>

namespace plenkor {
namespace audio_result {
namespace {

struct NamedCode {
  AudioResult code;
  const char* name;
};

// Builds the text from the constant's own spelling, so code and name cannot drift apart.
#define PLENKOR_NAMED_CODE(code) \
  { code, #code }
// Searched from the front by name(). A client failure constant added to the header needs an entry
// here too, or it is logged as "Unknown Error".
constexpr NamedCode kClientErrorNames[] = {
    PLENKOR_NAMED_CODE(AUDCLNT_E_NOT_INITIALIZED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_ALREADY_INITIALIZED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_WRONG_ENDPOINT_TYPE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_DEVICE_INVALIDATED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_NOT_STOPPED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFFER_TOO_LARGE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_OUT_OF_ORDER),
    PLENKOR_NAMED_CODE(AUDCLNT_E_UNSUPPORTED_FORMAT),
    PLENKOR_NAMED_CODE(AUDCLNT_E_INVALID_SIZE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_DEVICE_IN_USE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFFER_OPERATION_PENDING),
    PLENKOR_NAMED_CODE(AUDCLNT_E_THREAD_NOT_REGISTERED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_ENDPOINT_CREATE_FAILED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_SERVICE_NOT_RUNNING),
    PLENKOR_NAMED_CODE(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_EXCLUSIVE_MODE_ONLY),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL),
    PLENKOR_NAMED_CODE(AUDCLNT_E_EVENTHANDLE_NOT_SET),
    PLENKOR_NAMED_CODE(AUDCLNT_E_INCORRECT_BUFFER_SIZE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFFER_SIZE_ERROR),
    PLENKOR_NAMED_CODE(AUDCLNT_E_CPUUSAGE_EXCEEDED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFFER_ERROR),
    PLENKOR_NAMED_CODE(AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_INVALID_DEVICE_PERIOD),
    PLENKOR_NAMED_CODE(AUDCLNT_E_INVALID_STREAM_FLAG),
    PLENKOR_NAMED_CODE(AUDCLNT_E_ENDPOINT_OFFLOAD_NOT_CAPABLE),
    PLENKOR_NAMED_CODE(AUDCLNT_E_OUT_OF_OFFLOAD_RESOURCES),
    PLENKOR_NAMED_CODE(AUDCLNT_E_OFFLOAD_MODE_ONLY),
    PLENKOR_NAMED_CODE(AUDCLNT_E_NONOFFLOAD_MODE_ONLY),
    PLENKOR_NAMED_CODE(AUDCLNT_E_RESOURCES_INVALIDATED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_RAW_MODE_UNSUPPORTED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_ENGINE_PERIODICITY_LOCKED),
    PLENKOR_NAMED_CODE(AUDCLNT_E_ENGINE_FORMAT_LOCKED),
};
#undef PLENKOR_NAMED_CODE

// Compared with facilityOf, which drops the failure bit: 0x88890004 shifts to 0x8889, and the mask
// leaves 0x889.
constexpr uint32_t kClientFacility = 0x889;
constexpr uint32_t kSystemFacility = 7;

// Gives kFalse as "Unknown error 0x00000001", 24 characters, which fits the buffer with its
// terminator.
std::string hexFallback(AudioResult result) {
  char text[40];
  std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(result));
  return text;
}

}  // namespace

std::string name(AudioResult result) {
  // Both tests are needed: 0x08890004 has the same facility but is not negative, so it goes to the
  // hexadecimal text.
  if (facilityOf(result) == kClientFacility && failed(result)) {
    for (const NamedCode& entry : kClientErrorNames) {
      if (entry.code == result) return entry.name;
    }
    return "Unknown Error";
  }
  // Only 0 is caught here; other success codes, such as kFalse, reach the fallback.
  if (result == kOk) return std::strerror(0);
  if (facilityOf(result) == kSystemFacility && failed(result)) {
    // Undoes fromErrno: 0x80070002 gives back errno 2.
    const int error = static_cast<int>(static_cast<uint32_t>(result) & 0xFFFFu);
    char buffer[256];
    // The GNU variant may return a static string instead of filling buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    // The text may lie in the local buffer; the returned std::string copies it before the buffer
    // goes away.
    return text;
  }
  return hexFallback(result);
}

}  // namespace audio_result
}  // namespace plenkor
