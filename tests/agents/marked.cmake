add_executable(marked_server ${CMAKE_CURRENT_LIST_DIR}/marked_server.cpp)
target_link_libraries(marked_server PRIVATE corvane_options)
corvane_test(agents_marked_test
  SOURCES marked_test.cpp marked_process_test.cpp
  DEPS corvane_agents_marked corvane_support_core corvane_support_child corvane_support_git
       corvane_support_log_capture)
target_compile_definitions(agents_marked_test PRIVATE CORVANE_MARKED_SERVER="$<TARGET_FILE:marked_server>")
add_dependencies(agents_marked_test marked_server)
