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
