#include "platform/drm/Cdm.h"

#include "platform/drm/ClearKeyModule.h"

#include <mutex>

namespace plenkor {
namespace cdm {

namespace {

struct CdmHostObjects {
  std::mutex mutex;
  bool initialized = false;
  ClientInfo clientInfo;
  IClock* clock = nullptr;
  ITimer* timer = nullptr;
};

CdmHostObjects& cdmHostObjects() {
  static CdmHostObjects objects;
  return objects;
}

}  // namespace

Status initialize(const ClientInfo& clientInfo, IStorage* storage, IClock* clock, ITimer* timer) {
  if (storage == nullptr || clock == nullptr || timer == nullptr) return kInvalidArgument;
  CdmHostObjects& objects = cdmHostObjects();
  std::lock_guard<std::mutex> lock(objects.mutex);
  objects.initialized = true;
  objects.clientInfo = clientInfo;
  objects.clock = clock;
  objects.timer = timer;
  return kSuccess;
}

std::unique_ptr<Module> create(IEventListener* listener, IStorage* storage) {
  if (listener == nullptr || storage == nullptr) return nullptr;
  CdmHostObjects& objects = cdmHostObjects();
  std::lock_guard<std::mutex> lock(objects.mutex);
  if (!objects.initialized) return nullptr;
  return std::make_unique<ClearKeyModule>(listener, storage, objects.clock, objects.timer,
                                          objects.clientInfo, ClearKeyModule::Options());
}

}  // namespace cdm
}  // namespace plenkor
