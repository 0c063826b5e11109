# Writes OUT, a source that names the build id of the web module MODULE, so the program
# loads only the module of its own build. Run with -DREADELF=… -DMODULE=… -DOUT=….
execute_process(COMMAND ${READELF} -n ${MODULE} OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" found "${notes}")
if(failed OR NOT found)
  message(FATAL_ERROR "${MODULE} has no build id; the program could not tell it from another build's")
endif()
set(text "// Generated from the build id of talvira-desktop-web.so.\nnamespace talvira {\nextern const char kWebModuleBuildId[] = \"${CMAKE_MATCH_1}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} before)
endif()
if(NOT before STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
