#include "shown_kernel.h"

#include <list>

#include "kernel_file.h"

namespace {

// Every root shown, kept for the life of the test process: a reader on a
// thread of its own (one bounded in time, in case it blocks) may still
// hold one after its test has gone on.
std::list<std::string> Roots;

} // namespace

ShownKernel::ShownKernel(const std::string& root) {
    Roots.push_back(root);
    linux_layer::UseKernelRoot(Roots.back().c_str());
}

ShownKernel::~ShownKernel() {
    linux_layer::UseKernelRoot("");
}
