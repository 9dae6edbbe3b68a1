#include "platform_os.h"
#include "sysfs_topology.h"

BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer,
                                    PDWORD returnedLength) {
    return SysfsLogicalProcessorInformation("/sys/devices/system/cpu", buffer, returnedLength);
}
