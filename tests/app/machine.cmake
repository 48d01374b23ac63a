# Machine presence in the program assembled through its setup: the
# registration with the context's version, the status command and the
# offline beat of the real quit, and the live sessions' count start-up hands
# the beat.
corvane_test(app_machine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/machine_test.cpp
  DEPS corvane_fixture_app_program corvane_app_run corvane_support_bus corvane_support_fake_platform corvane_support_display
       corvane_support_core corvane_support_log_capture corvane_support_recording_sink app_e2e_test_pages
  TIMEOUT 120
  LABELS gui)
