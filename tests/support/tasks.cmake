# Spawning for support/tasks.h, compiled once; tests reach it through
# corvane_support_core. The definition tells the header it is linked.
add_library(corvane_support_tasks STATIC ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp)
target_link_libraries(corvane_support_tasks PUBLIC corvane_options corvane_rt)
target_include_directories(corvane_support_tasks PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(corvane_support_tasks PUBLIC CORVANE_SUPPORT_TASKS_LINKED)
