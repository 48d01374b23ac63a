# Launch reservations, the launch task and the hand-off's last step. The
# agents state holds the table by header alone, so the state does not link
# this library.
corvane_library(corvane_agents_launch
  SOURCES launch/reservations.cpp launch/run.cpp launch/handoff.cpp
  DEPS corvane_agents_mod corvane_agents_session corvane_agents_session_object corvane_agents_descriptors corvane_rt)
