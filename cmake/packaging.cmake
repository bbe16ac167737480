# Installation of the manual page beside the program, and a Debian package of both.
# The program's own install rule stands in the top-level CMakeLists.txt.
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/docs/zephyrtone.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zephyrtone)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zephyrtone developers")
set(CPACK_PACKAGE_CONTACT "Zephyrtone developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive square-wave tone generator for the terminal")
# Debian wants the long description in lines that fit a terminal; CPack indents each one.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Zephyrtone sounds one unbroken square wave of a frequency typed in hertz"
    "and moves it by 1, 10, 100 or 1000 Hz with single keys, within 37 to"
    "32767 Hz, while an 80x25 text screen shows the value in Hz and kHz.")
# A package installs under /usr whatever prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zephyrtone developers")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(ZT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZT_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0, libtermkey1, libpipewire-0.3-0")
endif()

include(CPack)
