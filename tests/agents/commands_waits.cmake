corvane_test(agents_turn_waits_test
  SOURCES turn_waits_test.cpp
  DEPS corvane_agents_commands_waits corvane_support_recording_sink corvane_support_core corvane_support_fake_platform
       corvane_support_display)
