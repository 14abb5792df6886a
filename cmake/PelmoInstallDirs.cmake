# SPDX-License-Identifier: Apache-2.0
# Where `cmake --install` puts things, relative to the prefix. The deliverables' install() calls
# use these names; packaging/ adds the SDK files, the man pages and the folder archive.
include(GNUInstallDirs)

# The browser's installation folder: PelmoUpdate, PelmoStatistic, Resource/Update.cfg and gsb/.
# Programs there find their files beside their executable.
set(PELMO_INSTALL_FOLDER "lib/pelmo" CACHE STRING
    "The browser's installation folder, relative to the install prefix")

# Two layouts. The self-contained folder (the default, and the per-user .tar.gz) holds libvetrin
# and the `vetrin` tool too, and PelmoUpdate keeps it up to date. The system layout (the Debian
# packages) puts libvetrin in the library folder, the tool in a private folder of its own with
# a link to the library, and marks the browser's folder package-managed, so that PelmoUpdate
# leaves it to the package manager.
option(PELMO_SYSTEM_INSTALL
       "Install for the system's package manager: libvetrin in the library folder, the browser's folder marked package-managed"
       OFF)
if(PELMO_SYSTEM_INSTALL)
  set(PELMO_INSTALL_LIBRARYDIR "${CMAKE_INSTALL_LIBDIR}")
  set(PELMO_INSTALL_TOOLDIR "${CMAKE_INSTALL_LIBEXECDIR}/vetrin")
  set(PELMO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(PELMO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Vetrin")
else()
  set(PELMO_INSTALL_LIBRARYDIR "${PELMO_INSTALL_FOLDER}")
  set(PELMO_INSTALL_TOOLDIR "${PELMO_INSTALL_FOLDER}")
  # Vetrin's SDK: pkg-config file and CMake package (the header goes to CMAKE_INSTALL_INCLUDEDIR).
  set(PELMO_INSTALL_PKGCONFIGDIR "lib/pkgconfig")
  set(PELMO_INSTALL_CMAKEDIR "lib/cmake/Vetrin")
endif()

# Install components: "companions" (the installation folder and the `vetrin` tool), "sdk"
# (Vetrin's SDK) and "maker" (the maker's packaging tool).
