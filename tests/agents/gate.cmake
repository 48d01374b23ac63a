corvane_test(agents_gate_test
  SOURCES gate_test.cpp
  DEPS corvane_agents_gate corvane_rt corvane_support_core)
