// A RocksDB info logger that drops every line.
#pragma once

#include <rocksdb/env.h>

#include <cstdarg>

namespace plenkor {

// Given to every database as its info log so that RocksDB writes no LOG files
// into the store's folder; the engine logs what matters itself.
class DiscardingLogger : public rocksdb::Logger {
 public:
  void Logv(const char* format, va_list arguments) override;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list arguments) override;
};

}  // namespace plenkor
