corvane_test(agents_limits_test
  SOURCES limits_test.cpp
  DEPS corvane_agents_limits corvane_agents_mod corvane_rt corvane_support_core)
