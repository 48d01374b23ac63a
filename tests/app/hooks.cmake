corvane_test(app_hooks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_display corvane_support_bus corvane_support_core app_e2e_test_pages
  TIMEOUT 120
  LABELS gui)
# The same table in a program started with --headless.
corvane_test(app_hooks_headless_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_display corvane_support_bus corvane_support_core app_e2e_test_pages
  TIMEOUT 120
  LABELS gui
  ARGS --headless)
target_compile_definitions(app_hooks_headless_test PRIVATE CORVANE_HEADLESS_RUN)
