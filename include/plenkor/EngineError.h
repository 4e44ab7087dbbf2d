// The error record the host receives: the result of every Player command and
// the payload of the listeners' failure callbacks.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>

// The codes 0 to 29, which the engine's own failures and this record number
// alike, as X(name, value): the engine builds its codes from the same list.
// What each means to a host:
//   kAudioDeviceUnavailable      no audio device could be opened (init fails)
//   kEngineNotInitialized        the operation needs an initialised engine:
//                                before init, after a failed init, after
//                                shutdown; also a kept play whose customer
//                                data could not be fetched
//   kOutOfMemoryError            memory for audio or a buffer ran out
//   kAudioDriverFailure          the audio device failed while in use
//   kInvalidConfiguration        init refused the configuration, or init was
//                                called again (see Player::init)
//   kFileFormat                  the bytes are neither playable media nor a
//                                stream's list
//   kFilePermission              a local file may not be read
//   kFileOpenFailed              a local file could not be opened
//   kFileSeekFailed              a local or stored file could not be seeked
//   kFileReadFailed              a local or stored file could not be read
//   kFileException               another failure of a local or stored file
//   kUnrecognizedResponseStructure  a service answered with JSON of the
//                                wrong shape, or with more bytes than a
//                                service answer may have (8 MiB)
//   kJSONParseError              a service's answer is not JSON
//   kContentNotAvailable         the service has no playable form of it
//   kStalling                    playback stalled past its time-out
//   kManifestParsingFailed       a DASH manifest or HLS playlist could not
//                                be read, or has a form the engine refuses
//   kManifestFetchFailed         a DASH manifest or HLS playlist could not be
//                                fetched
//   kEmptyManifestList           the stream's list names no audio to play
//   kManifestExpired             a live stream's list is too old to join
//   kDecodeFailed                audio could not be decoded
//   kFragmentBuilderFailed       a segment could not be assembled
//   kFragmentBuilderInitFailed   a stream's initialisation could not be set up
//   kFragmentNotBuilt            a segment needed to play was not there
//   kAVCodecFailed               the decoder refused the audio
//   kAudioStreamNotFound         the media holds no audio stream
//   kDRMSessionNotInitialized    no decryption session for the content's key
//   kDRMSessionExpired           the decryption session's licence expired
//   kDRMDecryptionFailed         protected audio could not be decrypted
//   kDRMLicenseAcquisitionFailed no licence could be had for the content
//   kFragmentRequestFailed       a segment could not be fetched
#define PLENKOR_SHARED_ERROR_CODES(X)   \
  X(kAudioDeviceUnavailable, 0)         \
  X(kEngineNotInitialized, 1)           \
  X(kOutOfMemoryError, 2)               \
  X(kAudioDriverFailure, 3)             \
  X(kInvalidConfiguration, 4)           \
  X(kFileFormat, 5)                     \
  X(kFilePermission, 6)                 \
  X(kFileOpenFailed, 7)                 \
  X(kFileSeekFailed, 8)                 \
  X(kFileReadFailed, 9)                 \
  X(kFileException, 10)                 \
  X(kUnrecognizedResponseStructure, 11) \
  X(kJSONParseError, 12)                \
  X(kContentNotAvailable, 13)           \
  X(kStalling, 14)                      \
  X(kManifestParsingFailed, 15)         \
  X(kManifestFetchFailed, 16)           \
  X(kEmptyManifestList, 17)             \
  X(kManifestExpired, 18)               \
  X(kDecodeFailed, 19)                  \
  X(kFragmentBuilderFailed, 20)         \
  X(kFragmentBuilderInitFailed, 21)     \
  X(kFragmentNotBuilt, 22)              \
  X(kAVCodecFailed, 23)                 \
  X(kAudioStreamNotFound, 24)           \
  X(kDRMSessionNotInitialized, 25)      \
  X(kDRMSessionExpired, 26)             \
  X(kDRMDecryptionFailed, 27)           \
  X(kDRMLicenseAcquisitionFailed, 28)   \
  X(kFragmentRequestFailed, 29)

// The scopes, numbered alike in the engine and in this record, as X(name, value).
#define PLENKOR_SHARED_ERROR_SCOPES(X) \
  X(kSystemCatastrophic, 0)            \
  X(kSystemTemporary, 1)               \
  X(kTrack, 2)                         \
  X(kStreaming, 3)                     \
  X(kStreamingCategory, 4)             \
  X(kAction, 5)                        \
  X(kDatabase, 6)

namespace plenkor {

class Error;

struct PLENKOR_EXPORT EngineErrorBase {
  EngineErrorBase(int32_t code, int32_t scope, std::string description);
  EngineErrorBase(const EngineErrorBase&) = default;
  EngineErrorBase(EngineErrorBase&&) = default;
  EngineErrorBase& operator=(const EngineErrorBase&) = default;
  EngineErrorBase& operator=(EngineErrorBase&&) = default;
  virtual ~EngineErrorBase();

  int32_t code;
  int32_t scope;
  // Names the engine's internal code and scope, so it says more than `code`.
  std::string description;
};

struct PLENKOR_EXPORT EngineError : EngineErrorBase {
  // Public error codes. Several internal failures share one public code, and
  // success is kNoError (73).
  enum Code : int32_t {
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_CODES(PLENKOR_ERROR_ENUMERATOR)  // 0 to 29
#undef PLENKOR_ERROR_ENUMERATOR
    kNotAuthenticated = 30,        // no credentials, or no customer home that could ever come
    kBadRequest = 31,              // a service refused the request as malformed
    kCustomerNotValid = 32,        // the service does not know the customer
    kDeviceNotValid = 33,          // the service does not know the device
    kClientNotValid = 34,          // the service does not accept this client
    kMaxContentLimit = 35,         // more content asked for at once than allowed
    kStreamingStatusInvalid = 36,  // a play, pause or stop report was refused
    kMultipleContentRequestNotSupported = 37,  // one item at a time only
    kUnknownMarketplace = 38,       // the marketplace has no known services (init logs it)
    kDeviceNotAuthorized = 39,      // the device may not play or download this
    kDeviceIDMismatch = 40,         // the device id differs from the one registered
    kUnsupportedDeviceType = 41,    // the device type is not served
    kContentNotEligible = 42,       // the content may not be played or downloaded here
    kCustomerNotEligible = 43,      // the customer's plan does not allow it
    kVexlUnknownError = 44,         // the locator service failed without a known cause
    kAccountNotFound = 45,          // the account service knows no such account
    kRequiredCookiesMissing = 46,   // the service asked for cookies the request lacked
    kRetryFailure = 47,             // every retry of a request failed
    kDownloadInProgress = 48,       // the track is being downloaded already
    kRemovalInProgress = 49,        // the download location is being removed
    kNetworkUnavailable = 50,       // there is no network
    kNetworkRequestFailed = 51,     // a request got no usable answer; also forbidden, lost,
                                    // partial content
    kWiFiRequired = 52,             // the Wi-Fi-only setting holds back the mobile network
    kServiceUnavailable = 53,       // a service answered that it is unavailable
    kInternalError = 54,            // a service failed inside
    kThrottlingError = 55,          // a service asked to slow down
    kDependencyServiceError = 56,   // a service behind the service failed
    kMaxConcurrencyError = 57,      // the customer streams on too many devices
    kSystemOtherError = 58,         // another failure of the system; also unknown failures and
                                    // storage failures
    kValidationError = 59,          // a service refused a value of the request
    kContentNotValid = 60,          // the content was refused; also content not found
    kAppMetadataNotValid = 61,      // the client information was refused
    kProtocolNotValid = 62,         // the stream's protocol is not offered
    kAppVersionNotValid = 63,       // the application version was refused
    kEmptyContentList = 64,         // a request named no content
    kInvalidTrackID = 65,           // the service knows no such track
    kInvalidExpirationTime = 66,    // a signed address or licence has a wrong expiry
    kInvalidContentDuration = 67,   // the content's duration is not usable
    kInvalidBitrate = 68,           // the quality asked for is not offered
    kInvalidManifestType = 69,      // the stream's list is of a type not offered
    kInvalidHLSVersion = 70,        // the HLS version is not offered
    kInvalidAnchor = 71,            // the entry to enqueue after is not queued
    kUnsupportedUri = 72,           // not a track URI of a supported scheme
    kNoError = 73,                  // success
    kFileWrite = 74,                // a downloaded file could not be written
    kStorageFull = 75,              // no room for the download on its volume or store
    kContentRefreshRequired = 76,   // the download must be made again (new licence)
    kDeviceNotEligible = 77,        // the device may not hold this content
    kUnmappedError = 78,            // an internal code the engine does not know
    kNetworkRequestCancelled = 79,  // the host's own cancel, told apart from a network loss
  };

  // Public scopes; success and unclassified failures report kDatabase.
  enum Scope : int32_t {
#define PLENKOR_ERROR_ENUMERATOR(name, value) name = value,
    PLENKOR_SHARED_ERROR_SCOPES(PLENKOR_ERROR_ENUMERATOR)
#undef PLENKOR_ERROR_ENUMERATOR
  };

  EngineError(int32_t code, int32_t scope, std::string description);
  EngineError(const EngineError&) = default;
  EngineError(EngineError&&) = default;
  EngineError& operator=(const EngineError&) = default;
  EngineError& operator=(EngineError&&) = default;
  ~EngineError() override;

  // The record of an internal error: its public code and scope, and its
  // description text. The network error kind and the detail are dropped.
  static EngineError fromError(const Error& error);

  // Records are told apart by their public code alone.
  bool operator==(const EngineError& other) const;
  bool operator!=(const EngineError& other) const;
};

}  // namespace plenkor
