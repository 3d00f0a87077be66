# Simulated key: one APDU round trip through a private pcscd and the project's reader
# driver, and through the in-process port twins (Google Benchmark; pcscd part needs root).
if(TARGET qz-cardd AND TARGET qzifd)
  add_executable(sim_pcscd_bench ${CMAKE_CURRENT_LIST_DIR}/sim_pcscd_bench.cpp)
  target_link_libraries(sim_pcscd_bench PRIVATE qzsim PkgConfig::PCSC benchmark::benchmark_main)
  target_compile_definitions(sim_pcscd_bench PRIVATE
    QZ_CARDD_PATH="$<TARGET_FILE:qz-cardd>" QZ_IFD_PATH="$<TARGET_FILE:qzifd>")
  add_dependencies(sim_pcscd_bench qz-cardd qzifd)
endif()
