# The update dialog of "ui_mode": the check below the window, the GTK window, and their tests.
target_sources(pelmo_update_core PRIVATE
  main_loop_gtk.cc
  program_icon_gtk.cc
  update_check.cc
  update_dialog.cc
  update_dialog_gtk.cc
  # The dialog's test seam: tests and the demo drive the dialog through a FIFO.
  update_dialog_test_control_gtk.cc)

add_executable(updater_dialog_tests
  update_check_test.cc
  update_dialog_test.cc)
target_link_libraries(updater_dialog_tests PRIVATE pelmo_update_core pelmo_testing
                      GTest::gtest_main)
target_compile_definitions(updater_dialog_tests PRIVATE
  PELMO_UPDATE_PROGRAM="$<TARGET_FILE:PelmoUpdate>")
add_dependencies(updater_dialog_tests PelmoUpdate)
gtest_discover_tests(updater_dialog_tests DISCOVERY_TIMEOUT 60)
