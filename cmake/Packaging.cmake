# `make package`: a Debian package of the program with its desktop entry, icon
# and the rendezvous server as a systemd unit (installed, not enabled).
include(GNUInstallDirs)
install(TARGETS lanternwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/lanternwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LW_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/lanternwick-server.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lanternwick)
set(CPACK_PACKAGE_VERSION 0.6.5)  # the application's version (src/app/identity.h)
set(CPACK_PACKAGE_VENDOR "Lanternwick")
set(CPACK_PACKAGE_CONTACT "Lanternwick developers <dev@lanternwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote desktop: host, viewer and rendezvous server")
set(CPACK_PACKAGE_DESCRIPTION "Lanternwick lets a remote viewer see this PC's screen and control it,\nshows other PCs in windows of its own, and can run the rendezvous server\nthat pairs hosts with viewers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # lanternwick_0.6.5_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # Depends from the libraries the program links
# ...and the GStreamer plugins the direct path loads at run time (webrtcbin, DTLS,
# SRTP, SCTP; libnice's ICE elements; RTP; app sources and sinks).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-bad (>= 1.22), gstreamer1.0-nice, gstreamer1.0-plugins-good, gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
