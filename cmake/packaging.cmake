# Installation and the Debian package (cpack -G DEB): the program in
# /usr/bin, the systemd units, the manual page and the documentation with
# the example configurations.

include(GNUInstallDirs)

set(BURROW_MAN_PAGE ${CMAKE_BINARY_DIR}/man/burrow.1)
set(BURROW_MAN_PAGE_GZ ${BURROW_MAN_PAGE}.gz)
# From the built program's help texts, so the page lists exactly its options.
add_custom_command(
  OUTPUT ${BURROW_MAN_PAGE} ${BURROW_MAN_PAGE_GZ}
  # A sanitizer build's program must not fail on what it leaves at exit.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${CMAKE_COMMAND} -DBURROW=$<TARGET_FILE:burrow> -DOUTPUT=${BURROW_MAN_PAGE}
          -DNOTES=${PROJECT_SOURCE_DIR}/packaging/man/notes.roff -DVERSION=${PROJECT_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  # Debian's form: no name or time stamp in the gzip header.
  COMMAND gzip -9nf -k ${BURROW_MAN_PAGE}
  DEPENDS burrow ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
          ${PROJECT_SOURCE_DIR}/packaging/man/notes.roff
  COMMENT "Writing the manual page burrow(1)"
  VERBATIM)
add_custom_target(burrow_man ALL DEPENDS ${BURROW_MAN_PAGE_GZ})

set(burrow_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/burrow)
install(TARGETS burrow RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BURROW_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/systemd/burrow-server.service packaging/systemd/burrow-client@.service
        DESTINATION lib/systemd/system)
install(FILES README.md packaging/debian/copyright DESTINATION ${burrow_doc_dir})
install(DIRECTORY packaging/examples/ DESTINATION ${burrow_doc_dir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME burrow)
set(CPACK_PACKAGE_VENDOR "burrow developers")
set(CPACK_PACKAGE_CONTACT "burrow developers <dev@burrow.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proxy tunnel: local SOCKS5 and HTTP proxies over one WebSocket")
set(CPACK_PACKAGE_DESCRIPTION
    "burrow client offers local SOCKS5 (with HTTPS CONNECT) and HTTP proxies and carries every connection over one WebSocket (ws or wss) to burrow server, which dials the targets and relays the bytes. Comes with systemd units.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://burrow.example.org")
# libc and OpenSSL from the ELF file; libcurl is opened only for plain HTTP
# proxying on the server, so it is recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
