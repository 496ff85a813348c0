# What `cmake --install` puts under a prefix, and the Debian package cpack makes of it: the agent program,
# the plug-in, libagenthost with its headers and a CMake package (find_package(pServer) gives the target
# pServer::agenthost), and the interface's files. The plug-in goes beside libagenthost in lib/, where the
# agent program looks for it by default (its own folder's ../lib), so the installed agent runs as it is.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PSERVER_INSTALL_LIBDIR lib)
set(PSERVER_INSTALL_CMAKEDIR ${PSERVER_INSTALL_LIBDIR}/cmake/pServer)
set(PSERVER_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pserver)
set(PSERVER_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/pserver)

# Installed binaries find libagenthost next to themselves, wherever the prefix is.
set_target_properties(pserver-agent PROPERTIES INSTALL_RPATH "$ORIGIN/../${PSERVER_INSTALL_LIBDIR}")
set_target_properties(pServerPlugin agenthost PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS agenthost EXPORT pServerTargets
        LIBRARY DESTINATION ${PSERVER_INSTALL_LIBDIR} COMPONENT runtime
        INCLUDES DESTINATION ${PSERVER_INSTALL_INCLUDEDIR})
install(TARGETS pserver-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS pServerPlugin LIBRARY DESTINATION ${PSERVER_INSTALL_LIBDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/ DESTINATION ${PSERVER_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/html_docs/ DESTINATION ${PSERVER_INSTALL_DATADIR}/html_docs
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

# One Debian package with everything above; its dependencies are read off the installed binaries.
set(CPACK_PACKAGE_NAME pserver)
set(CPACK_PACKAGE_VENDOR "pServer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The agent's local web front: plug-in, agent stand-in and interface")
set(CPACK_PACKAGE_CONTACT "pServer developers <pserver@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
include(CPack)
