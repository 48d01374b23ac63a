# The engine gate and the outcome of a readiness refresh.
corvane_library(corvane_agents_gate
  SOURCES gate/gate.cpp gate/checked.cpp
  DEPS corvane_agents_engines corvane_agents_profiles corvane_rt)
