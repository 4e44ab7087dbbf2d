# The exported manifest functions as outside callers see them: a C program
# built against the public header and the shared library, the list of symbols
# the library exports, and a fuzzer for the parser.

set(PLENKOR_FORMATS_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

# A C99 program linked to libplenkor.so (not to the object library).
add_executable(test_formats_c_api ${PLENKOR_FORMATS_TEST_DIR}/DashMpdCApiTest.c)
set_target_properties(test_formats_c_api PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(test_formats_c_api PRIVATE ${PLENKOR_WARNINGS} -pedantic)
target_link_libraries(test_formats_c_api PRIVATE plenkor)
add_test(NAME formats.CApi COMMAND test_formats_c_api)

# Exactly the fifteen manifest functions leave the library, under their C names.
add_test(NAME formats.ExportedNames
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:plenkor>
          -P ${PLENKOR_FORMATS_TEST_DIR}/CheckExportedNames.cmake)

# The parser fuzzer. With clang it is a libFuzzer program compiled from the
# manifest sources alone (they need nothing else of the engine); without clang
# the same entry point runs under a small replay-and-mutate driver.
set(PLENKOR_MPD_SOURCES
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdAttributeReaders.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdElements.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdExports.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdParser.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdRecords.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdSegmentListElements.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdSegmentUrls.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdTemplateElements.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashMpdValidation.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/DashSegmentIndex.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/IntegerText.cpp
  ${PROJECT_SOURCE_DIR}/src/formats/IsoDuration.cpp)
set(PLENKOR_MPD_FUZZ_SOURCES
  ${PLENKOR_FORMATS_TEST_DIR}/fuzz/DashManifestFuzzer.cc
  ${PLENKOR_FORMATS_TEST_DIR}/MpdTreeEquality.cpp)
set(PLENKOR_MPD_FUZZ_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_dash_manifest_corpus)
file(MAKE_DIRECTORY ${PLENKOR_MPD_FUZZ_CORPUS})

find_program(PLENKOR_CLANGXX NAMES clang++ clang++-14)
if(PLENKOR_CLANGXX)
  set(PLENKOR_MPD_FUZZER ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/fuzz_dash_manifest)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer)
  file(GLOB PLENKOR_MPD_HEADERS ${PROJECT_SOURCE_DIR}/src/formats/*.h ${PLENKOR_FORMATS_TEST_DIR}/*.h)
  set(PLENKOR_MPD_INCLUDES -I${PROJECT_SOURCE_DIR}/src -I${PROJECT_SOURCE_DIR}/include
    -I${PLENKOR_FORMATS_TEST_DIR})
  foreach(dir ${LIBXML2_INCLUDE_DIRS})
    list(APPEND PLENKOR_MPD_INCLUDES -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${PLENKOR_MPD_FUZZER}
    COMMAND ${PLENKOR_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined ${PLENKOR_MPD_INCLUDES}
            ${PLENKOR_MPD_SOURCES} ${PLENKOR_MPD_FUZZ_SOURCES}
            ${PLENKOR_FORMATS_TEST_DIR}/fuzz/DroppedManifestDiagnostics.cc ${LIBXML2_LIBRARIES}
            -o ${PLENKOR_MPD_FUZZER}
    DEPENDS ${PLENKOR_MPD_SOURCES} ${PLENKOR_MPD_FUZZ_SOURCES} ${PLENKOR_MPD_HEADERS}
            ${PLENKOR_FORMATS_TEST_DIR}/fuzz/DroppedManifestDiagnostics.cc
            ${PROJECT_SOURCE_DIR}/include/plenkor/DashMpd.h
    COMMENT "Building the manifest fuzzer with clang and libFuzzer"
    VERBATIM)
  add_custom_target(fuzz_dash_manifest ALL DEPENDS ${PLENKOR_MPD_FUZZER})
  set(PLENKOR_MPD_FUZZ_COMMAND ${PLENKOR_MPD_FUZZER})
else()
  add_executable(fuzz_dash_manifest ${PLENKOR_MPD_FUZZ_SOURCES} ${PLENKOR_FORMATS_TEST_DIR}/fuzz/StandaloneFuzzDriver.cc)
  target_include_directories(fuzz_dash_manifest PRIVATE ${PLENKOR_FORMATS_TEST_DIR})
  target_link_libraries(fuzz_dash_manifest PRIVATE plenkor_obj)
  set(PLENKOR_MPD_FUZZ_COMMAND $<TARGET_FILE:fuzz_dash_manifest>)
endif()

# A short run from the seed manifests; new inputs collect in the build folder.
add_test(NAME formats.FuzzDashManifest
  COMMAND ${PLENKOR_MPD_FUZZ_COMMAND} -runs=20000 -max_total_time=60 -max_len=8192 -seed=1
          -dict=${PLENKOR_FORMATS_TEST_DIR}/fuzz/mpd.dict
          ${PLENKOR_MPD_FUZZ_CORPUS} ${PLENKOR_FORMATS_TEST_DIR}/fuzz/corpus)
set_tests_properties(formats.FuzzDashManifest PROPERTIES TIMEOUT 300)
