# Warnings for the project's own targets (not for third-party sources). TAZMER_WERROR turns
# them into errors; scripts/test.sh builds that way, a user's build does not fail on a
# compiler's new warning.
option(TAZMER_WERROR "Treat warnings in the project's own code as errors" OFF)

function(tazmer_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wnon-virtual-dtor>
    $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra>)
  if(TAZMER_WERROR)
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>
      $<$<COMPILE_LANGUAGE:CUDA>:-Werror=all-warnings -Xcompiler=-Werror>)
  endif()
endfunction()
