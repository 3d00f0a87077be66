# libFuzzer target over credential management and fingerprint enrollment answers.
if(TARGET qzfido2)
  qz_add_fuzzer(qzfido2_credman_bio_fuzz ${CMAKE_CURRENT_LIST_DIR}/qzfido2_credman_bio_fuzz.cpp qzfido2)
endif()
