# Install rules and the Debian package (cpack -G DEB).
#
# Executables are installed by their own folders with install(TARGETS …) and land in the package
# as they are: the package's dependencies come from dpkg-shlibdeps over every installed binary,
# and every binary is stripped. This file adds what the relay needs as a system service: the
# systemd unit, its settings file (a conffile), the manual page, and the documents Debian expects
# under /usr/share/doc/notification-relay; and for the receiver agent and the send command their
# manual pages, their bash completions and the agent's systemd user unit.
#
# With CMAKE_INSTALL_PREFIX /usr (the release preset), `cmake --install` puts everything where
# Debian expects it: /usr/sbin, /lib/systemd/system, /usr/lib/systemd/user, /etc/default,
# /usr/share/bash-completion/completions, /usr/share/doc, /usr/share/man.

set(RELAY_PACKAGE_MAINTAINER "The notification-relay developers <notification-relay@example.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Debian 12's debhelper puts system units under /lib; /etc/default is outside the prefix.
  set(relay_unit_dir_default "/lib/systemd/system")
else()
  set(relay_unit_dir_default "lib/systemd/system")
endif()
set(RELAY_SYSTEMD_UNIT_DIR "${relay_unit_dir_default}" CACHE PATH "Where the systemd unit goes")
set(RELAY_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/user"
    CACHE PATH "Where the receiver's systemd user unit goes")
set(RELAY_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE PATH "Where the bash completions go")
set(relay_default_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")

set(RELAY_UNIT_EXEC_START "${CMAKE_INSTALL_FULL_SBINDIR}/notification-relay")
set(relay_pkg "${PROJECT_BINARY_DIR}/packaging")
configure_file(packaging/notification-relay.service.in "${relay_pkg}/notification-relay.service"
               @ONLY)
set(RECEIVER_UNIT_EXEC_START "${CMAKE_INSTALL_FULL_BINDIR}/notification-receiver")
configure_file(packaging/notification-receiver.user-service.in
               "${relay_pkg}/notification-receiver.service" @ONLY)
configure_file(packaging/changelog.in "${relay_pkg}/changelog" @ONLY)
foreach(page notification-relay.8 notification-receiver.1 notification-send.1 notification-token.1)
  configure_file(packaging/${page} "${relay_pkg}/${page}" @ONLY)
endforeach()

# Debian wants the changelog and manual pages compressed with gzip -9n (no name, no time stamp).
set(relay_compressed)
foreach(name changelog notification-relay.8 notification-receiver.1 notification-send.1
                notification-token.1)
  add_custom_command(
    OUTPUT "${relay_pkg}/${name}.gz"
    COMMAND gzip -9nc "${relay_pkg}/${name}" > "${relay_pkg}/${name}.gz"
    DEPENDS "${relay_pkg}/${name}" VERBATIM)
  list(APPEND relay_compressed "${relay_pkg}/${name}.gz")
endforeach()
add_custom_target(relay_package_files ALL DEPENDS ${relay_compressed})

install(FILES "${relay_pkg}/notification-relay.service" DESTINATION "${RELAY_SYSTEMD_UNIT_DIR}")
install(FILES "${relay_pkg}/notification-receiver.service"
        DESTINATION "${RELAY_SYSTEMD_USER_UNIT_DIR}")
install(FILES packaging/bash-completion/notification-receiver
              packaging/bash-completion/notification-send
        DESTINATION "${RELAY_BASH_COMPLETION_DIR}")
install(FILES packaging/notification-relay.default DESTINATION "${relay_default_dir}"
        RENAME notification-relay)
install(FILES "${relay_pkg}/notification-relay.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${relay_pkg}/notification-receiver.1.gz" "${relay_pkg}/notification-send.1.gz"
              "${relay_pkg}/notification-token.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES README.md docs/openapi.yaml docs/nginx-tls-front.conf packaging/copyright
              "${relay_pkg}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The API page, built by scripts/api-page.sh before the package (scripts/package.sh checks that
# the package has it).
install(FILES "${PROJECT_SOURCE_DIR}/build/api/api.html" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        OPTIONAL)

# The conffiles list names the settings file by its installed path.
file(WRITE "${relay_pkg}/conffiles" "${relay_default_dir}/notification-relay\n")

set(CPACK_PACKAGE_NAME "notification-relay")
set(CPACK_PACKAGE_VENDOR "The notification-relay developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay notifications to registered HTTP receivers")
set(CPACK_PACKAGE_CONTACT "${RELAY_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RELAY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${relay_pkg}/conffiles" "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm" "${PROJECT_SOURCE_DIR}/packaging/postrm")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Receivers register themselves over HTTP and register again from time to
time to stay live; senders post a notification once, and the relay forwards
it as a JSON POST to every live receiver, one after another, answering the
sender with one result record per receiver. The registry lives in memory,
or in a Redis that several relays share.
.
This package runs the relay as a sandboxed systemd service, configured in
/etc/default/notification-relay.")
include(CPack)
