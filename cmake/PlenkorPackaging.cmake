# How hosts get the library: a versioned shared library that exports only the
# public API, the public headers, a pkg-config file and a CMake package with
# the imported target plenkor::plenkor. Included from the top-level
# CMakeLists.txt once the plenkor target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# libplenkor.so.3.2.1, with the SONAME libplenkor.so.3: a host built against
# one major version loads any later release of it.
set_target_properties(plenkor PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# Hidden visibility keeps our own internals in; the version script also keeps
# in the template instantiations of the dependencies' headers (Boost, the
# standard library) that would otherwise be exported with default visibility.
set(PLENKOR_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/plenkor.map)
target_link_options(plenkor PRIVATE "LINKER:--version-script=${PLENKOR_VERSION_SCRIPT}")
set_property(TARGET plenkor APPEND PROPERTY LINK_DEPENDS ${PLENKOR_VERSION_SCRIPT})

target_include_directories(plenkor PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS plenkor EXPORT plenkorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/plenkor
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(PLENKOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/plenkor)
install(EXPORT plenkorTargets
  NAMESPACE plenkor::
  DESTINATION ${PLENKOR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/plenkorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/plenkorConfig.cmake
  INSTALL_DESTINATION ${PLENKOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/plenkorConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/plenkorConfig.cmake
  ${PROJECT_BINARY_DIR}/plenkorConfigVersion.cmake
  DESTINATION ${PLENKOR_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the installed tree can
# be moved (or installed with --prefix) without rewriting it.
file(RELATIVE_PATH PLENKOR_PC_PREFIX_FROM_PCDIR
  /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PLENKOR_PC_PREFIX_FROM_PCDIR "${PLENKOR_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/plenkor.pc.in ${PROJECT_BINARY_DIR}/plenkor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/plenkor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
