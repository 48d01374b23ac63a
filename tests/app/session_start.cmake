# A session started and prompted from a real page through the whole start
# pipeline of the program assembled through its setup, on the scripted
# adapter. The fixture is compiled once, and each test file alone.
corvane_library(corvane_fixture_app_session_page
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_page_fixture.cpp
  DEPS corvane_fixture_app_shell corvane_app_run corvane_support_acp corvane_support_fake_platform corvane_support_display
       corvane_support_core fmt::fmt)
corvane_test(app_session_start_page_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_start_page_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_tools_page_test.cpp
  DEPS corvane_fixture_app_session_page corvane_fixture_app_shell corvane_app_run corvane_support_acp corvane_support_bus
       corvane_support_fake_platform corvane_support_display corvane_support_core corvane_support_log_capture
       app_e2e_test_pages corvane_support_child PkgConfig::WEBKIT PkgConfig::GLIB
  UNITY_FILES 1
  TIMEOUT 300
  LABELS gui)
# Its SDK client runs the built program's broker client.
add_dependencies(app_session_start_page_test my-corvane)
