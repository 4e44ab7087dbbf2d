// One freeform metadata item ("----" box) under moov.udta.meta.ilst.
#pragma once

#include "formats/MP4Atom.h"

#include <string>

namespace plenkor {

struct IlstItem {
  // The "----" box: type, size and start; version and flags stay 0.
  MP4Atom atom;
  // Payloads of its three children: the reverse-domain namespace, the item's
  // name and its value as stored.
  std::string mean;
  std::string name;
  std::string data;
};

}  // namespace plenkor
