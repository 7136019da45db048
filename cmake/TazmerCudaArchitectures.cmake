# Device code for every compute capability the kernels are written for that this nvcc
# accepts, plus PTX for 8.0 so later devices compile it at load time. An older toolkit
# (CUDA 11.x) accepts the whole list:
#   cmake -DTAZMER_CUDA_ARCHITECTURES="35-real;37-real;50-real;52-real;53-real;60-real;61-real;62-real;70-real;72-real;75-real;80;86-real;87-real"
set(_tazmer_wanted 35 37 50 52 53 60 61 62 70 72 75 80 86 87)
if(NOT DEFINED TAZMER_CUDA_ARCHITECTURES)
  execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --list-gpu-code
                  OUTPUT_VARIABLE _codes ERROR_QUIET RESULT_VARIABLE _rc)
  set(_archs "")
  foreach(a IN LISTS _tazmer_wanted)
    if(_rc EQUAL 0 AND _codes MATCHES "sm_${a}[^0-9]")
      if(a EQUAL 80)
        list(APPEND _archs "80")
      else()
        list(APPEND _archs "${a}-real")
      endif()
    endif()
  endforeach()
  set(TAZMER_CUDA_ARCHITECTURES "${_archs}" CACHE STRING
      "CUDA architectures for the search kernels (default: the wanted list filtered by nvcc --list-gpu-code)")
endif()
set(CMAKE_CUDA_ARCHITECTURES ${TAZMER_CUDA_ARCHITECTURES})
message(STATUS "CUDA architectures: ${TAZMER_CUDA_ARCHITECTURES}")
