corvane_test(agents_engines_test
  SOURCES engines_test.cpp engine_rows_test.cpp
  DEPS corvane_agents_engines corvane_support_core)
