# libFuzzer target of the seed library's PSKC reader (libqzauthng/pskc.cpp): XML and
# crypto paths. Seeds: fuzz/corpus/seed_pskc_fuzz/.
if(TARGET qzauthng_core)
  qz_add_fuzzer(seed_pskc_fuzz ${CMAKE_CURRENT_LIST_DIR}/seed_pskc_fuzz.cpp qzauthng_core)
endif()
