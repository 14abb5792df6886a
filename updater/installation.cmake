# Package installation: signed packages, their unpacking, "process_mode", and the maker's
# packaging tool pelmo-package. Included by CMakeLists.txt after the core is defined.
set(PELMO_PACKAGE_PUBLIC_KEY "" CACHE STRING
    "The maker's package signing key (Ed25519 public key, 64 hex characters); the environment variable PELMO_PACKAGE_PUBLIC_KEY overrides it. Empty: no package installs until the variable is set")
string(LENGTH "${PELMO_PACKAGE_PUBLIC_KEY}" _pelmo_key_length)
if(NOT _pelmo_key_length EQUAL 0 AND
   (NOT _pelmo_key_length EQUAL 64 OR NOT PELMO_PACKAGE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$"))
  message(FATAL_ERROR "PELMO_PACKAGE_PUBLIC_KEY must be empty or 64 hexadecimal characters")
endif()

pkg_check_modules(PELMO_MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(PELMO_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PELMO_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
find_package(ZLIB REQUIRED)

target_sources(pelmo_update_core PRIVATE
  install_journal.cc
  install_package.cc
  message_box_gtk.cc
  package_reader.cc
  package_signature.cc
  start_program.cc)
target_link_libraries(pelmo_update_core PUBLIC
  PkgConfig::PELMO_MINIZIP ZLIB::ZLIB PkgConfig::PELMO_SODIUM PkgConfig::PELMO_LIBCRYPTO)
set_property(SOURCE package_signature.cc APPEND PROPERTY COMPILE_DEFINITIONS
             PELMO_PACKAGE_PUBLIC_KEY="${PELMO_PACKAGE_PUBLIC_KEY}")

# The maker's tool needs only the signature code and the ZIP writer.
add_executable(pelmo-package pelmo_package.cc package_signature.cc)
target_link_libraries(pelmo-package PRIVATE
  PkgConfig::PELMO_MINIZIP ZLIB::ZLIB PkgConfig::PELMO_SODIUM PkgConfig::PELMO_LIBCRYPTO)
install(TARGETS pelmo-package RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT maker)

add_executable(updater_installation_tests
  zip_fixture.cc
  install_journal_test.cc
  install_package_test.cc
  message_box_test.cc
  package_reader_test.cc
  package_signature_test.cc
  pelmo_package_test.cc
  process_mode_test.cc
  start_program_test.cc)
target_link_libraries(updater_installation_tests PRIVATE
  pelmo_update_core pelmo_testing GTest::gtest_main)
target_compile_definitions(updater_installation_tests PRIVATE
  PELMO_UPDATE_PROGRAM="$<TARGET_FILE:PelmoUpdate>"
  PELMO_PACKAGE_TOOL="$<TARGET_FILE:pelmo-package>")
add_dependencies(updater_installation_tests PelmoUpdate pelmo-package)
gtest_discover_tests(updater_installation_tests DISCOVERY_TIMEOUT 60)

if(PELMO_BENCHMARKS)
  add_executable(install_bench bench/install_bench.cc)
  target_link_libraries(install_bench PRIVATE pelmo_update_core benchmark::benchmark)
endif()
