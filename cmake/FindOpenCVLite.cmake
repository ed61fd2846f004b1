# Finds the OpenCV modules shipped by Debian's split packages (libopencv-core-dev,
# libopencv-calib3d-dev, libopencv-imgproc-dev, libopencv-imgcodecs-dev,
# libopencv-videoio-dev), which come without a CMake config or pkg-config file.
#
# Components: core, calib3d, imgproc, imgcodecs, videoio (any opencv_<name> library).
# Defines the imported targets OpenCVLite::<component>.
find_path(OpenCVLite_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)

set(_nb_cv_components ${OpenCVLite_FIND_COMPONENTS})
if(NOT _nb_cv_components)
    set(_nb_cv_components core)
endif()

foreach(_comp IN LISTS _nb_cv_components)
    find_library(OpenCVLite_${_comp}_LIBRARY NAMES opencv_${_comp})
    if(OpenCVLite_INCLUDE_DIR AND OpenCVLite_${_comp}_LIBRARY)
        set(OpenCVLite_${_comp}_FOUND TRUE)
        if(NOT TARGET OpenCVLite::${_comp})
            add_library(OpenCVLite::${_comp} UNKNOWN IMPORTED)
            set_target_properties(OpenCVLite::${_comp} PROPERTIES
                IMPORTED_LOCATION "${OpenCVLite_${_comp}_LIBRARY}"
                INTERFACE_INCLUDE_DIRECTORIES "${OpenCVLite_INCLUDE_DIR}")
        endif()
    endif()
    mark_as_advanced(OpenCVLite_${_comp}_LIBRARY)
endforeach()
mark_as_advanced(OpenCVLite_INCLUDE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCVLite REQUIRED_VARS OpenCVLite_INCLUDE_DIR HANDLE_COMPONENTS)
foreach(_comp IN LISTS _nb_cv_components)
    if(NOT _comp STREQUAL "core" AND TARGET OpenCVLite::${_comp} AND TARGET OpenCVLite::core)
        set_property(TARGET OpenCVLite::${_comp} APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenCVLite::core)
    endif()
endforeach()
