# nb_add_node_library(<name> [OUTPUT_DIRECTORY <dir>] [INSTALL] [DESTINATION <dir>]
#                     <source>...)
#
# Builds a node library: a MODULE library linked to nubelo::core whose only exported symbol
# is the entry point that NB_NODE_LIBRARY defines. A version script keeps everything else
# local, also the vtables, type information and template code of the standard library and
# Boost that their headers mark visible; ports still match message types made by another
# library, since libstdc++ compares std::type_info by name. Inside the nubelo_core build it
# is written to the plugin directory beside libnubelo_core.so, where hosts look by default,
# so that in-tree programs find it without setting NUBELO_PLUGIN_PATH; elsewhere to the
# usual output directory. OUTPUT_DIRECTORY chooses another. INSTALL installs it into DESTINATION,
# by default NB_INSTALL_PLUGINDIR.
include_guard(GLOBAL)
include(GNUInstallDirs)

if(NOT DEFINED NB_INSTALL_PLUGINDIR)
    set(NB_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/nubelo/plugins" CACHE STRING
        "Install directory of node libraries")
endif()

function(nb_add_node_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "INSTALL" "OUTPUT_DIRECTORY;DESTINATION" "")
    if(NOT arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "nb_add_node_library(${name}): no source files")
    endif()
    add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE nubelo::core)
    if(TARGET nb_build_flags)  # warnings and sanitizers of the nubelo_core build
        target_link_libraries(${name} PRIVATE nb_build_flags)
    endif()
    set_target_properties(${name} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    # Keeps every symbol but the entry point out of the dynamic symbol table.
    set(exports "${CMAKE_BINARY_DIR}/nb_node_library.map")
    file(CONFIGURE OUTPUT "${exports}" CONTENT "{\n  global: nb_node_library_info;\n  local: *;\n};\n")
    target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${exports}")
    if(arg_OUTPUT_DIRECTORY)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${arg_OUTPUT_DIRECTORY}")
    elseif(TARGET nubelo_core AND DEFINED NB_PLUGIN_RELATIVE_DIR)
        get_target_property(_nb_imported nubelo_core IMPORTED)
        if(NOT _nb_imported)
            set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                "$<TARGET_FILE_DIR:nubelo_core>/${NB_PLUGIN_RELATIVE_DIR}")
        endif()
    endif()
    if(arg_INSTALL)
        set(destination "${NB_INSTALL_PLUGINDIR}")
        if(arg_DESTINATION)
            set(destination "${arg_DESTINATION}")
        endif()
        install(TARGETS ${name} LIBRARY DESTINATION "${destination}")
    endif()
endfunction()
