corvane_library(corvane_agents_redact SOURCES ${CMAKE_CURRENT_LIST_DIR}/redact.cpp)
