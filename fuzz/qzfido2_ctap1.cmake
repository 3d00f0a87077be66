# libFuzzer target over the CTAP1 answers: RegistrationData and SignatureData parsing, text
# forms and signature checks, and Ctap1 requests answered with the input.
# Seeds: fuzz/corpus/qzfido2_ctap1_fuzz/.
if(TARGET qzfido2)
  qz_add_fuzzer(qzfido2_ctap1_fuzz ${CMAKE_CURRENT_LIST_DIR}/qzfido2_ctap1_fuzz.cpp qzfido2)
endif()
# The simulated authenticator's U2F requests (sim/ctap1_u2f.cpp). Seeds: fuzz/corpus/sim_u2f_fuzz/.
if(TARGET qzsim)
  qz_add_fuzzer(sim_u2f_fuzz ${CMAKE_CURRENT_LIST_DIR}/sim_u2f_fuzz.cpp qzsim)
endif()
