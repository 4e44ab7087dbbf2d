/*
 * Overrides both Logv forms with empty bodies, so nothing is formatted.
 */
#include "storage/DiscardingLogger.h"

namespace plenkor {

void DiscardingLogger::Logv(const char*, va_list) {}

void DiscardingLogger::Logv(const rocksdb::InfoLogLevel, const char*, va_list) {}

}  // namespace plenkor
