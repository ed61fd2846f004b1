#pragma once

/// Marks the classes and functions that the shared library exports; everything else
/// stays hidden. Defined while the library itself is built.
#if defined(_WIN32)
#if defined(NB_BUILDING_LIBRARY)
#define NB_API __declspec(dllexport)
#else
#define NB_API __declspec(dllimport)
#endif
#else
#define NB_API __attribute__((visibility("default")))
#endif
