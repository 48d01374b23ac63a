# Agent-side publications seen by a real page of the program assembled
# through its setup.
corvane_test(app_agent_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_events_test.cpp
  DEPS corvane_fixture_app_shell corvane_app_run corvane_support_bus corvane_support_display corvane_support_core corvane_support_log_capture
       app_e2e_test_pages PkgConfig::WEBKIT PkgConfig::GLIB
  TIMEOUT 300 COST 20
  LABELS gui)
