# The summary's computed members and checked text, beside the session records.
target_sources(corvane_agents_session PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session_summary.cpp)
target_link_libraries(corvane_agents_session PUBLIC corvane_agents_descriptors)
