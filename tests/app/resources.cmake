# Resource protection in the assembled program: the page commands, the mode
# switch and the heartbeat's report and switch.
corvane_test(app_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  DEPS corvane_fixture_app_shell corvane_app_run corvane_support_bus corvane_support_fake_platform corvane_support_display
       corvane_support_core corvane_support_log_capture app_e2e_test_pages PkgConfig::WEBKIT PkgConfig::GLIB
  TIMEOUT 120
  LABELS gui)
