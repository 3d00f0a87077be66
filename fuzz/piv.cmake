# libFuzzer targets of the PIV group: the card answer parsers (7F49 public keys, 7C/82
# signatures and witnesses, 53/70/71 objects, whole read-object runs on a card that
# answers with the input) and the key and certificate file readers (PEM, DER, PKCS#12).
# Seeds: fuzz/corpus/<target>/.
if(TARGET qorvan_keys)
  qz_add_fuzzer(piv_answer_fuzz ${CMAKE_CURRENT_LIST_DIR}/piv_answer_fuzz.cpp qorvan_keys)
  qz_add_fuzzer(piv_files_fuzz ${CMAKE_CURRENT_LIST_DIR}/piv_files_fuzz.cpp qorvan_keys)
endif()
