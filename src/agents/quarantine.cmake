# Program vetting of engine tool trees, the verdict cache and process trees.
corvane_library(corvane_agents_quarantine SOURCES quarantine.cpp DEPS corvane_web fmt::fmt)
