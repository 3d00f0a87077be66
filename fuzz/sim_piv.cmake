# libFuzzer target of the simulated key's PIV application (APDU handling and its state
# file form); seeds in fuzz/corpus/sim_piv_fuzz/.
if(TARGET qzsim)
  qz_add_fuzzer(sim_piv_fuzz sim_piv_fuzz.cpp qzsim)
endif()
