# Installed documentation of the client: the man page. (The user unit is installed by the top
# CMakeLists.txt.)
include(GNUInstallDirs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/quorvex-client.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
