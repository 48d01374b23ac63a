# Energy checks in the program assembled through its setup.
corvane_test(app_energy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/energy_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_bus corvane_support_fake_platform corvane_support_display
       corvane_support_core app_e2e_test_pages
  TIMEOUT 120
  LABELS gui)
