// The name GoogleTest gives a case of a parameterized test: its own name
// field, letters and digits only, rather than its index.
#pragma once

#include <string>

#include <gtest/gtest.h>

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
