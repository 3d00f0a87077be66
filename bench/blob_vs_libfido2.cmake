# Large blobs: qzfido2 against libfido2 on the same in-process simulated authenticator.
if(TARGET PkgConfig::LIBFIDO2)
  add_executable(blob_vs_libfido2_bench ${CMAKE_CURRENT_LIST_DIR}/blob_vs_libfido2_bench.cpp)
  target_link_libraries(blob_vs_libfido2_bench PRIVATE qzsim PkgConfig::LIBFIDO2)
endif()
