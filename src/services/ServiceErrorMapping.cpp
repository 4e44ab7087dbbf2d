#include "services/ServiceErrorMapping.h"

namespace plenkor {

std::string mapVexlStatus(const Error& error) {
  switch (error.getCode()) {
    case Error::kNoError:
      return "SUCCESS";
    case Error::kInternalError:
    case Error::kRetryFailure:
    case Error::kDependencyServiceError:
    case Error::kVexlUnknownError:
      return "INTERNAL_ERROR";
    case Error::kCustomerNotValid:
      return "VALIDATION_ERROR, INVALID_CUSTOMER";
    case Error::kDeviceNotValid:
      return "VALIDATION_ERROR, INVALID_DEVICE";
    case Error::kClientNotValid:
      return "VALIDATION_ERROR, INVALID_CLIENT";
    case Error::kAppMetadataNotValid:
      return "VALIDATION_ERROR, INVALID_APP_METADATA";
    case Error::kContentNotValid:
      return "VALIDATION_ERROR, INVALID_CONTENT";
    case Error::kContentNotFound:
      return "VALIDATION_ERROR, CONTENT_NOT_FOUND";
    case Error::kProtocolNotValid:
      return "VALIDATION_ERROR, INVALID_PROTOCOL";
    case Error::kAccountNotFound:
      return "ACCOUNT_NOT_FOUND";
    case Error::kContentNotEligible:
      return "ELIGIBILITY_ERROR, CONTENT_NOT_ELIGIBLE";
    case Error::kCustomerNotEligible:
      return "ELIGIBILITY_ERROR, CUSTOMER_NOT_ELIGIBLE";
    case Error::kDeviceNotAuthorized:
      return "ELIGIBILITY_ERROR, DEVICE_NOT_ELIGIBLE";
    default:
      return error.toString();
  }
}

}  // namespace plenkor
