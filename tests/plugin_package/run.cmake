# Installs the built library into WORK_DIR/prefix, builds and installs a node library and
# a host against it, moves the whole prefix, and runs the host from its new place: it must
# find the node library beside the moved libnubelo_core.so.
include("${CMAKE_CURRENT_LIST_DIR}/../installed_prefix.cmake")
set(moved "${WORK_DIR}/moved")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_INSTALL_PREFIX=${prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} --install "${WORK_DIR}/build")

file(RENAME "${prefix}" "${moved}")
file(GLOB_RECURSE host "${moved}/*/host")
unset(ENV{NUBELO_PLUGIN_PATH})
run("${host}")
file(GLOB_RECURSE library "${moved}/*/nubelo/plugins/libpackage_nodes.so")
if(NOT output STREQUAL "package.Node from ${library}\n")
    message(FATAL_ERROR "unexpected output: '${output}', expected the library ${library}")
endif()
