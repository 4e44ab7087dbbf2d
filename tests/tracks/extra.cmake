# The HLS and road-fault end-to-end tests run the demo host, plenkor-play, as a
# person would.
if(TARGET plenkor-play AND TARGET test_tracks)
  add_dependencies(test_tracks plenkor-play)
  target_compile_definitions(test_tracks PRIVATE PLENKOR_PLAY_PROGRAM="$<TARGET_FILE:plenkor-play>")
endif()
