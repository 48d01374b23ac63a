# The free space of the data folder's volume: readings, thresholds, notices.
corvane_library(corvane_agents_disk SOURCES disk.cpp DEPS fmt::fmt)
