#include "libpart/SupportClass.h"

std::unique_ptr<PartitionSupport>
SupportClass::makeSupportObject(const std::shared_ptr<PartitionObj> &partition) const {
    return std::make_unique<PartitionSupport>(partition);
}
