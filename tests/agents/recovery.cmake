corvane_test(agents_recovery_test
  SOURCES recovery_test.cpp
  DEPS corvane_agents_recovery corvane_support_core corvane_support_fake_platform corvane_support_display
  TIMEOUT 120)
