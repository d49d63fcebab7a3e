# The .deb packages kelto-agent and kelto-watchdog (scripts/package builds them). The agent is packaged
# beside the slots, not in them: its postinst copies it into the slot the watchdog starts, because the
# slot files change hands at every update the watchdog carries out and so cannot belong to dpkg.

install(TARGETS kelto-agent RUNTIME DESTINATION lib/kelto COMPONENT agent)
install(TARGETS kelto-watchdog RUNTIME DESTINATION sbin COMPONENT watchdog)
# Owner-only: it holds the enrollment token.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/config.json DESTINATION /etc/kelto COMPONENT watchdog
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelto)
set(CPACK_PACKAGE_VERSION ${KELTO_AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelto developers <dev@kelto.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent watchdog)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME kelto-agent)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "Kelto endpoint agent\n The agent of a managed machine: one TLS session to the management gateway for command jobs, terminals, file transfer, host metrics and remote desktop. The watchdog starts it from its slots below /var/lib/kelto.")
# The remote desktop's WebRTC, RTP and ICE elements are loaded at the first session only.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/agent/postinst;${CMAKE_CURRENT_LIST_DIR}/agent/postrm")

set(CPACK_DEBIAN_WATCHDOG_PACKAGE_NAME kelto-watchdog)
set(CPACK_COMPONENT_WATCHDOG_DESCRIPTION
    "Kelto endpoint watchdog\n The system service that keeps the Kelto agent running from its two slots, stages its updates and rolls them back when they fail. Its settings are in /etc/kelto/config.json.")
set(CPACK_DEBIAN_WATCHDOG_PACKAGE_DEPENDS "kelto-agent (= ${KELTO_AGENT_VERSION})")
set(CPACK_DEBIAN_WATCHDOG_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/watchdog/conffiles;${CMAKE_CURRENT_LIST_DIR}/watchdog/postinst;${CMAKE_CURRENT_LIST_DIR}/watchdog/prerm;${CMAKE_CURRENT_LIST_DIR}/watchdog/postrm")

include(CPack)
