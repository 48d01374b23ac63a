# What presence reads of the machine orders until their module lands.
corvane_library(corvane_agents_orders SOURCES orders.cpp DEPS nlohmann_json::nlohmann_json)
