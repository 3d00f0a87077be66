# The back end's own CPU per `piv` command on the simulated key: whole command lines run in
# process; the time the simulated card spends on each exchange is left out. Also counts
# instructions per command under callgrind (bench/callgrind.sh).
if(TARGET qzsim AND TARGET qorvan_groups)
  add_executable(piv_bench ${CMAKE_CURRENT_LIST_DIR}/piv_bench.cpp)
  target_link_libraries(piv_bench PRIVATE qorvan_groups qzsim benchmark::benchmark)
endif()
