/*
 * Defaults for loaders that override nothing but load(): the base URI is stored as given and
 * handed back by value, and loadLocal() ignores its arguments.
 */
#include "formats/FragmentLoader.h"

namespace plenkor {

FragmentLoader::~FragmentLoader() = default;

void FragmentLoader::loadLocal(const FragmentLocator& /*locator*/, SuccessCallback /*onSuccess*/,
                               LocalFailureCallback /*onFailure*/) {}

void FragmentLoader::setBaseURI(const URI& uri) {
  if (&uri == &mBaseURI) return;
  mBaseURI = uri;
}

URI FragmentLoader::getBaseURI() const { return mBaseURI; }

bool FragmentLoader::isUrlAddressed() const { return false; }

}  // namespace plenkor
