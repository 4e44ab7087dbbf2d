# Registers the GoogleTest suites of a test program with CTest, one CTest test
# per suite ("<folder>.<Suite>", run as --gtest_filter=<Suite>.*), instead of
# one per test case.
#
# Every process of an instrumented test program pays for loading its shared
# libraries and setting up the sanitizers (about half a second of CPU). With a
# process per test case that start-up was a large part of the whole test run;
# a process per suite keeps the failing test's name in the output (GoogleTest
# prints it) and still lets CTest spread the suites over the cores.
#
# Each suite writes a JUnit report under <build>/tests/results, from which
# scripts/test sums the test cases that ran.
#
# Used in two ways:
#  - included from CMake: plenkor_add_test_suites(<target> <folder> <timeout>)
#  - as a script after each link (cmake -P), listing the suites of the program.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: PROGRAM, FOLDER, OUTPUT, TIMEOUT, WORKDIR, RESULTS are given.
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests
    WORKING_DIRECTORY ${WORKDIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors
    TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${status}):\n${listing}\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with a dot; test names are
    # indented. Value-parameterised suites carry a comment after the name.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite ${CMAKE_MATCH_1})
      set(name "${FOLDER}.${suite}")
      # Parameterised suites carry a "/" in their name; the report is one file.
      string(REPLACE "/" "_" report "${name}")
      string(APPEND content
        "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==]"
        " [==[--gtest_output=xml:${RESULTS}/${report}.xml]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT}"
        " WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
    endif()
  endforeach()
  file(WRITE ${OUTPUT} "${content}")
  return()
endif()

set(PLENKOR_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(plenkor_add_test_suites target folder timeout)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(results ${CMAKE_CURRENT_BINARY_DIR}/results)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${results}
    COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=$<TARGET_FILE:${target}> -DFOLDER=${folder} -DOUTPUT=${listing}
      -DTIMEOUT=${timeout} -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DRESULTS=${results}
      -P ${PLENKOR_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${listing}
    VERBATIM)
  # CTest reads the listing when it runs; until the program is built there is
  # none, which shows as a test that fails instead of silently missing tests.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${listing}]==])\n"
    "  include([==[${listing}]==])\n"
    "else()\n"
    "  add_test([==[${folder}.NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
