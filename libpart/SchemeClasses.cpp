// The class objects of the GPT and PC schemes, as the type table names them.
#include "libpart/GPTPartitionMap.h"
#include "libpart/PCPartitionMap.h"
#include "libpart/PartitionTypeMap.h"

const PartitionMapClass &GPTPartitionMapClass() {
    return GPTPartitionMap::classObject();
}

const PartitionMapClass &PCPartitionMapClass() {
    return PCPartitionMap::classObject();
}
