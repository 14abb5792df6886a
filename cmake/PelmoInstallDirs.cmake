# Where `cmake --install` puts things, relative to the prefix. The deliverables' install() calls
# use these names; packaging/ adds the SDK files, the man pages and the packages.
include(GNUInstallDirs)

# The browser's installation folder: PelmoUpdate, PelmoStatistic, libvetrin.so and the `vetrin`
# tool, Resource/Update.cfg and gsb/. Programs there find their files beside their executable.
set(PELMO_INSTALL_FOLDER "lib/pelmo" CACHE STRING
    "The browser's installation folder, relative to the install prefix")
# Vetrin's SDK: pkg-config file and CMake package (the header goes to CMAKE_INSTALL_INCLUDEDIR).
set(PELMO_INSTALL_PKGCONFIGDIR "lib/pkgconfig")
set(PELMO_INSTALL_CMAKEDIR "lib/cmake/Vetrin")

# Install components, one Debian package each: "companions" (the installation folder and the
# `vetrin` tool), "sdk" (Vetrin's SDK) and "maker" (the maker's packaging tool).
