# The layers of the back end and of the simulated key are one folder and one target each, and
# a target may include only the headers of its own folder and of the targets it links.
#
# That is enforced by the compiler, not by a review: no source folder is on any include path.
# A target's include root is a folder of the build tree, layers/<target>/, holding one
# symbolic link, <prefix> (the path the code includes it by, e.g. qorvan/piv), to its source
# folder. The root is a PUBLIC include directory, so a target sees the roots of what it links
# and nothing else: `#include "qorvan/piv/piv.hpp"` in a target that does not link qorvan_piv
# fails with "No such file or directory".
#
# qz_layer(<target> <prefix> [<source folder>])   the folder defaults to the current one
function(qz_layer target prefix)
  if(ARGC GREATER 2)
    set(_src ${ARGV2})
  else()
    set(_src ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(_root ${PROJECT_BINARY_DIR}/layers/${target})
  get_filename_component(_parent ${_root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${_src} ${_root}/${prefix} SYMBOLIC)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${_root}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${_root}>)
  endif()
endfunction()
