# Program entry: start-up, the setup step and the page hooks.
corvane_library(corvane_app_run
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run.cpp ${CMAKE_CURRENT_LIST_DIR}/setup.cpp ${CMAKE_CURRENT_LIST_DIR}/page_hooks.cpp
  DEPS corvane_app_config corvane_app_router corvane_framework corvane_popout corvane_main_nav corvane_auth
       corvane_shutdown corvane_watchdog corvane_fullscreen corvane_window_state corvane_text_size corvane_notify corvane_update corvane_browser_view corvane_deep_links corvane_linux_desktop corvane_realtime corvane_machine corvane_machine_beat corvane_agents_entry corvane_agents_inbox corvane_agents_supervisor corvane_agents_energy corvane_agents_inventory_collect corvane_agents_orders_work corvane_agents_commands_spawn corvane_agents_commands_waits corvane_agents_broker_app corvane_agents_engine_step_run corvane_agents_init corvane_agents_mod corvane_agents_disk corvane_agents_process corvane_flags corvane_headless_entry corvane_headless_endpoint corvane_headless_clone corvane_shell_log corvane_ua
       corvane_rt corvane_log Boost::url fmt::fmt corvane_agents_capacity_checks corvane_agents_recovery corvane_agents_inbox_poll corvane_agents_repo_space
       corvane_agents_limits corvane_agents_engine_rows corvane_agents_periodic corvane_agents_report)
target_link_libraries(corvane_app_run PRIVATE PkgConfig::GLIB)
target_link_libraries(corvane_app_run PUBLIC corvane_headless_signin)
target_link_libraries(corvane_app_run PUBLIC corvane_headless_setup)
target_link_libraries(corvane_app_run PUBLIC corvane_agents_google)
# Headless mode's status files and top-bar actions.
target_link_libraries(corvane_app_run PUBLIC corvane_headless_indicator)
# The approved Google writes, started by the heartbeat.
target_link_libraries(corvane_app_run PUBLIC corvane_agents_helper_writes)
# Google account connections by order.
target_link_libraries(corvane_app_run PUBLIC corvane_agents_google_orders)
# The mail watch, started by the heartbeat and reached by the Google orders.
target_link_libraries(corvane_app_run PUBLIC corvane_agents_mail_watch)
