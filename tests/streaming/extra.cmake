# A libFuzzer program for the MP4 box readers, built from their sources alone
# (with a silent logging stub) when clang is found. Neither built by default
# nor run by ctest: `ninja fuzz_box_reader_run` builds it and fuzzes for a minute.

set(PLENKOR_STREAMING_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(PLENKOR_CLANGXX NAMES clang++ clang++-14)
if(PLENKOR_CLANGXX)
  set(PLENKOR_BOX_FUZZER ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/fuzz_box_reader)
  set(PLENKOR_BOX_FUZZ_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/fuzz_box_reader_corpus)
  set(PLENKOR_BOX_SOURCES
    ${PROJECT_SOURCE_DIR}/src/formats/MP4AtomParser.cpp
    ${PROJECT_SOURCE_DIR}/src/formats/IlstMetadataParser.cpp
    ${PROJECT_SOURCE_DIR}/src/formats/CencAtomParser.cpp
    ${PROJECT_SOURCE_DIR}/src/core/Error.cpp
    ${PLENKOR_STREAMING_TEST_DIR}/fuzz/BoxReaderFuzzer.cc
    ${PLENKOR_STREAMING_TEST_DIR}/fuzz/FuzzLogStub.cc)
  file(GLOB PLENKOR_BOX_HEADERS ${PROJECT_SOURCE_DIR}/src/formats/MP4*.h
    ${PROJECT_SOURCE_DIR}/src/formats/Ilst*.h ${PROJECT_SOURCE_DIR}/src/formats/Cenc*.h
    ${PROJECT_SOURCE_DIR}/src/core/Error.h ${PROJECT_SOURCE_DIR}/src/core/Log.h)
  add_custom_command(OUTPUT ${PLENKOR_BOX_FUZZER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/libfuzzer
    COMMAND ${PLENKOR_CLANGXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/src
            -I${PROJECT_SOURCE_DIR}/include ${PLENKOR_BOX_SOURCES} -o ${PLENKOR_BOX_FUZZER}
    DEPENDS ${PLENKOR_BOX_SOURCES} ${PLENKOR_BOX_HEADERS}
    COMMENT "Building the MP4 box reader fuzzer with clang and libFuzzer"
    VERBATIM)
  add_custom_target(fuzz_box_reader DEPENDS ${PLENKOR_BOX_FUZZER})
  add_custom_target(fuzz_box_reader_run
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PLENKOR_BOX_FUZZ_CORPUS}
            ${CMAKE_CURRENT_BINARY_DIR}/fuzz_box_reader_artifacts
    COMMAND ${PLENKOR_BOX_FUZZER} -max_total_time=60 -max_len=4096
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz_box_reader_artifacts/
            -dict=${PLENKOR_STREAMING_TEST_DIR}/fuzz/mp4.dict ${PLENKOR_BOX_FUZZ_CORPUS}
    DEPENDS ${PLENKOR_BOX_FUZZER}
    USES_TERMINAL
    VERBATIM)
endif()
