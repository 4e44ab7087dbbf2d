# The library as hosts get it: installed from this build (nothing is rebuilt)
# and used through its CMake package and its pkg-config file by the example
# host, and configured as a subproject of a scratch project.
if(TARGET test_packaging)
  add_dependencies(test_packaging plenkor)
  target_compile_definitions(test_packaging PRIVATE
    PLENKOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PLENKOR_BUILD_DIR="${PROJECT_BINARY_DIR}"
    PLENKOR_LIBRARY_FILE="$<TARGET_FILE:plenkor>"
    PLENKOR_CMAKE_COMMAND="${CMAKE_COMMAND}"
    PLENKOR_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    # A library built with the sanitizers needs their runtime in the host.
    PLENKOR_HOST_FLAGS="$<$<BOOL:${PLENKOR_SANITIZE}>:-fsanitize=address,undefined>")
endif()
