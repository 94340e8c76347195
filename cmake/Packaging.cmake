# Debian package of the gateway: `cmake --build build --target package` writes
# build/norvane-gateway_<version>_<arch>.deb. It installs the executable into
# /opt/norvane-gateway (owned by the service user "norvane", made by postinst), the systemd
# unit and a commented example .env.
set(NORVANE_INSTALL_DIR opt/norvane-gateway)
install(TARGETS norvane-gateway RUNTIME DESTINATION ${NORVANE_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/env.example DESTINATION ${NORVANE_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/norvane-gateway.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-gateway)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-site integration gateway between the Norvane core and access-control hardware")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Norvane gateway team")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time (idle memory), so shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, tzdata, ca-certificates, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
