# An engine step in the program assembled through its setup: announced on
# the realtime link, run on the scripted adapter, paced and cleaned up. The
# program on its fake platform is compiled once, on its own.
corvane_library(corvane_fixture_app_engine_step
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step_program.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_acp corvane_support_bus corvane_support_fake_platform
       corvane_support_display corvane_support_log_capture corvane_support_core)
corvane_test(app_engine_step_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_step_test.cpp
  DEPS corvane_fixture_app_engine_step corvane_fixture_app_program corvane_app_run corvane_support_acp corvane_support_bus
       corvane_support_fake_platform corvane_support_display corvane_support_log_capture corvane_support_core
       app_e2e_test_pages
  TIMEOUT 400 COST 20
  LABELS gui)
