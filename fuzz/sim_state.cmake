# The simulated key's state files and control lines (seeds: fuzz/corpus/sim_state_fuzz/).
if(TARGET qzsim)
  qz_add_fuzzer(sim_state_fuzz sim_state_fuzz.cpp qzsim)
endif()
