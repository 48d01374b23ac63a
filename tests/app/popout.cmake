corvane_test(app_popout_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/popout_commands_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_display corvane_support_core app_e2e_test_pages PkgConfig::GLIB
  TIMEOUT 120
  LABELS gui)
