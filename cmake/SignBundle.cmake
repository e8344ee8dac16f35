# CPack pre-build step on macOS: ad-hoc signs the staged app bundle, so the
# bundle's seal covers Info.plist and the resources.
file(GLOB bundles LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*.app" "${CPACK_TEMPORARY_DIRECTORY}/*/*.app")
foreach(bundle IN LISTS bundles)
  execute_process(COMMAND codesign --force --deep --sign - "${bundle}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "codesign failed for ${bundle}")
  endif()
endforeach()
