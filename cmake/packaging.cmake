# Installation of the manual page and the licence beside the program, and a Debian package of
# them all.
# The program's own install rule stands in the top-level CMakeLists.txt.
include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/docs/zephyrtone.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence as it stands at the root, and the same terms in Debian's machine-readable copyright
# format (copyright-format 1.0), made from LICENSE so that the two cannot differ: the copyright
# line becomes the Copyright field, the rest the Expat licence's text, each line indented by one
# space and an empty line written as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE zt_license_lines)
set(zt_copyright_holder "")
set(zt_license_text "")
foreach(line IN LISTS zt_license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(zt_copyright_holder "${CMAKE_MATCH_1}")
    elseif(zt_copyright_holder STREQUAL "")
        # "MIT License", the title, and the empty line before the copyright line.
    elseif(line STREQUAL "")
        string(APPEND zt_license_text "\n .")
    else()
        string(APPEND zt_license_text "\n ${line}")
    endif()
endforeach()
if(zt_copyright_holder STREQUAL "")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
# The first line of the text follows the empty line after the copyright line.
string(REGEX REPLACE "^\n \\." "" zt_license_text "${zt_license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: zephyrtone\n"
    "Upstream-Contact: Zephyrtone developers\n"
    "\n"
    "Files: *\n"
    "Copyright: ${zt_copyright_holder}\n"
    "License: Expat${zt_license_text}\n")
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
    # What the binary names as NEEDED, by the packages that hold those libraries on Debian 12.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6, libgcc-s1, libstdc++6, libsdl2-2.0-0, libtermkey1, libpipewire-0.3-0, libpulse0")
endif()

include(CPack)
