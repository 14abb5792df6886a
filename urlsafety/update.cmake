# List updates over HTTP: the update parser, the HTTP exchange and the update settings, added
# to vetrin_core (the export Vetrin_Update lives with the others in exports.cc); their tests
# and benchmark.
find_package(Boost 1.74 REQUIRED COMPONENTS regex system)

# The list service host, "HOST" or "HOST:PORT"; VETRIN_SERVICE_HOST in the environment
# overrides it at run time. The API key is never a build setting.
set(VETRIN_SERVICE_HOST "sb.google.com" CACHE STRING
    "Safe Browsing list service host (HOST or HOST:PORT)")

target_sources(vetrin_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/http_exchange.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update_parser.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update_settings.cc)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/update_settings.cc APPEND PROPERTY
  COMPILE_DEFINITIONS "VETRIN_SERVICE_HOST_DEFAULT=\"${VETRIN_SERVICE_HOST}\"")
target_link_libraries(vetrin_core PUBLIC Boost::regex Boost::system)

add_executable(urlsafety_update_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/http_exchange_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update_parser_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update_run_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update_settings_test.cc)
target_link_libraries(urlsafety_update_tests PRIVATE
  vetrin_core pelmo_testing GTest::gtest_main Threads::Threads)
target_compile_definitions(urlsafety_update_tests PRIVATE
  "VETRIN_SERVICE_HOST_DEFAULT=\"${VETRIN_SERVICE_HOST}\""
  VETRIN_TOOL_PATH="$<TARGET_FILE:vetrin_tool>"
  VETRIN_LIBRARY_PATH="$<TARGET_LINKER_FILE:vetrin_shared>"
  VETRIN_HOST_PATH="$<TARGET_FILE:exports_test_host>")
add_dependencies(urlsafety_update_tests vetrin_tool vetrin_shared exports_test_host)
gtest_discover_tests(urlsafety_update_tests DISCOVERY_TIMEOUT 60)

if(PELMO_BENCHMARKS)
  # Calls Vetrin_Update directly, so it takes the exports in as well.
  add_executable(vetrin_update_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/update_bench.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/exports.cc)
  target_link_libraries(vetrin_update_bench PRIVATE
    vetrin_core pelmo_testing benchmark::benchmark)
  target_compile_definitions(vetrin_update_bench PRIVATE
    VETRIN_TOOL_PATH="$<TARGET_FILE:vetrin_tool>"
    VETRIN_LIBRARY_PATH="$<TARGET_LINKER_FILE:vetrin_shared>")
  add_dependencies(vetrin_update_bench vetrin_tool vetrin_shared)
endif()
