# Run as: cmake -DLIBRARY=<path to libplenkor.so> -P CheckExportedNames.cmake
# The manifest functions must be exported under their plain C names, and none
# of their internals may be exported at all.
execute_process(COMMAND nm -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()

set(names parseDashManifest freeDashManifest getDuration getDurationFromTemplate getMediaRange
  getTimestamp getTimestampFromTemplate transcodeDurations transcodeMediaRanges
  strtoi32 strtoi64 strtoui32 strtoui64 ulltostr ultostr)
set(missing "")
foreach(name ${names})
  if(NOT symbols MATCHES "(^|\n)[0-9a-fA-F]+ T ${name}(\n|$)")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported as plain C functions: ${missing}")
endif()

# Internals live in plenkor::mpd (mangled _ZN7plenkor3mpd...) or carry these names.
string(REGEX MATCHALL "[^\n]*(7plenkor3mpd|validateManifestObjectGraph|StartElementFunc|EndElementFunc|CharElementFunc|processSegment|processAdaptationSet)[^\n]*"
  leaked "${symbols}")
if(leaked)
  message(FATAL_ERROR "manifest internals are exported: ${leaked}")
endif()
list(LENGTH names count)
message(STATUS "all ${count} manifest functions are exported under their C names")
