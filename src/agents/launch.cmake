# Launch reservations and the launch task. The agents state holds the table
# by header alone; what reads that state links it here.
corvane_library(corvane_agents_launch
  SOURCES launch/reservations.cpp launch/run.cpp
  DEPS corvane_agents_session corvane_agents_descriptors corvane_rt)
