# Install rules: the public header, the two shared libraries with their
# sonames (libkivocore.so.6, libkivosmtp.so.1), the command-line sender with
# its sendmail name, manual pages and bash completion, a pkg-config file and
# a CMake package.
include(CMakePackageConfigHelpers)

# Installed binaries find their libraries next to them, wherever the prefix
# is; the build tree keeps its own paths.
set_target_properties(kivosmtp PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET kivosmtp-send)
  file(RELATIVE_PATH _kivosmtp_bin_to_lib
    "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(kivosmtp-send PROPERTIES INSTALL_RPATH "$ORIGIN/${_kivosmtp_bin_to_lib}")
  install(TARGETS kivosmtp-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The sendmail command line answers to this name; a link keeps one binary.
  install(CODE "
    set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivosmtp-sendmail\")
    message(STATUS \"Installing: \${_link}\")
    file(REMOVE \"\${_link}\")
    file(CREATE_LINK kivosmtp-send \"\${_link}\" SYMBOLIC)")
  install(FILES ${PROJECT_SOURCE_DIR}/tools/man/kivosmtp-send.1 ${PROJECT_SOURCE_DIR}/tools/man/kivosmtp-sendmail.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/man/kivosmtp.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/kivosmtp-send.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kivosmtp-send)
endif()

install(TARGETS kivosmtp kivocore EXPORT kivosmtpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kivosmtp.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: the prefix is written relative to the .pc file's own directory.
set(_kivosmtp_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH KIVOSMTP_PC_TO_PREFIX "/prefix/${_kivosmtp_pc_dir}" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivosmtp.pc.in ${PROJECT_BINARY_DIR}/kivosmtp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kivosmtp.pc DESTINATION ${_kivosmtp_pc_dir})

# CMake package: find_package(kivosmtp CONFIG) -> kivosmtp::kivosmtp.
set(_kivosmtp_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/kivosmtp")
install(EXPORT kivosmtpTargets NAMESPACE kivosmtp:: DESTINATION ${_kivosmtp_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivosmtpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivosmtpConfig.cmake
  INSTALL_DESTINATION ${_kivosmtp_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivosmtpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivosmtpConfig.cmake ${PROJECT_BINARY_DIR}/kivosmtpConfigVersion.cmake
  DESTINATION ${_kivosmtp_cmake_dir})

# A system prefix's library directory is in the loader's cache, which must
# learn the new sonames; a staged (DESTDIR) or private prefix needs nothing.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND \"\${CMAKE_INSTALL_PREFIX}\" MATCHES \"^/usr(/local)?$\")
    find_program(_ldconfig ldconfig PATHS /sbin /usr/sbin)
    if(_ldconfig)
      execute_process(COMMAND \${_ldconfig} RESULT_VARIABLE _ldconfig_status)
      if(NOT _ldconfig_status EQUAL 0)
        message(WARNING \"ldconfig failed; run it as root before using the library\")
      endif()
    else()
      message(WARNING \"run ldconfig as root before using the library\")
    endif()
  endif()")
