# The demo tests run the built plenkor-play program.
if(TARGET plenkor-play AND TARGET test_demo)
  add_dependencies(test_demo plenkor-play)
  target_compile_definitions(test_demo PRIVATE PLENKOR_PLAY_PROGRAM="$<TARGET_FILE:plenkor-play>")
endif()
# The program's playback state is also tested on its own.
if(TARGET test_demo)
  target_sources(test_demo PRIVATE ${CMAKE_SOURCE_DIR}/tools/plenkor-play/PlaybackState.cpp)
  target_include_directories(test_demo PRIVATE ${CMAKE_SOURCE_DIR}/tools/plenkor-play)
endif()
# The README's examples are run as written.
if(TARGET test_demo)
  target_compile_definitions(test_demo PRIVATE PLENKOR_README="${PROJECT_SOURCE_DIR}/README.md")
endif()
# The README's example host lines run the example itself, built here from its
# one source against the library of this build.
if(TARGET test_demo)
  add_executable(plenkor-example-host ${PROJECT_SOURCE_DIR}/examples/host/main.cpp)
  target_compile_options(plenkor-example-host PRIVATE -Wall -Wextra)
  target_link_libraries(plenkor-example-host PRIVATE plenkor::plenkor)
  add_dependencies(test_demo plenkor-example-host)
  target_compile_definitions(test_demo
                             PRIVATE PLENKOR_EXAMPLE_HOST_PROGRAM="$<TARGET_FILE:plenkor-example-host>")
endif()
