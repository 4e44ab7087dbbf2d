// Where the DASH manifest parser and its validation send their messages: the
// engine's log, never the host's standard output.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace plenkor {

// The printf template filled with its arguments, cut to 4 KiB and without
// trailing line breaks.
inline std::string formatManifestDiagnostic(const char* format, va_list arguments) {
  char text[4096];
  const int written = std::vsnprintf(text, sizeof(text), format, arguments);
  std::string line = written < 0 ? std::string() : std::string(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Logs "<function>(): <text>" at warning level. Defined apart from the parser
// so that the parser's sources build alone (the manifest fuzzer links them
// with a definition that drops the text).
void logManifestDiagnostic(const char* function, const std::string& text);

}  // namespace plenkor
