# `make package`: a Debian package of the program with its desktop entry, icon,
# manual page, copyright and changelog, and the rendezvous server as a systemd
# unit (installed, not enabled).
include(GNUInstallDirs)
set(LW_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${LW_PACKAGING_DIR})

install(TARGETS lanternwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped as Debian's dh_strip does: no symbols, and none of the sections
# (compiler versions, notes) that only the build needed.
install(CODE "
  set(lw_installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lanternwick\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${lw_installed}\"
                  RESULT_VARIABLE lw_strip_result)
  if(NOT lw_strip_result EQUAL 0)
    message(FATAL_ERROR \"could not strip \${lw_installed}\")
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/lanternwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LW_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/lanternwick-server.service DESTINATION lib/systemd/system)

# The manual page is made from the program's own --help and --version, so it
# never drifts from them.
find_program(LW_HELP2MAN help2man)
find_program(LW_GZIP gzip REQUIRED)
if(LW_HELP2MAN)
  set(LW_MANPAGE ${LW_PACKAGING_DIR}/lanternwick.1)
  add_custom_command(
    OUTPUT ${LW_MANPAGE}.gz
    COMMAND ${LW_HELP2MAN} --no-info --section=1 --name "remote desktop: host, viewer and rendezvous server"
            --output=${LW_MANPAGE} $<TARGET_FILE:lanternwick>
    COMMAND ${LW_GZIP} -9nf ${LW_MANPAGE}
    DEPENDS lanternwick
    COMMENT "Making the manual page lanternwick(1) from --help"
    VERBATIM)
  add_custom_target(lw_manpage ALL DEPENDS ${LW_MANPAGE}.gz)
  install(FILES ${LW_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  # Only the package needs it, and `make package` installs it.
  message(STATUS "help2man was not found: a package made from this build gets no manual page (scripts/install-deps package installs it)")
endif()

# Debian wants both files in the package's documentation folder, the changelog
# compressed.
set(LW_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/lanternwick)
add_custom_command(
  OUTPUT ${LW_PACKAGING_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/linux/changelog ${LW_PACKAGING_DIR}/changelog
  COMMAND ${LW_GZIP} -9nf ${LW_PACKAGING_DIR}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/changelog
  VERBATIM)
add_custom_target(lw_changelog ALL DEPENDS ${LW_PACKAGING_DIR}/changelog.gz)
install(FILES ${LW_PACKAGING_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/linux/copyright DESTINATION ${LW_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lanternwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian takes the package's version from its changelog too: the two agree.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/changelog)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/linux/changelog LW_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT LW_CHANGELOG_TOP MATCHES "^lanternwick \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog starts with '${LW_CHANGELOG_TOP}', not version ${PROJECT_VERSION}")
endif()
set(CPACK_PACKAGE_VENDOR "Lanternwick")
set(CPACK_PACKAGE_CONTACT "Lanternwick developers <dev@lanternwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote desktop: host, viewer and rendezvous server")
set(CPACK_PACKAGE_DESCRIPTION "Lanternwick lets a remote viewer see this PC's screen and control it,\nshows other PCs in windows of its own, and can run the rendezvous server\nthat pairs hosts with viewers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # lanternwick_0.6.5_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # Depends from the libraries the program links
# ...and the GStreamer plugins the direct path loads at run time (webrtcbin, DTLS,
# SRTP, SCTP; libnice's ICE elements; RTP; app sources and sinks).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-bad (>= 1.22), gstreamer1.0-nice, gstreamer1.0-plugins-good, gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
