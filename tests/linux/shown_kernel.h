// A kernel of a test's own shown to the platform layer: for as long as the
// guard lives, the layer reads the kernel's files under the directory given
// (kernel_file.h's root), which the test lays out as the kernel's are.
#pragma once

#include <string>

struct ShownKernel {
    explicit ShownKernel(const std::string& root);
    ~ShownKernel();
    ShownKernel(const ShownKernel&) = delete;
    ShownKernel& operator=(const ShownKernel&) = delete;
};
