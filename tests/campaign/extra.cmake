# The campaign plays through the demo host, plenkor-play, as a person would.
if(TARGET plenkor-play AND TARGET test_campaign)
  add_dependencies(test_campaign plenkor-play)
  target_compile_definitions(test_campaign PRIVATE PLENKOR_PLAY_PROGRAM="$<TARGET_FILE:plenkor-play>")
endif()
