# Fails unless each library in LIBRARIES (separated by "|") defines exactly one dynamic
# symbol, the entry point of node libraries, as NM (nm of binutils) reads them.
string(REPLACE "|" ";" libraries "${LIBRARIES}")
foreach(library IN LISTS libraries)
    execute_process(COMMAND "${NM}" -D --defined-only --format=just-symbols "${library}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${NM} failed on ${library}: ${error}")
    endif()
    if(NOT symbols STREQUAL "nb_node_library_info\n")
        message(FATAL_ERROR "${library} exports more than its entry point:\n${symbols}")
    endif()
endforeach()
