# The command router, its table and the handlers, one commands_<area>.cpp
# per owning area. An owning area's library is linked once it exists.
file(GLOB CORVANE_APP_COMMAND_SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_*.cpp)
list(SORT CORVANE_APP_COMMAND_SOURCES)
corvane_library(corvane_app_router
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router.cpp ${CMAKE_CURRENT_LIST_DIR}/command_table.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands.cpp ${CMAKE_CURRENT_LIST_DIR}/bindings.h ${CORVANE_APP_COMMAND_SOURCES}
  DEPS corvane_framework corvane_json corvane_rt corvane_window_frame corvane_auth fmt::fmt)
foreach(area notify update text_size window_state popout browser_view agents_accounts_provider_setup agents_commands_session
             agents_commands_launch_entry agents_personal_jobs machine
             agents_signin_login agents_accounts_commands agents_commands_changes agents_commands_invocations agents_supervisor agents_resources_bridge
             mcp_connections_app assistant agents_browser_tools_browser_app)
  target_link_libraries(corvane_app_router PUBLIC $<TARGET_NAME_IF_EXISTS:corvane_${area}>)
endforeach()
# Engine tool provisioning: updates, versions and skills packs.
foreach(area agents_provisioning_upgrade agents_provisioning_upgrade_commands agents_provisioning_versions agents_provisioning_skills
             agents_provisioning_skills_commands)
  target_link_libraries(corvane_app_router PUBLIC $<TARGET_NAME_IF_EXISTS:corvane_${area}>)
endforeach()
