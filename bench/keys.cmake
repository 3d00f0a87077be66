# Key transports and commands on the simulated key: device list, monitor deviceinfo,
# u2f get_application (wall time without the prescribed waits, and CPU time).
if(TARGET qzsim AND TARGET qorvan_groups)
  add_executable(keys_bench ${CMAKE_CURRENT_LIST_DIR}/keys_bench.cpp)
  target_link_libraries(keys_bench PRIVATE qorvan_groups qzsim benchmark::benchmark_main)
endif()
