# TAZMER_SANITIZE applies to every target of the build, so that sanitised code never
# links uninstrumented project code.
if(TAZMER_SANITIZE)
  set(_san_flags -fsanitize=${TAZMER_SANITIZE} -fno-omit-frame-pointer -g)
  if(TAZMER_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${_san_flags}>")
  add_link_options(${_san_flags})
endif()
