# Spawning for support/tasks.h, compiled once; tests reach it through
# corvane_support_core.
add_library(corvane_support_tasks STATIC ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp)
target_link_libraries(corvane_support_tasks PUBLIC corvane_options corvane_rt)
target_include_directories(corvane_support_tasks PUBLIC ${PROJECT_SOURCE_DIR}/tests)
