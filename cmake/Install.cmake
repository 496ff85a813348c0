# What `cmake --install` puts under a prefix, in two components:
# - runtime: the agent program, the plug-in in lib/<multiarch>/pserver/, libagenthost.so.1, the
#   interface, the systemd user unit, the manual page, copyright and changelog;
# - development: the headers, libagenthost.so, the CMake package (find_package(pServer) gives the target
#   pServer::agenthost) and the pkg-config file pserver.pc.
# The Debian packages are made of this install by cmake/debian (scripts/package.sh).
# Every installed path is relative to the prefix, and the binaries find one another through $ORIGIN, so
# the tree runs from /usr, /opt/pserver or a temporary folder alike. The folders come from GNUInstallDirs
# (included by the top CMakeLists.txt, with the multiarch library folder).
include(CMakePackageConfigHelpers)

set(PSERVER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pServer)
set(PSERVER_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(PSERVER_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pserver)
# systemd's user unit folder below the prefix (/usr/lib/systemd/user for the package): not multiarch.
set(PSERVER_INSTALL_USERUNITDIR lib/systemd/user)

file(RELATIVE_PATH agent_to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH plugin_to_libdir ${CMAKE_INSTALL_PREFIX}/${PSERVER_INSTALL_PLUGINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
string(REGEX REPLACE "/$" "" plugin_to_libdir "${plugin_to_libdir}")
set_target_properties(pserver-agent PROPERTIES INSTALL_RPATH "$ORIGIN/${agent_to_libdir}")
set_target_properties(pServerPlugin PROPERTIES INSTALL_RPATH "$ORIGIN/${plugin_to_libdir}")

install(TARGETS agenthost EXPORT pServerTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${PSERVER_INSTALL_INCLUDEDIR})
install(TARGETS pserver-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS pServerPlugin LIBRARY DESTINATION ${PSERVER_INSTALL_PLUGINDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/ DESTINATION ${PSERVER_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/html_docs/ DESTINATION ${PSERVER_INSTALL_DATADIR}/html_docs
        COMPONENT runtime)

# The manual page and the changelog, compressed as Debian keeps them (-n: no name or time stamp inside,
# so that two builds give the same bytes).
set(dist_dir ${CMAKE_CURRENT_BINARY_DIR}/dist)
set(dist_sources ${PROJECT_SOURCE_DIR}/host/program/pserver-agent.1 ${PROJECT_SOURCE_DIR}/CHANGELOG)
set(dist_outputs ${dist_dir}/pserver-agent.1.gz ${dist_dir}/changelog.gz)
foreach(source output IN ZIP_LISTS dist_sources dist_outputs)
  add_custom_command(OUTPUT ${output} COMMAND ${CMAKE_COMMAND} -E make_directory ${dist_dir}
                     COMMAND gzip -9n -c ${source} > ${output} DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(pserver_dist_files ALL DEPENDS ${dist_outputs})
install(FILES ${dist_dir}/pserver-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
set(doc_components runtime development)
set(doc_packages pserver pserver-dev)
foreach(component package IN ZIP_LISTS doc_components doc_packages)
  install(FILES ${dist_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The unit names the program by its absolute path, so it is written at install time, when the prefix
# given to cmake --install is known (a DESTDIR, as the packages use, is not part of it).
set(unit_template ${PROJECT_SOURCE_DIR}/host/program/pserver-agent.service.in)
install(CODE "
  set(PSERVER_AGENT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pserver-agent\")
  configure_file(\"${unit_template}\" \"${CMAKE_CURRENT_BINARY_DIR}/unit/pserver-agent.service\" @ONLY)
" COMPONENT runtime)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/unit/pserver-agent.service DESTINATION ${PSERVER_INSTALL_USERUNITDIR}
        COMPONENT runtime)

install(EXPORT pServerTargets NAMESPACE pServer:: DESTINATION ${PSERVER_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pServerConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/pServerConfig.cmake
                              INSTALL_DESTINATION ${PSERVER_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pServerConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pServerConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/pServerConfigVersion.cmake
        DESTINATION ${PSERVER_INSTALL_CMAKEDIR} COMPONENT development)

file(RELATIVE_PATH PSERVER_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${PSERVER_INSTALL_PKGCONFIGDIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PSERVER_PC_PREFIX_FROM_PCDIR "${PSERVER_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pserver.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pserver.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pserver.pc DESTINATION ${PSERVER_INSTALL_PKGCONFIGDIR}
        COMPONENT development)
