# Installs the built library into WORK_DIR/prefix, builds the consumer against it with
# find_package and with pkg-config, and runs both programs (and the same for the bridge); then runs the installed
# nubelo-pipeline (when PROGRAM names it) without LD_LIBRARY_PATH, before and after the
# prefix is moved.
include("${CMAKE_CURRENT_LIST_DIR}/../installed_prefix.cmake")

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_BUILD_RPATH=${prefix}/lib;${prefix}/lib/x86_64-linux-gnu")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
run("${WORK_DIR}/build/net_consumer" "${WORK_DIR}")

# The same program through pkg-config.
file(GLOB_RECURSE pc_file "${prefix}/*/nubelo_core.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND pkg-config --cflags --libs nubelo_core
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know nubelo_core")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san_flags UNIX_COMMAND "${flags}")
run(${CXX} ${san_flags} "${SOURCE_DIR}/main.cpp" ${pc_flags} "-Wl,-rpath,${lib_dir}"
    -o "${WORK_DIR}/consumer-pc")
run("${WORK_DIR}/consumer-pc")
execute_process(COMMAND pkg-config --cflags --libs nubelo_net
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know nubelo_net")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CXX} ${san_flags} "${SOURCE_DIR}/net_main.cpp" ${pc_flags} "-Wl,-rpath,${lib_dir}"
    -o "${WORK_DIR}/net-consumer-pc")
run("${WORK_DIR}/net-consumer-pc" "${WORK_DIR}")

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
