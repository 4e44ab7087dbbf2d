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

# A host that includes every public header, compiled as strictly as a careful
# host compiles its own code: a warning in a public header fails the build.
file(GLOB PLENKOR_PUBLIC_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/plenkor/*.h)
set(PLENKOR_HEADERS_HOST_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/public_headers_host.cpp)
set(PLENKOR_HEADERS_HOST_TEXT "// Generated: every public header, as a host includes them.\n")
foreach(header IN LISTS PLENKOR_PUBLIC_HEADERS)
  get_filename_component(name ${header} NAME)
  string(APPEND PLENKOR_HEADERS_HOST_TEXT "#include <plenkor/${name}>\n")
endforeach()
string(APPEND PLENKOR_HEADERS_HOST_TEXT "int main() { return 0; }\n")
file(CONFIGURE OUTPUT ${PLENKOR_HEADERS_HOST_SOURCE} CONTENT "${PLENKOR_HEADERS_HOST_TEXT}")
add_library(public_headers_host OBJECT ${PLENKOR_HEADERS_HOST_SOURCE})
target_include_directories(public_headers_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(public_headers_host PRIVATE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
set_target_properties(public_headers_host PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF
  UNITY_BUILD OFF)
