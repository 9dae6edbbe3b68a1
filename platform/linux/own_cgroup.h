// Where this process's cgroup of a cgroup v1 controller stands, so that the
// layer can read that controller's settings for it.
#pragma once

#include <string>

namespace linux_layer {

// The directory of the process's cgroup in the v1 hierarchy that holds the
// controller ("cpu", say), as a kernel path (kernel_file.h): its path from
// the process's cgroup list (/proc/self/cgroup), under the hierarchy's
// mount from the mount table (/proc/self/mountinfo). The mount's root need
// not be the hierarchy's own: a container without a cgroup namespace sees
// its own cgroup mounted as the root, and the path is taken from there.
// False where the process has no such cgroup, no mount shows it, or either
// file cannot be read.
bool OwnV1CgroupDir(const char* controller, std::string* dir);

} // namespace linux_layer
