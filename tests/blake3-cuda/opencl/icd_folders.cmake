# OpenCL platform lists for the tests. The ICD loader reads the vendor files from the
# folder named by OCL_ICD_VENDORS, so each test sees the platforms it expects whatever
# the machine has installed:
#   TAZMER_ICD_POCL              PoCL alone
#   TAZMER_ICD_POCL_THEN_OTHER   PoCL listed first, Mesa's Clover after it (empty when
#                                mesa-opencl-icd is not installed)
set(_vendors /etc/OpenCL/vendors)
set(_icd_root ${CMAKE_BINARY_DIR}/opencl-icd)
set(TAZMER_ICD_POCL "")
set(TAZMER_ICD_POCL_THEN_OTHER "")
if(EXISTS ${_vendors}/pocl.icd)
  file(READ ${_vendors}/pocl.icd _pocl)
  file(WRITE ${_icd_root}/pocl/pocl.icd "${_pocl}")
  set(TAZMER_ICD_POCL ${_icd_root}/pocl)
  if(EXISTS ${_vendors}/mesa.icd)
    file(READ ${_vendors}/mesa.icd _mesa)
    file(WRITE ${_icd_root}/pocl-then-clover/1-pocl.icd "${_pocl}")
    file(WRITE ${_icd_root}/pocl-then-clover/2-clover.icd "${_mesa}")
    set(TAZMER_ICD_POCL_THEN_OTHER ${_icd_root}/pocl-then-clover)
  endif()
endif()
