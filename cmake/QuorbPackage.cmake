# The CMake package for framework programmers and the Debian packages that
# scripts/package.sh makes: "quorb" (programs, plugins, framework library,
# message file, manuals, the provider's service unit) and "quorb-dev"
# (headers, the link name of the library, the CMake package).
include(CMakePackageConfigHelpers)

install(EXPORT QuorbTargets NAMESPACE Quorb:: DESTINATION ${QUORB_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorbConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuorbConfig.cmake INSTALL_DESTINATION ${QUORB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuorbConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuorbConfig.cmake ${CMAKE_BINARY_DIR}/QuorbConfigVersion.cmake
  DESTINATION ${QUORB_INSTALL_CMAKEDIR} COMPONENT Development)

# The provider as a system service of the name the object manager starts for
# a provider of type 1; it is installed disabled.
if(TARGET qbprovider)
  set(QUORB_PROVIDER_PATH ${CMAKE_INSTALL_FULL_BINDIR}/qbprovider)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/ZEDAK7AppServer.service.in
    ${CMAKE_BINARY_DIR}/packaging/ZEDAK7AppServer.service @ONLY)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QUORB_UNIT_DIR /lib/systemd/system)
  else()
    set(QUORB_UNIT_DIR lib/systemd/system)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ZEDAK7AppServer.service
    DESTINATION ${QUORB_UNIT_DIR} COMPONENT Runtime)
endif()

# Every Debian package carries its copyright and changelog in its own folder.
set(QUORB_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(QUORB_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${QUORB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${QUORB_DEBIAN_DIR}/changelog > ${QUORB_CHANGELOG}
  DEPENDS ${QUORB_DEBIAN_DIR}/changelog
  VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${QUORB_CHANGELOG})
foreach(pair "Runtime;quorb" "Development;quorb-dev")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${QUORB_DEBIAN_DIR}/copyright ${QUORB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# What lintian says of the programs' package that is meant so.
install(FILES ${QUORB_DEBIAN_DIR}/lintian-overrides RENAME quorb
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT Runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorb)
set(CPACK_PACKAGE_VENDOR "Kelvara a.s.")
set(CPACK_PACKAGE_CONTACT "Quorb maintainers <quorb@kelvara.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvara.example/quorb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs find libQuorb.so.N in the package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quorb)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "ZEDA K7 setup launcher and the Quorb framework programs
Setup unpacks and runs the ZEDA K7 installation from its medium; qba builds
and unpacks setup archives; the other programs look into debug channels,
object images and the configuration repository, and serve it to a network.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${QUORB_DEBIAN_DIR}/conffiles ${QUORB_DEBIAN_DIR}/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME quorb-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "quorb (= ${PROJECT_VERSION}-1), zlib1g-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Quorb framework: headers and CMake package
Headers of the Quorb application framework and its CMake package: a program
says find_package(Quorb) and links Quorb::Quorb.")
include(CPack)
