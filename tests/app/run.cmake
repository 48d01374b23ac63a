pkg_check_modules(CORVANE_APP_TEST_X11 REQUIRED IMPORTED_TARGET x11)

# The program as a child process in each of its roles.
corvane_test(app_run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_client.cpp
  DEPS corvane_support_bus corvane_support_child corvane_support_core corvane_support_display
       PkgConfig::CORVANE_APP_TEST_X11 PkgConfig::GLIB
  TIMEOUT 300)
add_dependencies(app_run_test my-corvane)

# The page hooks and the start-up decisions, in process.
corvane_asset_bundle(app_hooks_test_pages ROOT ${CMAKE_CURRENT_LIST_DIR}/hooks_pages PREFIX /corvane/app-hooks-test)
corvane_test(app_page_hooks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_hooks_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_bus corvane_support_core corvane_support_display
       corvane_support_fake_platform corvane_support_log_capture
       app_hooks_test_pages
  TIMEOUT 300)
