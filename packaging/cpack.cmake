# SPDX-License-Identifier: Apache-2.0
# `cpack` in a build folder: the .tar.gz of the installation folder alone, the self-contained
# folder a user unpacks where they like and PelmoUpdate keeps up to date. The Debian packages of
# a system-wide installation come from debian/ (dpkg-buildpackage), not from cpack.
set(CPACK_PACKAGE_NAME pelmo-companions)
set(CPACK_PACKAGE_VENDOR "Pelmo")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL companions sdk maker)

# The .tar.gz holds the installation folder alone (archive-folder.cmake moves it to the top).
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PELMO_INSTALL_FOLDER ${PELMO_INSTALL_FOLDER})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/archive-folder.cmake)

include(CPack)
