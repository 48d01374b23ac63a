# The capacity cache in the program assembled through its setup: what an
# earlier run saved is the account row's capacity after a restart.
corvane_test(app_capacity_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capacity_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_bus corvane_support_display corvane_support_core app_e2e_test_pages
  TIMEOUT 120
  LABELS gui)
