# Engine tool repairs at launch.
corvane_library(corvane_agents_upgrade SOURCES upgrade.cpp DEPS corvane_agents_mod corvane_framework)
