// Symbol visibility of the library's external interfaces.
#pragma once

#define PLENKOR_EXPORT __attribute__((visibility("default")))
