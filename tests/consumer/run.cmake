# Installs the built library into WORK_DIR/prefix, builds the consumer against it with
# find_package and with pkg-config, and runs both programs (and the same for the bridge,
# and a C++20 program); then runs the installed
# nubelo-pipeline (when PROGRAM names it) without LD_LIBRARY_PATH, before and after the
# prefix is moved.
include("${CMAKE_CURRENT_LIST_DIR}/../installed_prefix.cmake")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_BUILD_RPATH=${prefix}/lib;${prefix}/lib/x86_64-linux-gnu")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
run("${WORK_DIR}/build/net_consumer" "${WORK_DIR}")
run("${WORK_DIR}/build/cxx20_consumer")

# The same programs through pkg-config, linked as the README shows (the run path from the
# package's libdir) and run without LD_LIBRARY_PATH.
file(GLOB_RECURSE pc_file "${prefix}/*/nubelo_core.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
function(pkg_config out)
    execute_process(COMMAND pkg-config ${ARGN} OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config ${ARGN} failed")
    endif()
    set(${out} "${flags}" PARENT_SCOPE)
endfunction()
pkg_config(lib_dir --variable=libdir nubelo_core)
separate_arguments(san_flags UNIX_COMMAND "${flags}")
function(build_with_pkg_config source program module)
    pkg_config(pc_flags --cflags --libs ${module})
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    run(${CXX} ${san_flags} ${ARGN} "${SOURCE_DIR}/${source}" ${pc_flags} "-Wl,-rpath,${lib_dir}"
        -o "${WORK_DIR}/${program}")
endfunction()
set(no_library_path ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
build_with_pkg_config(main.cpp consumer-pc nubelo_core)
run(${no_library_path} "${WORK_DIR}/consumer-pc")
# The flags leave a C++20 program's standard as it is.
build_with_pkg_config(cxx20_main.cpp cxx20-consumer-pc nubelo_core -std=c++20)
run(${no_library_path} "${WORK_DIR}/cxx20-consumer-pc")
build_with_pkg_config(net_main.cpp net-consumer-pc nubelo_net)
run(${no_library_path} "${WORK_DIR}/net-consumer-pc" "${WORK_DIR}")
# The bridge's header includes no ZeroMQ header: its flags are the core's.
pkg_config(core_cflags --cflags nubelo_core)
pkg_config(net_cflags --cflags nubelo_net)
if(NOT net_cflags STREQUAL core_cflags)
    message(FATAL_ERROR "pkg-config --cflags nubelo_net: \"${net_cflags}\", "
                        "not the core's \"${core_cflags}\"")
endif()
# The bridge finds the core beside it by itself, for programs and node libraries that
# load it without a run path to the prefix.
file(GLOB net_library "${lib_dir}/libnubelo_net.so")
run(${no_library_path} ldd "${net_library}")
if(output MATCHES "not found")
    message(FATAL_ERROR "${net_library} does not find its libraries:\n${output}")
endif()

# The installed programs find the library, and nubelo-launch the installed node library,
# by themselves, wherever the prefix is.
if(PROGRAM)
    function(run_installed where)
        set(program "${where}/bin/${PROGRAM}")
        execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${program}"
                                --config "${WORK_DIR}/pipeline.json" --duration 0.2
                        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
        if(NOT rc EQUAL 0 OR NOT err MATCHES "starting -> running")
            message(FATAL_ERROR "installed ${program} failed (${rc}):\n${out}\n${err}")
        endif()
        if(LAUNCH)
            set(launch "${where}/bin/${LAUNCH}")
            execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                                    --unset=NUBELO_PLUGIN_PATH "${launch}" --list
                            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
            if(NOT rc EQUAL 0 OR NOT out MATCHES
               "pipeline.FrameSource +${where}/lib[^\n]*/nubelo/plugins/libnubelo_pipeline_nodes.so")
                message(FATAL_ERROR "installed ${launch} --list (${rc}):\n${out}\n${err}")
            endif()
            execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                                    --unset=NUBELO_PLUGIN_PATH "${launch}" "${DESCRIPTION}"
                                    --duration 0.2
                            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
            if(NOT rc EQUAL 0 OR NOT err MATCHES "starting -> running")
                message(FATAL_ERROR "installed ${launch} failed (${rc}):\n${out}\n${err}")
            endif()
        endif()
    endfunction()
    run_installed("${prefix}")
    file(RENAME "${prefix}" "${WORK_DIR}/moved")
    run_installed("${WORK_DIR}/moved")
endif()
