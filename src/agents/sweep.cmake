# Open files and processes (lsof, ps), and the scratch-folder and
# test-browser sweep.
corvane_library(corvane_agents_sweep SOURCES sweep.cpp outside_run.cpp DEPS corvane_agents_disk corvane_agents_engines corvane_log fmt::fmt)
