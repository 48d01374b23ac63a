# Commits of a session's working folder, read with git.
corvane_library(corvane_agents_gitwatch SOURCES gitwatch.cpp DEPS corvane_agents_engines corvane_agents_entry corvane_rt fmt::fmt)
