# The shell's command path end to end: the program assembled through its
# setup, behind real web views, with pages of our own. Its files are heavy
# ones, so they are compiled two to a translation unit.
corvane_asset_bundle(app_e2e_test_pages ROOT ${CMAKE_CURRENT_LIST_DIR}/e2e_pages PREFIX /corvane/app-e2e-test)
corvane_test(app_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_agents_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/auth_commands_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/startup_commands_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wake_page_test.cpp
  DEPS corvane_fixture_app_shell corvane_app_run corvane_support_bus corvane_support_fake_platform
       corvane_support_display corvane_support_core corvane_support_log_capture corvane_support_page_server app_e2e_test_pages
       PkgConfig::WEBKIT PkgConfig::GLIB
  UNITY_FILES 2
  TIMEOUT 300 COST 20
  LABELS gui)
