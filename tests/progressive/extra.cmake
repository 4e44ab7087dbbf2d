# The end-to-end test runs the demo host, plenkor-play, as a person would.
if(TARGET plenkor-play AND TARGET test_progressive)
  add_dependencies(test_progressive plenkor-play)
  target_compile_definitions(test_progressive PRIVATE
    PLENKOR_PLAY_PROGRAM="$<TARGET_FILE:plenkor-play>")
endif()
