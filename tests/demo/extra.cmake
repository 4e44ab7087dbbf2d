# The demo tests run the built plenkor-play program.
if(TARGET plenkor-play AND TARGET test_demo)
  add_dependencies(test_demo plenkor-play)
  target_compile_definitions(test_demo PRIVATE PLENKOR_PLAY_PROGRAM="$<TARGET_FILE:plenkor-play>")
endif()
