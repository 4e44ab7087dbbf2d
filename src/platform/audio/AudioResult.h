// Result codes of the audio device layer.
//
// The driver above this layer was written against status codes where a
// negative value is a failure and the audio client's own failures carry
// facility 0x889; the codes keep those values so that the driver logs the
// same names. Failures that come from the operating system carry the errno
// value in facility 7.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

using AudioResult = int32_t;

namespace audio_result {

constexpr AudioResult makeClientError(uint32_t number) {
  return static_cast<AudioResult>(0x88890000u | number);
}

constexpr AudioResult kOk = 0;
// Success, but the call changed nothing (a stop of a stopped client).
constexpr AudioResult kFalse = 1;

constexpr AudioResult AUDCLNT_E_NOT_INITIALIZED = makeClientError(0x001);
constexpr AudioResult AUDCLNT_E_ALREADY_INITIALIZED = makeClientError(0x002);
constexpr AudioResult AUDCLNT_E_WRONG_ENDPOINT_TYPE = makeClientError(0x003);
constexpr AudioResult AUDCLNT_E_DEVICE_INVALIDATED = makeClientError(0x004);
constexpr AudioResult AUDCLNT_E_NOT_STOPPED = makeClientError(0x005);
constexpr AudioResult AUDCLNT_E_BUFFER_TOO_LARGE = makeClientError(0x006);
constexpr AudioResult AUDCLNT_E_OUT_OF_ORDER = makeClientError(0x007);
constexpr AudioResult AUDCLNT_E_UNSUPPORTED_FORMAT = makeClientError(0x008);
constexpr AudioResult AUDCLNT_E_INVALID_SIZE = makeClientError(0x009);
constexpr AudioResult AUDCLNT_E_DEVICE_IN_USE = makeClientError(0x00a);
constexpr AudioResult AUDCLNT_E_BUFFER_OPERATION_PENDING = makeClientError(0x00b);
constexpr AudioResult AUDCLNT_E_THREAD_NOT_REGISTERED = makeClientError(0x00c);
constexpr AudioResult AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = makeClientError(0x00e);
constexpr AudioResult AUDCLNT_E_ENDPOINT_CREATE_FAILED = makeClientError(0x00f);
constexpr AudioResult AUDCLNT_E_SERVICE_NOT_RUNNING = makeClientError(0x010);
constexpr AudioResult AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = makeClientError(0x011);
constexpr AudioResult AUDCLNT_E_EXCLUSIVE_MODE_ONLY = makeClientError(0x012);
constexpr AudioResult AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL = makeClientError(0x013);
constexpr AudioResult AUDCLNT_E_EVENTHANDLE_NOT_SET = makeClientError(0x014);
constexpr AudioResult AUDCLNT_E_INCORRECT_BUFFER_SIZE = makeClientError(0x015);
constexpr AudioResult AUDCLNT_E_BUFFER_SIZE_ERROR = makeClientError(0x016);
constexpr AudioResult AUDCLNT_E_CPUUSAGE_EXCEEDED = makeClientError(0x017);
constexpr AudioResult AUDCLNT_E_BUFFER_ERROR = makeClientError(0x018);
constexpr AudioResult AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = makeClientError(0x019);
constexpr AudioResult AUDCLNT_E_INVALID_DEVICE_PERIOD = makeClientError(0x020);
constexpr AudioResult AUDCLNT_E_INVALID_STREAM_FLAG = makeClientError(0x021);
constexpr AudioResult AUDCLNT_E_ENDPOINT_OFFLOAD_NOT_CAPABLE = makeClientError(0x022);
constexpr AudioResult AUDCLNT_E_OUT_OF_OFFLOAD_RESOURCES = makeClientError(0x023);
constexpr AudioResult AUDCLNT_E_OFFLOAD_MODE_ONLY = makeClientError(0x024);
constexpr AudioResult AUDCLNT_E_NONOFFLOAD_MODE_ONLY = makeClientError(0x025);
constexpr AudioResult AUDCLNT_E_RESOURCES_INVALIDATED = makeClientError(0x026);
constexpr AudioResult AUDCLNT_E_RAW_MODE_UNSUPPORTED = makeClientError(0x027);
constexpr AudioResult AUDCLNT_E_ENGINE_PERIODICITY_LOCKED = makeClientError(0x028);
constexpr AudioResult AUDCLNT_E_ENGINE_FORMAT_LOCKED = makeClientError(0x029);

// An operating-system failure: the errno value in facility 7.
constexpr AudioResult fromErrno(int error) {
  return static_cast<AudioResult>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

constexpr bool failed(AudioResult result) { return result < 0; }
constexpr bool succeeded(AudioResult result) { return result >= 0; }

// The facility of a code (0x889 for the audio client's own failures).
constexpr uint32_t facilityOf(AudioResult result) {
  return (static_cast<uint32_t>(result) >> 16) & 0x1FFFu;
}

// The name that log lines give a code: the constant's name for the audio
// client's failures ("Unknown Error" for a number without one), the system's
// message for an errno code, otherwise a text naming the code in hexadecimal.
std::string name(AudioResult result);

}  // namespace audio_result
}  // namespace plenkor
