# Disk care over the agents state: the floor action and the free-space
# watch loop, which start-up starts.
corvane_library(corvane_agents_disk_care SOURCES disk_floor.cpp disk_watch.cpp
  DEPS corvane_agents_quarantine corvane_agents_housekeeping corvane_agents_mod corvane_agents_session_object corvane_agents_disk corvane_agents_supervisor corvane_machine_state
       corvane_notify corvane_clock corvane_framework corvane_rt corvane_log fmt::fmt)
