# The tool checks of one engine (Node.js, CLI, vetting, installer, adapter).
corvane_library(corvane_agents_engine_tools
  SOURCES engines/tools.cpp
  DEPS corvane_agents_engines corvane_rt)
