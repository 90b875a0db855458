# Where an installation puts things, following the Filesystem Hierarchy
# Standard when the prefix is /usr: programs in bin, the framework library in
# the multiarch library folder, plugins in a folder of their own below it, the
# message file in share/quorb and the manuals in share/doc and share/man.
include(GNUInstallDirs)

set(QUORB_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/quorb)
set(QUORB_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/quorb)
set(QUORB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorb)
set(QUORB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorb)
set(QUORB_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quorb)
# The framework looks for these when they are not beside the executable.
set(QUORB_FULL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/quorb)
set(QUORB_FULL_PLUGINDIR ${CMAKE_INSTALL_FULL_LIBDIR}/quorb)

# Installed programs find the framework library through the linker's own
# search when it lies in a system folder, through their run path otherwise.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} _quorb_system_libdir)
if(_quorb_system_libdir EQUAL -1)
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

function(quorb_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endfunction()

function(quorb_install_plugin target)
  install(TARGETS ${target} LIBRARY DESTINATION ${QUORB_INSTALL_PLUGINDIR} COMPONENT Runtime)
endfunction()

# The man page of a program, made from its manual docs/<manual>.md.
function(quorb_man_page program manual)
  set(md ${CMAKE_SOURCE_DIR}/docs/${manual}.md)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND awk -v name=${program} -v version=${PROJECT_VERSION}
            -f ${CMAKE_SOURCE_DIR}/cmake/md2man.awk ${md} > ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${md} ${CMAKE_SOURCE_DIR}/cmake/md2man.awk
    COMMENT "Man page of ${program}"
    VERBATIM)
  add_custom_target(man-${program} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  install(FILES ${md} DESTINATION ${QUORB_INSTALL_DOCDIR} COMPONENT Runtime)
endfunction()

# Manuals that are no program's: the storage plugin and the call format.
install(FILES ${CMAKE_SOURCE_DIR}/docs/qbstg.md ${CMAKE_SOURCE_DIR}/docs/remote-calls.md
  DESTINATION ${QUORB_INSTALL_DOCDIR} COMPONENT Runtime)
