# The wrapper script in front of the Claude Code the Claude adapter carries.
# It and the engine catalogue call each other (the carried binary's place;
# the account's program), a cycle static libraries allow.
corvane_library(corvane_agents_claude_wrapper SOURCES claude_wrapper.cpp
  DEPS corvane_rt corvane_agents_engines corvane_durable corvane_log)
