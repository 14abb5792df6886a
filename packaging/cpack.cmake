# `cpack` in a build folder: three Debian packages (one per install component) with their
# dependencies computed by dpkg-shlibdeps, and a .tar.gz of the installation folder alone.
set(PELMO_PACKAGE_MAINTAINER "Pelmo companions <packages@pelmo.example>" CACHE STRING
    "Maintainer field of the Debian packages")

set(PELMO_PACKAGE_FOLDER "/usr/${PELMO_INSTALL_FOLDER}")  # the Debian packages' prefix is /usr

set(CPACK_PACKAGE_NAME pelmo-companions)
set(CPACK_PACKAGE_VENDOR "Pelmo")
set(CPACK_PACKAGE_CONTACT "${PELMO_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL companions sdk maker)
set(CPACK_COMPONENT_SDK_DEPENDS companions)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPANIONS_PACKAGE_NAME pelmo-companions)
# Descriptions: the summary line, then the long description.
set(CPACK_DEBIAN_COMPANIONS_DESCRIPTION "Pelmo browser companions: Vetrin, PelmoUpdate, PelmoStatistic
The browser's installation folder ${PELMO_PACKAGE_FOLDER} with the URL safety library
libvetrin.so and its command-line host vetrin, the updater PelmoUpdate, the usage counter
PelmoStatistic and the local update configuration Resource/Update.cfg.")
set(CPACK_DEBIAN_SDK_PACKAGE_NAME libvetrin-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_DESCRIPTION "Vetrin SDK: vetrin.h, pkg-config file and CMake package
Build programs against libvetrin with pkg-config (vetrin) or with find_package(Vetrin) and
the imported target Vetrin::vetrin.")
set(CPACK_DEBIAN_MAKER_PACKAGE_NAME pelmo-package)
set(CPACK_DEBIAN_MAKER_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_MAKER_DESCRIPTION "Pelmo update package tool for the browser's maker
pelmo-package makes signing keys and builds, signs and verifies the update packages that
PelmoUpdate installs.")

# Removing keeps gsb/ (the lists and the list service's key, the user's data) and what
# PelmoUpdate left in the folder; purging deletes them as well (debian/postrm.in).
configure_file(debian/postrm.in debian/companions/postrm @ONLY)
set(CPACK_DEBIAN_COMPANIONS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/companions/postrm)
set(CPACK_DEBIAN_COMPANIONS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The .tar.gz holds the installation folder alone (archive-folder.cmake moves it to the top).
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PELMO_INSTALL_FOLDER ${PELMO_INSTALL_FOLDER})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/archive-folder.cmake)

include(CPack)
