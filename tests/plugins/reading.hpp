#pragma once

// A message type that two node libraries share through this header, each with its own copy
// of the type's code.
#include <nb/typed.hpp>

namespace test {

struct Reading {
    int value = 0;
};

}  // namespace test

NB_DECLARE_TYPE_NAME(test::Reading);
